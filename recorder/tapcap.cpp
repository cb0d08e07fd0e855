// tapcap: records any number of serial lines, without a screen, into one pcapng journal (or
// a ring of them), until a signal or a stop condition ends the run.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/bounded_write.h"
#include "platform/exit_status.h"
#include "platform/signals.h"
#include "platform/start.h"
#include "recorder/extcap.h"
#include "recorder/file_ring.h"
#include "recorder/lines.h"
#include "recorder/options.h"
#include "recorder/reader_watch.h"
#include "wire/journal.h"

namespace {

namespace status = platform::status;
using namespace std::chrono_literals;

std::atomic<bool> stop_asked{false};
std::atomic<bool> reader_left{false};
// Built before main, so that they outlast the way out, which runs after main has returned.
wire::journal journal;
std::optional<recorder::lines> the_lines_store;
std::atomic<recorder::lines*> the_lines{nullptr};

void stop() {
  stop_asked.store(true);
  if (recorder::lines* l = the_lines) l->wake();
}

void put_lines_back() {
  if (recorder::lines* l = the_lines) l->put_back();
}

// Standard error as a description of its own that never blocks: a terminal stopped by Ctrl-S
// must not stop the lines' reads.
int error_fd = STDERR_FILENO;

// A message or the summary: a stalled terminal holds it two seconds at most.
void say(const std::string& text) {
  platform::bounded_write(error_fd, text.data(), text.size());
}

// The status line goes only where the terminal takes it at once; the next one comes.
// Cut to the terminal's width: a line that wrapped would leave its start behind at each refresh.
void show_status(std::string text) {
  winsize size{};
  if (::ioctl(error_fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 && text.size() >= size.ws_col)
    text.resize(size.ws_col - 1u);
  std::string line = "\r" + text + "\x1b[K";
  [[maybe_unused]] ssize_t n = ::write(error_fd, line.data(), line.size());
}

std::string default_name() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[40];
  std::strftime(text, sizeof text, "tapcap_%Y%m%d_%H%M%S.pcapng", &local);
  return text;
}

// A ring's first file, which is always new, in words; any other error as the system says it.
const char* ring_refusal(int err) {
  return err == EEXIST ? "It exists: a ring's files are always new" : std::strerror(err);
}

[[noreturn]] void fail(int code, const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(code);
}

std::string counts(const recorder::lines& lines, const wire::journal& journal, size_t k) {
  char text[160];
  std::snprintf(text, sizeof text, "%s %llu B %llu pk %llu cond%s", lines.option(k).name.c_str(),
                static_cast<unsigned long long>(lines.bytes(k)),
                static_cast<unsigned long long>(journal.packets(static_cast<unsigned>(k + 1))),
                static_cast<unsigned long long>(lines.conditions(k)), lines.up(k) ? "" : " (gone)");
  return text;
}

// Wireshark's questions answered, or its capture made a command line of tapcap's own (words,
// after the program's name): the FIFO, the capture's output, in fifo.
void answer_wireshark(std::vector<std::string>& words, std::string& fifo) {
  namespace extcap = recorder::extcap;
  extcap::call call;
  std::string error = extcap::parse(words, call);
  if (error.empty() && call.what == extcap::request::capture)
    error = extcap::capture_args(call, call.fifo, words);
  if (!error.empty()) fail(status::usage, error);
  std::string text;
  switch (call.what) {
    case extcap::request::interfaces:
    case extcap::request::version:
      text = extcap::interfaces_text(TAPCAP_VERSION);
      if (call.what == extcap::request::version) text.resize(text.find('\n') + 1);
      break;
    case extcap::request::dlts:
      text = extcap::dlts_text();
      break;
    case extcap::request::config:
      text = extcap::config_text(extcap::serial_devices());
      break;
    case extcap::request::capture:
      fifo = call.fifo;
      return;
  }
  if (std::fputs(text.c_str(), stdout) == EOF || std::fflush(stdout) != 0)
    fail(status::output_lost, std::string("Failed to answer: ") + std::strerror(errno));
  std::exit(status::ok);
}

// Wireshark opens its FIFO for reading about when it starts tapcap: the journal waits for it,
// or for a stop. The descriptor, -1 when stopped first.
int wait_for_reader(const std::string& fifo) {
  while (!stop_asked.load()) {
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno != ENXIO && errno != EINTR)
      fail(status::short_of(errno) ? status::no_resource : status::output_open,
           "Failed to open output file " + fifo + ": " + std::strerror(errno));
    std::this_thread::sleep_for(20ms);
  }
  return -1;
}

void reader_gone() {
  reader_left.store(true);
  stop();
}

}  // namespace

