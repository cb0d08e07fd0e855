#pragma once
// A real program run on a pseudo-terminal of its own, its output drawn by a terminal emulator
// (libvterm) that the caller reads back cell by cell, the keys typed at it as a terminal
// sends them.
//
// Every wait here waits for a state (a screen, an exit) up to a deadline; none sleeps for a
// fixed time.
#include <sys/types.h>
#include <termios.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "testkit/check.h"
#include "testkit/files.h"
#include "testkit/process.h"
#include "testkit/pty_line.h"
#include "testkit/vterm_screen.h"

namespace testkit {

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

// The modes of a terminal that a program must put back.
check same_modes(const termios& before, const termios& after);

// A program running on a pseudo-terminal of its own, its output pumped into the screen by a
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
  // TIOCSWINSZ on the terminal and SIGWINCH to the program; the screen follows.
  void resize(int rows, int columns);
  // The same, but the screen keeps its size: a terminal that claims a size it does not have.
  void claim_size(int rows, int columns);

  // Waits until pred holds. pred may call any reader below. Fails with the screen when the
  // deadline passes or the program has ended and its output is drained.
  check wait_for(const std::function<bool()>& pred,
                 std::chrono::milliseconds timeout = default_timeout,
                 std::string_view what = "the expected state");
  check wait_screen_contains(std::string_view text,
                             std::chrono::milliseconds timeout = default_timeout);
  // Waits until pred holds for a state outside the screen (a file, say): looked at whenever
  // output arrives and every few milliseconds.
  check wait_until(const std::function<bool()>& pred,
                   std::chrono::milliseconds timeout = default_timeout,
                   std::string_view what = "the expected state");
  // Waits until raw output has grown by anything after offset (a redraw, an answer).
  check wait_output_beyond(size_t offset, std::chrono::milliseconds timeout = default_timeout);

  // The screen, as vterm_screen reads it.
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
  // Bytes drawn after the program's own, as the shell's next output once it has ended; not
  // counted in raw_output.
  void shell_writes(std::string_view bytes);

  // Waits for the end and for the last output to be drained into the screen.
  exit_result wait_exit(std::chrono::milliseconds timeout = default_timeout);
  bool running();

  // The terminal stops taking the program's output, as after Ctrl-S, in a paused multiplexer
  // pane or over a stalled link: the program's writes wait (output flow stopped, TCOOFF).
  // resume_output lets them go on; the program's end is drained only after it.
  void pause_output();
  void resume_output();

  // Closes the terminal's master side, as when the user's terminal window goes away: the
  // program's terminal hangs up. Nothing more is read from it or typed at it.
  void hang_up();

  // The running program as the kernel sees it (testkit/process.h).
  process_usage usage() const { return usage_of(pid_); }
  bool asleep() const { return testkit::asleep(pid_); }
  bool stopped() const { return testkit::stopped(pid_); }
  // The most memory the program has had resident, in KiB (VmHWM).
  long long peak_resident_kib() const { return resident_kib(pid_).second; }
  long long bytes_read() const { return testkit::bytes_read(pid_); }

  // The terminal's modes now (read through the master) and right before the program started.
  termios termios_now() const;
  const termios& termios_before() const { return before_; }

 private:
  void pump();
  void feed(const char* bytes, size_t n);
  bool reap(bool block);

  pid_t pid_ = -1;
  int master_ = -1;
  int paused_ = -1;  // the terminal's slave side while its output is stopped
  termios before_{};
  std::unique_ptr<vterm_screen> screen_;

  mutable std::recursive_mutex lock_;
  std::condition_variable_any changed_;
  std::string raw_;
  bool drained_ = false;  // the terminal's slave side is closed: no more output
  std::optional<exit_result> result_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

}  // namespace testkit
