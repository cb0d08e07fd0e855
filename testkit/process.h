#pragma once
// Child processes as the tests and benchmarks start them, and what the kernel tells of a
// running one (/proc).
//
// Every program the kit starts runs under TWINTAP_E2E_WRAPPER when it is set: a command,
// split into words at blanks, put before the program's own (valgrind and its options, say).
// TWINTAP_E2E_WRAPPER_LOG names the file the wrapper writes for each program, %p standing
// for its process id; anything in it when the program has ended is reported as a failure.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testkit/check.h"

namespace testkit {

using namespace std::chrono_literals;

// Deadlines are generous: the tests run on a loaded 2-core machine and under sanitizers; yet
// a wait that fails says so well before CTest's end of the test.
inline constexpr std::chrono::milliseconds default_timeout = 15s;
// For a program whose test waits out an output that takes nothing: a stall bound a tenth of
// the default's, which would be most of the test's time.
inline constexpr std::string_view short_stall_bound = "TWINTAP_STALL_MS=200";

// Every deadline of the kit is stretched by TWINTAP_E2E_SLOW (a whole number, default 1) for
// runs under a slow wrapper.
std::chrono::milliseconds scaled(std::chrono::milliseconds timeout);

// Waits for a state, not for a time: looks whether done holds every `every` until it does or
// the (scaled) deadline has passed, which only keeps a broken build from hanging. Whether it
// holds.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = default_timeout,
                std::chrono::microseconds every = 100us);

// A program of this build: TWINTAP_BIN_DIR/name.
std::string binary(std::string_view name);

struct exit_result {
  bool exited = false;  // ended through exit; status holds the exit status
  int status = -1;
  bool signalled = false;  // ended by a signal; signal holds its number
  int signal = 0;
  bool timed_out = false;  // still running at the deadline
  std::string seen;        // at a deadline: what its threads were doing, for the failure
};
std::ostream& operator<<(std::ostream& out, const exit_result& r);
exit_result decode_wait_status(int wstatus);
check exited_with(const exit_result& r, int status);
check killed_by(const exit_result& r, int signal);
// The same for a status that waitpid gave.
inline check exited_with(int wstatus, int status) {
  return exited_with(decode_wait_status(wstatus), status);
}
inline check killed_by(int wstatus, int signal) {
  return killed_by(decode_wait_status(wstatus), signal);
}

struct launch {
  std::vector<std::string> args;  // after the program's name
  int rows = 25;
  int columns = 80;
  // COM1 and COM2: device paths. Left empty, they name a path that cannot exist, so that no
  // run ever reaches the machine's own serial ports.
  std::string com1;
  std::string com2;
  std::vector<std::string> env;  // NAME=value entries applied last; NAME alone unsets
  std::string cwd;               // empty: the caller's own
  std::string stdout_path;       // run_piped: standard output to this file instead of a pipe
  std::vector<int> closed;       // standard streams the program starts without
  std::vector<int> ignored;      // signals it starts with ignored, as under nohup
  int stdin_fd = -1;             // the program's standard input instead of the terminal
  int stdout_fd = -1;            // the program's standard output instead of the terminal
  // Resource limits the program starts under (RLIMIT_NOFILE, RLIMIT_AS, ...).
  std::vector<std::pair<int, unsigned long>> limits;
};

// The environment of a child: the caller's own, with TERM, the locale and the port map set,
// and anything that could resize or relocate the terminal removed.
std::vector<std::string> child_environment(const launch& how);

// The words as a C program's argv: pointers into words, then a null pointer.
std::vector<char*> argv_of(std::vector<std::string>& words);