int main(int argc, char** argv) {
  // The journal's reader going away ends the run (reader_watch), and a write that finds it gone
  // fails rather than ending the process.
  platform::start_process(platform::broken_pipe::reported);
  platform::report_failures_on_stderr();
  std::vector<std::string> words(argv + 1, argv + argc);
  std::string fifo;
  if (recorder::extcap::wanted(words)) answer_wireshark(words, fifo);
  std::vector<char*> word_ptrs{argv[0]};
  for (std::string& w : words) word_ptrs.push_back(w.data());
  recorder::options opt;
  recorder::parse_result parsed =
      recorder::parse(static_cast<int>(word_ptrs.size()), word_ptrs.data(), opt);
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "%s\n", parsed.error.c_str());
    if (parsed.bad_value) std::exit(status::bad_rate);
    fail(status::usage, recorder::usage_text);
  }

  bool to_stdout = opt.output == "-";
  std::string output = to_stdout ? "standard output" : opt.output;
  if (output.empty()) output = default_name();
  bool ringed = opt.ring_wanted() || opt.stop.packets || opt.stop.filesize_kb;

  // A signal from here on ends the run as a stop does, the file written whole.
  platform::signals_init();
  platform::on_signal_stop(stop);

  std::vector<std::string> labels;
  for (const recorder::line_option& l : opt.lines) labels.push_back(l.name);
  journal.set_labels(std::move(labels));
  std::unique_ptr<recorder::file_ring> ring;
  std::string journal_path = to_stdout ? "/proc/self/fd/1" : output;
  if (ringed) {
    if (to_stdout) fail(status::usage, "-a packets and filesize need -w FILE, not -");
    ring = std::make_unique<recorder::file_ring>(output, opt.ring, opt.stop);
    if (int err = ring->open(journal_path)) {
      std::string first = ring->name_of(1, std::chrono::system_clock::now());
      fail(status::short_of(err) ? status::no_resource : status::output_open,
           "Failed to open output file " + first + ": " + ring_refusal(err));
    }
  }
  int reader_fd = -1;
  if (!fifo.empty()) {
    reader_fd = wait_for_reader(fifo);
    if (reader_fd < 0) return status::ok;
  }
  if (wire::journal_refused refused = journal.open(journal_path.c_str(), nullptr,
                                                   opt.gap.empty() ? nullptr : opt.gap.c_str())) {
    bool short_of = refused.why == wire::journal_refusal::system && status::short_of(refused.error);
    fail(short_of ? status::no_resource : status::output_open,
         "Failed to open output file " + output + ": " + wire::words_of(refused));
  }

  // A second descriptor of a FIFO named by -w: the journal's own is the journal's.
  if (reader_fd < 0 && !to_stdout && !ring) {
    struct stat st;
    if (::stat(journal_path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode))
      reader_fd = ::open(journal_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  }
  recorder::reader_watch watch(to_stdout ? STDOUT_FILENO : reader_fd, reader_gone);

  recorder::lines& lines = the_lines_store.emplace(opt.lines, opt.format, journal);
  the_lines.store(&lines);
  platform::on_way_out(put_lines_back);
  size_t failed = 0;
  if (int err = lines.open(failed)) {
    int lost_error = 0;
    journal.close(lost_error);
    const recorder::line_option& l = opt.lines[failed];
    fail(status::short_of(err) ? status::no_resource : status::port_open,
         "Failed to open serial line " + l.name + " (" + l.device + "): " + std::strerror(err));
  }
  if (ring) ring->start(stop);

  bool show = !opt.quiet && ::isatty(STDERR_FILENO);
  if (int own = platform::own_description(STDERR_FILENO); own >= 0) error_fd = own;
  auto began = std::chrono::steady_clock::now();
  auto shown = began - 1s;
  int result = status::ok;
  while (!stop_asked.load()) {
    auto now = std::chrono::steady_clock::now();
    if (opt.stop.duration_s && now - began >= std::chrono::seconds(opt.stop.duration_s)) break;
    if (opt.give_up_s && now - lines.all_gone_since() > std::chrono::seconds(*opt.give_up_s)) {
      result = status::lines_gone;
      break;
    }
    if (show && now - shown >= 1s) {
      shown = now;
      std::string text;
      for (size_t k = 0; k < lines.size(); ++k)
        text += (k ? " | " : "") + counts(lines, journal, k);
      text += " -> " + (ring ? ring->current() : output);
      show_status(text);
    }
    // The next look: the status line's, or the duration's end.
    auto wait = show ? 1000ms : 10000ms;
    if (opt.stop.duration_s) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(
          began + std::chrono::seconds(opt.stop.duration_s) - now);
      wait = std::min(wait, left);
    }
    lines.serve(wait);
  }
  if (show) say("\n");

  int error = 0;
  uint64_t lost = journal.close(error);
  std::string written = output;
  if (ring) {
    int ring_error = 0;
    lost += ring->finish(ring_error);
    if (error == 0) error = ring_error;
    written = ring->current();
  }
  lines.put_back();
  if (!opt.quiet) {
    std::string summary;
    for (size_t k = 0; k < lines.size(); ++k)
      summary += counts(lines, journal, k) + " (" + lines.option(k).device + ")\n";
    if (ring)
      summary += std::to_string(ring->files()) + " files, the last " + written + "\n";
    else
      summary += "Written: " + output + "\n";
    say(summary);
  }
  if (result == status::lines_gone)
    say("Every line gone for more than " + std::to_string(*opt.give_up_s) + " s: the run ends\n");
  // What the journal could not write once its reader had gone was for nobody: the reader's
  // leaving ends the run as a stop does.
  if (reader_left.load() && (error == EPIPE || error == 0)) {
    if (!opt.quiet) say("The reader of " + output + " has gone: the run ends\n");
    return result;
  }
  if (lost != 0 || error != 0) {
    say("Failed to write output file " + written + ": " + std::to_string(lost) + " bytes lost (" +
        (error ? std::strerror(error) : "it did not keep up with the lines") + ")\n");
    return status::output_lost;
  }
  return result;
}
