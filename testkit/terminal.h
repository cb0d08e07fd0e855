#pragma once
// End-to-end harness: runs the real programs on a pseudo-terminal, with pseudo-terminals as
// their serial lines, and reads the screen back through libvterm.
//
// Every wait here waits for a state (a screen, an exit) up to a deadline; none sleeps for a
// fixed time.
#include <sys/types.h>
#include <termios.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

struct VTerm;
struct VTermScreen;

namespace e2e {

using namespace std::chrono_literals;

// Deadlines are generous: the tests run on a loaded 2-core machine and under sanitizers.
inline constexpr std::chrono::milliseconds default_timeout = 60s;

// Every deadline of the harness is stretched by TWINTAP_E2E_SLOW (a whole number, default 1)
// for runs under a slow wrapper.
std::chrono::milliseconds scaled(std::chrono::milliseconds timeout);

// Every program the harness starts runs under TWINTAP_E2E_WRAPPER when it is set: a command,
// split into words at blanks, put before the program's own (valgrind and its options, say).
// TWINTAP_E2E_WRAPPER_LOG names the file the wrapper writes for each program, %p standing
// for its process id; anything in it when the program has ended fails the test.

// A program built with the tests: TWINTAP_BIN_DIR/name.
std::string binary(std::string_view name);

// Keys as an xterm-256color terminal sends them (terminfo kf1, kf10, kf22, kf34, kf58).
namespace key {
inline constexpr std::string_view f1 = "\x1bOP";
inline constexpr std::string_view f2 = "\x1bOQ";
inline constexpr std::string_view f10 = "\x1b[21~";
inline constexpr std::string_view shift_f10 = "\x1b[21;2~";
inline constexpr std::string_view ctrl_f10 = "\x1b[21;5~";
inline constexpr std::string_view alt_f10 = "\x1b[21;3~";
inline constexpr std::string_view up = "\x1bOA";
inline constexpr std::string_view enter = "\r";
inline constexpr std::string_view ctrl_c = "\x03";
}  // namespace key

struct exit_result {
  bool exited = false;  // ended through exit; status holds the exit status
  int status = -1;
  bool signalled = false;  // ended by a signal; signal holds its number
  int signal = 0;
  bool timed_out = false;  // still running at the deadline
};
std::ostream& operator<<(std::ostream& out, const exit_result& r);
testing::AssertionResult exited_with(const exit_result& r, int status);
testing::AssertionResult killed_by(const exit_result& r, int signal);

// A colour as libvterm reports it.
struct colour {
  enum class kind { standard, indexed, rgb } type = kind::standard;
  int index = -1;  // palette index, when indexed
  uint8_t red = 0, green = 0, blue = 0;

  bool is_default() const { return type == kind::standard; }
  bool is_index(int i) const { return type == kind::indexed && index == i; }
};
std::ostream& operator<<(std::ostream& out, const colour& c);

struct cell_info {
  char32_t codepoint = 0;  // 0 for a cell never written
  colour fg;
  colour bg;
  bool reverse = false;  // reverse video (fg and bg are already swapped)
  int width = 1;
};

struct position {
  int row = 0;
  int column = 0;
};

// What a running program's threads have cost so far: wake-ups (context switches, voluntary
// and forced, summed over its threads) and processor time in clock ticks.
struct process_usage {
  long long wakeups = 0;
  long long ticks = 0;
};

// The modes of a terminal that a program must put back.
testing::AssertionResult same_modes(const termios& before, const termios& after);

// One serial line: a pseudo-terminal whose slave the program opens as COM1 or COM2 and whose
// master the test writes the line's traffic into. The slave is set raw and kept open here,
// so the line stays up whatever the program does with its own descriptor; closing the
// master unplugs it.
class pty_line {
 public:
  pty_line();
  ~pty_line();
  pty_line(const pty_line&) = delete;
  pty_line& operator=(const pty_line&) = delete;

  const std::string& path() const { return path_; }
  int master() const { return master_; }

  // Writes all of bytes as fast as the line takes them.
  testing::AssertionResult write(std::string_view bytes,
                                 std::chrono::milliseconds timeout = default_timeout);
  void unplug();
  // Bytes received on the line that no one has read yet.
  int pending() const;
  // The reader has programmed the line as the BIOS initialisation does: CLOCAL, which the
  // line does not have before.
  bool programmed() const;

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

struct launch {
  std::vector<std::string> args;  // after the program's name
  int rows = 25;
  int columns = 80;
  // COM1 and COM2: device paths. Left empty, they name a path that cannot exist, so that no
  // run ever reaches the machine's own serial ports.
  std::string com1;
  std::string com2;
  std::vector<std::string> env;  // extra NAME=value entries, applied last; NAME alone unsets
  std::string cwd;               // empty: the test's own
  std::string stdout_path;       // run_piped: standard output to this file instead of a pipe
  std::vector<int> closed;       // standard streams the program starts without
  int stdout_fd = -1;            // the program's standard output instead of the terminal
  // Resource limits the program starts under (RLIMIT_NOFILE, RLIMIT_AS, ...).
  std::vector<std::pair<int, unsigned long>> limits;
};

// The environment of a child: the test's own, with TERM, the locale and the port map set,
// and anything that could resize or relocate the terminal removed.
std::vector<std::string> child_environment(const launch& how);

// A program running on a pseudo-terminal of its own, its output pumped into a VTerm by a
// reader thread.
class program {
 public:
  program(const std::string& path, launch how);
  ~program();
  program(const program&) = delete;
  program& operator=(const program&) = delete;