// argv and envp built before the fork: the child of a threaded process may only make
// async-signal-safe calls until it execs. The wrapper's words come first.
struct exec_image {
  exec_image(const std::string& path, const launch& how);
  std::vector<std::string> argv_strings;
  std::vector<std::string> env_strings;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

// In the child, after its descriptors 0, 1 and 2 are in place: a clean signal state, no
// other descriptor of the parent, the launch's directory, the program.
[[noreturn]] void exec_child(const exec_image& image, const launch& how);

// The wrapper's report on one program that has ended: anything in it is a failure.
void check_wrapper_log(pid_t pid, const exit_result& end);

// A program run without a terminal: standard input from a file (default /dev/null), standard
// output and error read through pipes as it runs. In a session of its own unless
// own_session is false, so that it cannot find the caller's terminal.
class piped_program {
 public:
  piped_program(const std::string& path, const launch& how,
                const std::string& stdin_path = "/dev/null", bool own_session = true);
  ~piped_program();
  piped_program(const piped_program&) = delete;
  piped_program& operator=(const piped_program&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  // The end, once wait_exit has seen it.
  const exit_result& end() const { return end_; }

  // Reads until pred holds for the standard output so far, the program has closed both
  // streams, or the deadline has passed: whether pred holds.
  bool wait_output(const std::function<bool(const std::string& out)>& pred,
                   std::chrono::milliseconds timeout = default_timeout);
  // Reads until both streams are closed and the program has ended. At the deadline it is
  // killed and the end says timed_out.
  const exit_result& wait_exit(std::chrono::milliseconds timeout = default_timeout);

 private:
  // Reads what has come, waiting up to wait_ms for it; false once both streams are closed.
  bool pump(int wait_ms);

  pid_t pid_ = -1;
  int fds_[2] = {-1, -1};  // standard output, standard error
  std::string out_, err_;
  exit_result end_;
  bool ended_ = false;
};

struct piped_result {
  std::string out;
  std::string err;
  exit_result exit;
};
// The whole run of a piped_program.
piped_result run_piped(const std::string& path, const launch& how,
                       const std::string& stdin_path = "/dev/null",
                       std::chrono::milliseconds timeout = default_timeout);

// A helper process (a simulator, a peer, a counter) in the background, with its standard
// input from stdin_path and its output to stdout_path (both default /dev/null), its errors
// to stderr_path (empty: the caller's); the first word of argv is looked up on PATH when it
// has no slash. Ended by SIGTERM and reaped when it goes out of scope.
class child {
 public:
  explicit child(std::vector<std::string> argv, const std::string& stdin_path = "/dev/null",
                 const std::string& stdout_path = "/dev/null", const std::string& stderr_path = {});
  ~child();
  child(const child&) = delete;
  child& operator=(const child&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0 || result_.exited || result_.signalled; }
  bool running();
  // Waits for the end (no deadline: the caller has asked it to end or knows it will).
  exit_result wait();
  // SIGTERM and the end.
  exit_result stop();

 private:
  pid_t pid_ = -1;
  exit_result result_;
};

// What a running process's threads have cost so far: wake-ups (context switches, voluntary
// and forced, summed over its threads), processor time in clock ticks (user and system, of
// the whole process), and time on a processor in nanoseconds (the threads' schedstat).
struct process_usage {
  long long wakeups = 0;
  long long ticks = 0;
  long long run_ns = 0;
};
process_usage usage_of(pid_t pid);
// Each thread's name, state and where in the kernel it waits: what a hang report needs.
std::string threads_now(pid_t pid);
// Every one of its threads is asleep, waiting in the kernel.
bool asleep(pid_t pid);
// Stopped by a stop signal (job control), waiting for SIGCONT.
bool stopped(pid_t pid);
// The bytes its read calls have returned, from any descriptor.
long long bytes_read(pid_t pid);
// Each thread's time on a processor, seconds, named "name.tid", in name order.
std::vector<std::pair<std::string, double>> thread_times(pid_t pid);
// Resident memory now and at its peak, KiB; -1 where unknown.
std::pair<long, long> resident_kib(pid_t pid);
// It has every one of the paths open.
bool has_open(pid_t pid, const std::vector<std::string>& paths);

}  // namespace testkit
