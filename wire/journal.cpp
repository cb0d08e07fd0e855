#include "wire/journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "pcapng/pcapng.h"
#include "platform/bounded_write.h"
#include "platform/retry.h"
#include "platform/signals.h"
#include "platform/thread.h"
#include "wire/host_tty.h"
#include "wire/line_format.h"

namespace wire {

struct journal::record {
  enum : uint8_t { read, line, note } kind;
  uint8_t number;      // the line, from 1
  uint8_t conditions;  // a read's; a line's format
  uint8_t held = 0;    // a read at the end of a hold
  uint32_t size;       // of the payload after it: the bytes read, the device's name, a note
  uint64_t value;      // a read's or a note's time in nanoseconds, a line's rate
};

namespace {

using clock = std::chrono::steady_clock;

// How long one write waits before the writer looks again whether it is being closed.
constexpr std::chrono::milliseconds write_slice{100};

// The terminal devices the kernel has, as /proc/tty/drivers lists them: major, minor range.
bool is_terminal_device(dev_t device) {
  std::FILE* drivers = std::fopen("/proc/tty/drivers", "re");
  if (drivers == nullptr) {
    // Without the list, the majors of the terminals a journal is named by mistake: the
    // consoles and virtual terminals, pseudo-terminals, serial ports, USB adapters.
    unsigned major_number = major(device);
    return major_number == 4 || major_number == 5 || pseudo_terminal_major(major_number) ||
           major_number == 166 || major_number == 188 || major_number == 204;
  }
  bool found = false;
  char text[256];
  while (!found && std::fgets(text, sizeof text, drivers)) {
    char name[64], path[128], minors[64];
    unsigned major_number;
    if (std::sscanf(text, "%63s %127s %u %63s", name, path, &major_number, minors) != 4) continue;
    unsigned low = 0, high = 0;
    int fields = std::sscanf(minors, "%u-%u", &low, &high);
    if (fields < 1) continue;
    if (fields == 1) high = low;
    found = major(device) == major_number && minor(device) >= low && minor(device) <= high;
  }
  std::fclose(drivers);
  return found;
}

// Where a name leads, symbolic links followed even when they lead to nothing yet: the
// capture file and the journal by two names may both be still to be made.
std::filesystem::path place_of(const char* name) {
  std::error_code e;
  std::filesystem::path p = std::filesystem::absolute(name, e);
  for (int hops = 0; hops < 40; ++hops) {
    auto status = std::filesystem::symlink_status(p, e);
    if (e || !std::filesystem::is_symlink(status)) break;
    std::filesystem::path target = std::filesystem::read_symlink(p, e);
    if (e) break;
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  std::filesystem::path where = std::filesystem::weakly_canonical(p, e);
  return e ? p.lexically_normal() : where;
}

// The comment that names a marked packet's condition; tapdump shows it as it is.
std::string comment_of(uint8_t conditions) {
  std::string text;
  auto add = [&](uint8_t bit, const char* name) {
    if (!(conditions & bit)) return;
    if (!text.empty()) text += ", ";
    text += name;
  };
  add(condition::overrun, "overrun");
  add(condition::line_break, "break");
  add(condition::bad_byte, "framing or parity error");
  return text;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Refusals that need no open: the capture file by another name, a terminal, a disk.
journal_refusal refusal(const char* name, const char* capture_name) {
  struct stat journal_st, capture_st;
  bool journal_is = ::stat(name, &journal_st) == 0;
  bool capture_is = capture_name != nullptr && ::stat(capture_name, &capture_st) == 0;
  if (journal_is) {
    if (S_ISBLK(journal_st.st_mode)) return journal_refusal::terminal_or_disk;
    // A device such as /dev/null is no file: capture and journal may both go to it.
    if (S_ISCHR(journal_st.st_mode))
      return is_terminal_device(journal_st.st_rdev) ? journal_refusal::terminal_or_disk
                                                    : journal_refusal::none;
    if (capture_is && same_file(journal_st, capture_st)) return journal_refusal::capture_file;
  }
  if (!journal_is && !capture_is && capture_name != nullptr &&
      place_of(name) == place_of(capture_name))
    return journal_refusal::capture_file;
  return journal_refusal::none;
}

static_assert(journal::longest_gap_ms == 86400000, "journal_refusal::gap_too_long's words");

journal_refusal parse_gap(const char* text, int64_t& gap_ns) {
  gap_ns = -1;
  if (text == nullptr || *text == '\0') return journal_refusal::none;
  uint64_t ms = 0;
  const char* end = text + std::strlen(text);
  auto [at, error] = std::from_chars(text, end, ms);
  bool too_many = error == std::errc::result_out_of_range;
  if (at != end || (error != std::errc() && !too_many)) return journal_refusal::gap_not_a_number;
  if (too_many || ms > journal::longest_gap_ms) return journal_refusal::gap_too_long;
  gap_ns = static_cast<int64_t>(ms) * 1000000;
  return journal_refusal::none;
}

journal_refused system_error(int error) {
  return {journal_refusal::system, error};
}

std::atomic<journal::lock_call> lock_calls{nullptr};

int lock(int fd, int operation) {
  if (auto call = lock_calls.load()) return call(fd, operation);
  return ::flock(fd, operation);
}

// The file that name leads to now is st's.
bool names(const char* name, const struct stat& st) {
  struct stat named;
  return ::stat(name, &named) == 0 && same_file(named, st);
}

}  // namespace

journal::journal() = default;

journal::~journal() {
  int error;
  close(error);
}

const char* words_of(const journal_refused& refused) {
  if (const char* words = words_of(refused.why)) return words;
  return std::strerror(refused.error);
}

journal_refused journal::open(const char* name, const char* capture_name, const char* gap) {
  if (fd_ >= 0 || closed_) return system_error(EBUSY);  // one journal a run
  if (journal_refusal why = parse_gap(gap, gap_ns_); why != journal_refusal::none) return {why};
  if (journal_refusal why = refusal(name, capture_name); why != journal_refusal::none) return {why};
  // Not blocking at the open: a FIFO without a reader would hold the program before the
  // banner; it fails with ENXIO instead. Nor later: a reader that stops must not hold the
  // writer past a close.
  constexpr int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  int f = -1;
  bool made = false;
  struct stat st;
  for (int tries = 0;; ++tries) {
    made = true;
    f = platform::retry_interrupted([&] { return ::open(name, flags | O_CREAT | O_EXCL, 0666); });
    if (f < 0 && errno == EEXIST) {
      made = false;
      f = platform::retry_interrupted([&] { return ::open(name, flags); });
    }
    if (f < 0) {
      int err = errno;
      // A FIFO opened without waiting fails so when nobody has it open for reading.
      if (err == ENXIO && ::stat(name, &st) == 0 && S_ISFIFO(st.st_mode))
        return {journal_refusal::nobody_reads};
      return system_error(err);
    }
    if (::fstat(f, &st) != 0) {
      int err = errno;
      ::close(f);
      return system_error(err);
    }
    // A device such as /dev/null is shared by nature.
    if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) break;
    // One run a journal, as the ports are: a second fails at once instead of mixing its
    // blocks into the first's. It never takes the file away: the run that holds it writes it.
    if (lock(f, LOCK_EX | LOCK_NB) != 0) {
      int err = errno;
      ::close(f);
      return err == EWOULDBLOCK ? journal_refused{journal_refusal::held} : system_error(err);
    }
    // Between the open and the lock, a run that made the file may have refused it and taken
    // it away: what is held must be what the name leads to, else it is opened again.
    if (::fstat(f, &st) != 0) {
      int err = errno;
      ::close(f);
      return system_error(err);
    }
    if (names(name, st)) break;
    ::close(f);
    if (tries == 8) return {journal_refusal::held};
  }
  // Only a file this run made, and holds, goes again, and only while the name leads to it.
  auto refuse = [&](journal_refused why) {
    if (made && names(name, st)) ::unlink(name);
    ::close(f);
    return why;
  };
  // What the names said before the open, checked again on what was opened.
  if (::isatty(f) || S_ISBLK(st.st_mode)) return refuse({journal_refusal::terminal_or_disk});
  if (capture_name != nullptr && !S_ISCHR(st.st_mode)) {
    struct stat capture_st;
    if (::stat(capture_name, &capture_st) == 0 && same_file(st, capture_st))
      return refuse({journal_refusal::capture_file});
  }
  // A FIFO's or a socket's reader follows the wire.
  live_ = S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
  bool carry_on = false;
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    // Read under the lock: no other run writes it meanwhile.
    std::FILE* earlier = std::fopen(name, "rbe");
    if (earlier == nullptr) return refuse(system_error(errno));
    pcapng::section_end end;
    bool ours = pcapng::reader(earlier).skim(end) && end.whole && !end.swapped &&
                end.application == pcapng::application;
    std::fclose(earlier);
    if (!ours) return refuse({journal_refusal::not_a_journal});
    interfaces_before_ = end.interfaces;
    carry_on = true;
  }
  buffer_ = std::make_unique_for_overwrite<uint8_t[]>(capacity);
  fd_ = f;
  truncatable_ = S_ISREG(st.st_mode);
  kept_ = written_to_ = st.st_size;
  if (!carry_on) {
    pcapng::put_section_header(blocks_);
    block_ends_.emplace_back(blocks_.size(), 0);
  }
  // The signal thread runs before the writer, which leaves the signals to it.
  platform::signals_init();
  try {
    writer_ = platform::start_thread("journal", [this] { write_out(); });
  } catch (const std::system_error&) {
    // Want of a thread ends the run with status 6 as everywhere else, the file left as found.
    fd_ = -1;
    refuse({});
    throw;
  }
  accepting_.store(true);
  return {};
}

void journal::set_lock_calls(lock_call call) {
  lock_calls.store(call);
}

std::chrono::nanoseconds journal::longest_read_hold(unsigned baud, uint8_t format) const {
  return std::chrono::nanoseconds(gap_of(baud, format) / 2);
}

void journal::wake_writer() {
  std::lock_guard hold(waits_);
  wakeup_.notify_one();
}

void journal::put_record(const record& head, const void* payload, size_t size) {
  uint64_t at = put_.load(std::memory_order_relaxed);
  uint64_t fill = at - taken_.load(std::memory_order_acquire);
  size_t need = sizeof head + size;
  if (capacity - fill < need) {
    if (head.kind == record::read) lost_.fetch_add(size, std::memory_order_relaxed);
    return;
  }
  auto copy_in = [&](uint64_t to, const void* from, size_t n) {
    size_t offset = static_cast<size_t>(to % capacity);
    size_t first = std::min(n, capacity - offset);
    std::memcpy(buffer_.get() + offset, from, first);
    std::memcpy(buffer_.get(), static_cast<const uint8_t*>(from) + first, n - first);
  };
  copy_in(at, &head, sizeof head);
  copy_in(at + sizeof head, payload, size);
  put_.store(at + need);
  if ((idle_.load() && idle_.exchange(false)) ||
      (fill < capacity / 2 && fill + need >= capacity / 2))
    wake_writer();
}

void journal::line_programmed(unsigned number, const std::string& device, unsigned baud,
                              uint8_t format) {
  if (!is_open() || number < 1 || number > max_lines) return;
  record head{
      record::line, static_cast<uint8_t>(number), format, 0, static_cast<uint32_t>(device.size()),
      baud};
  put_record(head, device.data(), device.size());
}

void journal::put(unsigned number, uint64_t time_ns, const uint8_t* bytes, size_t size,
                  uint8_t conditions, bool held) {
  if (!is_open() || number < 1 || number > max_lines || size == 0) return;
  record head{record::read,
              static_cast<uint8_t>(number),
              conditions,
              static_cast<uint8_t>(held),
              static_cast<uint32_t>(size),
              time_ns};
  put_record(head, bytes, size);
}

void journal::note(unsigned number, uint64_t time_ns, std::string_view what) {
  if (!is_open() || number < 1 || number > max_lines) return;
  record head{record::note, static_cast<uint8_t>(number), 0, 0, static_cast<uint32_t>(what.size()),
              time_ns};
  put_record(head, what.data(), what.size());
}

void journal::copy_out(uint64_t from, void* to, size_t size) const {
  size_t offset = static_cast<size_t>(from % capacity);
  size_t first = std::min(size, capacity - offset);
  std::memcpy(to, buffer_.get() + offset, first);
  std::memcpy(static_cast<uint8_t*>(to) + first, buffer_.get(), size - first);
}

uint64_t wall_clock_ns() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

uint64_t journal::gap_of(uint64_t baud, uint8_t format) const {
  if (gap_ns_ >= 0) return static_cast<uint64_t>(gap_ns_);
  // Modbus RTU's frame gap: 3.5 character times (ten bits for 8N1, eleven for 8E1), and
  // above 19200 baud a fixed 1.75 ms.
  if (baud == 0) baud = 9600;
  if (baud > 19200) return 1750000;
  return 3500000000ull * character_bits(format) / baud;
}

namespace {
// How an interface's description gives its line format: 8N1, 7E1, 8N2.
std::string format_text(uint8_t format) {
  serial_format f = line_control_format(0, format);
  return std::to_string(f.data_bits) + f.parity + std::to_string(f.stop_bits);
}
}  // namespace

// Line number's interface, described in the file unless it is already; every line programmed
// by then is described with it, in the lines' order, so that the interfaces come first.
void journal::describe(unsigned number) {
  for (unsigned k = 1; k <= used_; ++k) {
    line_state& l = lines_[k - 1];
    if (l.interface >= 0 || (k != number && !l.programmed)) continue;
    int64_t described = interfaces_before_;
    for (const line_state& other : lines_) described += other.interface >= 0;
    l.interface = described;
    std::string name = k <= labels_.size() ? labels_[k - 1] + (l.name.empty() ? "" : " " + l.name)
                                           : pcapng::interface_name(k, l.name);
    pcapng::put_interface(blocks_, name, l.baud, format_text(l.format));
    block_ends_.emplace_back(blocks_.size(), 0);
  }
}

// Line number's packet made so far, ended; its line described first if it is not yet.
void journal::end_packet(unsigned number, std::string_view comment) {
  open_packet& o = open_[number - 1];
  if (!o.open) return;
  o.open = false;
  put_made(number, o.first, o.bytes, comment);
  o.bytes.clear();
}

bool journal::any_open() const {
  for (unsigned k = 0; k < used_; ++k)
    if (open_[k].open) return true;
  return false;
}

bool journal::earlier_open(unsigned number, uint64_t first) const {
  for (unsigned k = 0; k < used_; ++k)
    if (k + 1 != number && open_[k].open && open_[k].first < first) return true;
  return false;
}

// A packet ended goes into the blocks unless a burst of another line began before it and
// goes on: then it waits, in the order of first bytes, for that burst's end.
void journal::put_made(unsigned number, uint64_t first, const std::vector<uint8_t>& bytes,
                       std::string_view comment) {
  if (made_.empty() && !earlier_open(number, first)) {
    emit(number, first, bytes, comment);
    return;
  }
  auto at = std::upper_bound(made_.begin(), made_.end(), first,
                             [](uint64_t t, const made_packet& m) { return t < m.first; });
  made_.insert(at, made_packet{number, first, bytes, std::string(comment)});
  write_made();
}

// One packet into the blocks, its line described first if it is not yet. A read stamped
// before one already written (put late by an interrupt side held up longer than the gap, or a
// clock set back) takes that one's time: the file stays in time order.
void journal::emit(unsigned number, uint64_t first, const std::vector<uint8_t>& bytes,
                   std::string_view comment) {
  describe(number);
  written_ = std::max(written_, first);
  pcapng::put_packet(blocks_, static_cast<uint32_t>(lines_[number - 1].interface), written_,
                     bytes.data(), bytes.size(), comment);
  block_ends_.emplace_back(blocks_.size(), bytes.size());
  packets_[number - 1].fetch_add(1, std::memory_order_relaxed);
}

// The waiting packets that no open burst comes before, into the blocks.
void journal::write_made() {
  size_t n = 0;
  for (; n < made_.size(); ++n) {
    const made_packet& m = made_[n];
    if (earlier_open(0, m.first)) break;  // line 0: an open burst of any line
    emit(m.number, m.first, m.bytes, m.comment);
  }
  made_.erase(made_.begin(), made_.begin() + static_cast<std::ptrdiff_t>(n));
}

// Whether line number's burst is over at time t: a pause longer than the gap, or a period.
bool journal::burst_over(unsigned number, uint64_t t) const {
  const open_packet& o = open_[number - 1];
  return o.open && (t < o.latest || t - o.quiet > gap_of(lines_[number - 1]) ||
                    t - o.first >= static_cast<uint64_t>(period_ns));
}

void journal::take(const record& head, const uint8_t* payload) {
  line_state& l = lines_[head.number - 1];
  used_ = std::max<unsigned>(used_, head.number);
  if (head.kind == record::line) {
    // Each line is an interface from its programming, whether it ever speaks or not, with
    // its rate and format as they stand when its first packet ends or the journal closes
    // (a program sets the PC's rate first and its own right after); a line programmed again
    // once it is described keeps its interface, and its new rate sets its gap.
    if (l.interface < 0) {
      l.name.assign(reinterpret_cast<const char*>(payload), head.size);
      l.programmed = true;
    }
    l.baud = head.value;
    l.format = head.conditions;
    return;
  }
  uint64_t t = head.value;
  // The other lines' pauses show in this read's time too: their bursts end, and what waits
  // for them goes.
  for (unsigned other = 1; other <= used_; ++other)
    if (other != head.number && burst_over(other, t)) end_packet(other, {});
  open_packet& o = open_[head.number - 1];
  // A note is a packet of its own after the line's bytes before it, in its time's place.
  if (head.kind == record::note) {
    end_packet(head.number, {});
    put_made(head.number, t, {},
             std::string_view(reinterpret_cast<const char*>(payload), head.size));
    return;
  }
  // A held read's bytes came since the line's read before, as soon as a character each at the
  // earliest: a pause after them is counted from there, so a hold cannot hide it.
  uint64_t quiet = t;
  if (head.held && o.open && t > o.latest)
    quiet = std::min(t, o.latest + head.size * character_ns(l.baud, l.format));
  if (o.open && (gap_of(l) == 0 || o.bytes.size() + head.size > packet_bound ||
                 head.conditions != 0 || burst_over(head.number, t)))
    end_packet(head.number, {});
  if (!o.open) {
    o.open = true;
    o.first = t;
  }
  o.latest = t;
  o.quiet = quiet;
  o.bytes.insert(o.bytes.end(), payload, payload + head.size);
  // A marked byte is a packet of its own, its condition in the comment.
  if (head.conditions != 0) end_packet(head.number, comment_of(head.conditions));
}

// What the buffer holds now, into blocks, and the blocks to the file. A burst still going on
// waits for its end, unless this is the last drain.
void journal::drain(bool last) {
  uint64_t from = taken_.load(std::memory_order_relaxed);
  uint64_t to = put_.load(std::memory_order_acquire);
  while (from != to) {
    record head;
    copy_out(from, &head, sizeof head);
    payload_.resize(head.size);
    copy_out(from + sizeof head, payload_.data(), head.size);
    from += sizeof head + head.size;
    taken_.store(from, std::memory_order_release);
    take(head, payload_.data());
  }
  if (any_open()) {
    uint64_t t = wall_clock_ns();
    // A pause already longer than the gap, or a burst as long as the period: it goes now, the
    // earlier bursts first.
    for (;;) {
      unsigned earliest = 0;
      for (unsigned k = 1; k <= used_; ++k)
        if (open_[k - 1].open && (last || burst_over(k, t)) &&
            (earliest == 0 || open_[k - 1].first < open_[earliest - 1].first))
          earliest = k;
      if (earliest == 0) break;
      end_packet(earliest, {});
    }
  }
  // A line that never spoke is described at the end.
  if (last)
    for (unsigned k = 1; k <= used_; ++k)
      if (lines_[k - 1].programmed && lines_[k - 1].interface < 0) {
        describe(k);
        break;
      }
  write_blocks(last);
}

// The blocks made, to the file, in slices, so that a close is seen while a reader holds the
// writes up. On the last drain, a file that has taken nothing for the stall bound is given up.
// After a failure the lines' bytes in what is left are only counted.
void journal::write_blocks(bool last) {
  size_t done = 0;
  // Whether a slice found the file full, and whether it took bytes after that: a reader that
  // reads, however slowly, is waited for after a second end signal too.
  bool was_full = false;
  bool reads = false;
  while (done < blocks_.size() && !failed_) {
    size_t wrote = 0;
    int err = platform::bounded_write(fd_, blocks_.data() + done, blocks_.size() - done,
                                      write_slice, wrote);
    done += wrote;
    clock::time_point now = clock::now();
    if (wrote > 0) {
      moved_ = now;
      reads = reads || was_full;
    }
    if (err == 0) break;
    if (err == ETIMEDOUT) {
      was_full = true;
      bool closing;
      {
        std::lock_guard hold(waits_);
        closing = stopping_;
      }
      // A reader that stopped: while the run goes on the writer waits (and the buffer fills);
      // once it ends, the writes wait only so long.
      if (!closing) continue;
      if (!last) break;
      // A second end signal cuts the writes: then a file that has not read is not waited for.
      if (now - moved_ < platform::stall_bound() && (reads || !platform::writes_cut())) continue;
      err = 0;
    }
    failed_ = true;
    first_error_ = err;
  }
  // The blocks written whole are done with; of the rest, the lines' bytes are lost once the
  // writes have failed, else they wait for the next drain.
  size_t whole = 0;
  while (whole < block_ends_.size() && block_ends_[whole].first <= done) ++whole;
  if (whole > 0) kept_ = written_to_ + static_cast<int64_t>(block_ends_[whole - 1].first);
  written_to_ += static_cast<int64_t>(done);
  if (failed_) {
    // A full disk or a size limit can take part of a block: the file is cut back to its last
    // whole one, so that it reads whole and a later run can go on with it.
    if (truncatable_ && written_to_ > kept_ &&
        platform::retry_interrupted([&] { return ::ftruncate(fd_, kept_); }) == 0)
      written_to_ = kept_;
    for (size_t k = whole; k < block_ends_.size(); ++k)
      lost_.fetch_add(block_ends_[k].second, std::memory_order_relaxed);
    blocks_.clear();
    block_ends_.clear();
    return;
  }
  size_t cut = whole ? block_ends_[whole - 1].first : 0;
  // A block begun and not finished cannot be taken back: the rest of it goes first next time.
  if (done > cut) cut = done;
  blocks_.erase(0, cut);
  block_ends_.erase(block_ends_.begin(), block_ends_.begin() + static_cast<std::ptrdiff_t>(whole));
  for (auto& end : block_ends_) end.first -= cut;
}

void journal::write_out() {
  auto more = [&] { return put_.load() != taken_.load() || stopping_; };
  // A file is read later, and takes its blocks in few writes; a FIFO's reader follows the wire.
  const std::chrono::milliseconds slice = live_ ? live_period : period;
  for (;;) {
    {
      std::unique_lock hold(waits_);
      idle_.store(true);
      // A burst still open, or blocks a reader held up, go out within the period without
      // more traffic.
      bool woken = true;
      if (any_open() || !blocks_.empty())
        woken = wakeup_.wait_for(hold, slice, more);
      else
        wakeup_.wait(hold, more);
      idle_.store(false);
      // A first byte: the rest of the slice's traffic goes out with it in one write, sooner
      // when the buffer is half full.
      if (woken)
        wakeup_.wait_for(hold, slice, [&] {
          return put_.load(std::memory_order_acquire) - taken_.load(std::memory_order_relaxed) >=
                     capacity / 2 ||
                 stopping_;
        });
      if (stopping_) break;
    }
    drain(false);
  }
  moved_ = clock::now();
  drain(true);
}

uint64_t journal::close(int& error) {
  std::lock_guard hold(closing_);
  if (fd_ >= 0 && !closed_) {
    closed_ = true;
    accepting_.store(false);
    {
      std::lock_guard w(waits_);
      stopping_ = true;
    }
    wakeup_.notify_one();
    writer_.join();
    if (::close(fd_) != 0 && errno != EINTR && !failed_) {
      failed_ = true;
      first_error_ = errno;
    }
  }
  error = first_error_;
  return lost_.load(std::memory_order_relaxed);
}

}  // namespace wire
