/*
 * Serves a fixed set of serial lines from one poll loop. serve waits on the lines that are up and
 * on the wake event, gives each ready one to read, and tries the gone ones again; read passes
 * bytes to the journal or calls lose, and look_for_gone brings a line back once its path opens.
 * After either change note_gone works out since when no line has been up. open comes before serve,
 * and index k is the journal's line k + 1.
 */
#include "recorder/lines.h"

#include <poll.h>

#include <cerrno>

namespace recorder {

namespace {

constexpr size_t read_block = 4096;

}  // namespace

// lines_ gets its full size here and never grows: a line holds atomics and cannot be moved.
lines::lines(std::vector<line_option> options, wire::serial_format format, wire::journal& journal)
    : lines_(options.size()), format_(format), journal_(journal) {
  for (size_t k = 0; k < options.size(); ++k) lines_[k].option = std::move(options[k]);
}

int lines::open(size_t& failed) {
  for (size_t k = 0; k < lines_.size(); ++k) {
    line& l = lines_[k];
    int err = l.tty->open(l.option.device);
    if (err == 0) err = l.tty->initialise(format_);
    if (err != 0) {
      failed = k;
      return err;
    }
    l.up = true;
    journal_.line_programmed(static_cast<unsigned>(k + 1), l.option.device, format_.baud,
                             wire::format_line_control(format_));
  }
  return 0;
}

void lines::read(size_t k, short events) {
  line& l = lines_[k];
  uint8_t block[read_block];
  wire::marked_byte marks[read_block / 2 + 2];
  size_t count = 0, marked = 0;
  ssize_t n = l.tty->receive(block, read_block, count, marks, marked);
  // Pending bytes come before a hang-up: the line is lost only on a pass that reads nothing.
  if (n > 0) {
    auto number = static_cast<unsigned>(k + 1);
    journal_.put_read(number, wire::wall_clock_ns(), block, count, marks, marked);
    l.bytes.fetch_add(count, std::memory_order_relaxed);
    if (marked) l.conditions.fetch_add(marked, std::memory_order_relaxed);
    return;
  }
  // End of file or an error other than a wait: a hang-up, an adapter pulled. A hang-up with
  // nothing to read is one too: polling it again would only spin.
  if (n == 0 || (errno != EAGAIN && errno != EINTR) || (events & (POLLHUP | POLLERR | POLLNVAL)))
    lose(k);
}

void lines::lose(size_t k) {
  line& l = lines_[k];
  l.up = false;
  l.tty->close();
  journal_.note(static_cast<unsigned>(k + 1), wire::wall_clock_ns(), wire::lost_note);
  l.conditions.fetch_add(1, std::memory_order_relaxed);
  note_gone();
}

// all_gone_ keeps the first moment without a line; the repeated calls from look_for_gone must not
// move it, or the time spent waiting would start again at each look.
void lines::note_gone() {
  bool any_up = false;
  for (const line& l : lines_) any_up = any_up || l.up;
  if (any_up)
    all_gone_ = std::chrono::steady_clock::time_point::max();
  else if (all_gone_ == std::chrono::steady_clock::time_point::max())
    all_gone_ = std::chrono::steady_clock::now();
}

// A gone line's path is opened again: a device there now is the line back.
void lines::look_for_gone() {
  auto now = std::chrono::steady_clock::now();
  // Busy lines can bring serve here far more often than every 200 ms.
  if (now - looked_ < look_again) return;
  looked_ = now;
  for (size_t k = 0; k < lines_.size(); ++k) {
    line& l = lines_[k];
    if (l.up || !l.tty->may_come_back()) continue;
    if (l.tty->open(l.option.device) != 0) continue;
    if (l.tty->initialise(format_) != 0) {
      l.tty->close();
      continue;
    }
    l.up = true;
    journal_.note(static_cast<unsigned>(k + 1), wire::wall_clock_ns(), wire::back_note);
    l.conditions.fetch_add(1, std::memory_order_relaxed);
  }
  note_gone();
}

void lines::serve(std::chrono::milliseconds timeout) {
  std::vector<pollfd> waits;
  std::vector<size_t> which;
  waits.reserve(lines_.size() + 1);
  bool any_gone = false;
  for (size_t k = 0; k < lines_.size(); ++k) {
    if (!lines_[k].up) {
      any_gone = any_gone || lines_[k].tty->may_come_back();
      continue;
    }
    waits.push_back({lines_[k].tty->fd(), POLLIN, 0});
    which.push_back(k);
  }
  // The wake event goes in last, so waits[w] belongs to which[w] before it and waits.back() is the
  // wake event.
  if (wake_.valid()) waits.push_back({wake_.fd(), POLLIN, 0});
  if (any_gone) timeout = std::min(timeout, look_again);
  int ready = ::poll(waits.data(), waits.size(), static_cast<int>(timeout.count()));
  if (ready > 0) {
    for (size_t w = 0; w < which.size(); ++w)
      if (waits[w].revents) read(which[w], waits[w].revents);
    if (wake_.valid() && waits.back().revents) wake_.clear();
  }
  // any_gone dates from before the reads, so a line lost just now is looked for from the next
  // pass.
  if (any_gone || ready == 0) look_for_gone();
}

void lines::put_back() {
  for (line& l : lines_)
    if (l.up) l.tty->put_back();
}

}  // namespace recorder