  pid_t pid() const { return pid_; }

  // Types bytes at the terminal.
  void send(std::string_view bytes);
  void signal(int sig);
  // TIOCSWINSZ on the terminal and SIGWINCH to the program; the VTerm follows.
  void resize(int rows, int columns);
  // The same, but the VTerm keeps its size: a terminal that claims a size it does not have.
  void claim_size(int rows, int columns);

  // Waits until pred holds. pred may call any reader below. Fails with the screen when the
  // deadline passes or the program has ended and its output is drained.
  testing::AssertionResult wait_for(const std::function<bool()>& pred,
                                    std::chrono::milliseconds timeout = default_timeout,
                                    std::string_view what = "the expected state");
  testing::AssertionResult wait_screen_contains(
      std::string_view text, std::chrono::milliseconds timeout = default_timeout);
  // Waits until pred holds for a state outside the screen (a file, say): looked at whenever
  // output arrives and every few milliseconds.
  testing::AssertionResult wait_until(const std::function<bool()>& pred,
                                      std::chrono::milliseconds timeout = default_timeout,
                                      std::string_view what = "the expected state");
  // Waits until raw output has grown by anything after offset (a redraw, an answer).
  testing::AssertionResult wait_output_beyond(size_t offset,
                                              std::chrono::milliseconds timeout = default_timeout);

  // The screen: rows and columns from 0. row_text has its trailing blanks removed; screen_run
  // is every cell in reading order, blanks included, as one continuous run.
  int rows() const;
  int columns() const;
  std::string row_text(int row) const;
  std::string screen_run() const;
  std::string screen_dump() const;
  bool screen_contains(std::string_view text) const;
  cell_info cell(int row, int column) const;
  position cursor() const;
  bool alt_screen() const;
  bool cursor_visible() const;
  std::string raw_output() const;
  size_t raw_size() const;

  // Waits for the end and for the last output to be drained into the screen.
  exit_result wait_exit(std::chrono::milliseconds timeout = default_timeout);
  bool running();

  // Closes the terminal's master side, as when the user's terminal window goes away: the
  // program's terminal hangs up. Nothing more is read from it or typed at it.
  void hang_up();

  // The running program as the kernel sees it (/proc): its cost so far; whether every one
  // of its threads is asleep, waiting in the kernel; the bytes its read calls have returned,
  // from any descriptor.
  process_usage usage() const;
  bool asleep() const;
  // Stopped by a stop signal (job control), waiting for SIGCONT.
  bool stopped() const;
  // The most memory the program has had resident, in KiB (VmHWM).
  long long peak_resident_kib() const;
  long long bytes_read() const;

  // The terminal's modes now (read through the master) and right before the program started.
  termios termios_now() const;
  const termios& termios_before() const { return before_; }

 private:
  void pump();
  void feed(const char* bytes, size_t n);
  bool reap(bool block);
  std::string row_run(int row) const;

  pid_t pid_ = -1;
  int master_ = -1;
  termios before_{};
  VTerm* vt_ = nullptr;
  VTermScreen* screen_ = nullptr;

  mutable std::recursive_mutex lock_;
  std::condition_variable_any changed_;
  std::string raw_;
  bool drained_ = false;  // the terminal's slave side is closed: no more output
  bool alt_screen_ = false;
  bool cursor_visible_ = true;
  std::optional<exit_result> result_;
  std::atomic<bool> stop_{false};
  std::thread reader_;

  friend struct vterm_callbacks;
};

// A program run without a terminal: standard input from a file (default /dev/null), standard
// output and error captured through pipes.
struct piped_result {
  std::string out;
  std::string err;
  exit_result exit;
};
piped_result run_piped(const std::string& path, const launch& how,
                       const std::string& stdin_path = "/dev/null",
                       std::chrono::milliseconds timeout = default_timeout);

// A fresh directory removed with everything in it at the end of the test.
class scratch_dir {
 public:
  scratch_dir();
  ~scratch_dir();
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const;

 private:
  std::string path_;
};

// A whole file, or nothing when it does not exist or cannot be read.
std::optional<std::string> read_file(const std::string& path);
void write_file(const std::string& path, std::string_view bytes);

// UTF-8 of one code point.
std::string utf8(char32_t cp);

}  // namespace e2e
