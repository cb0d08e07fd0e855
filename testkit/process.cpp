/*
 * Starts programs as child processes, collects their output and exit results, and watches running
 * ones through /proc. A launch becomes an exec_image before the fork, and exec_child applies the
 * rest of it in the child just before execve. piped_program reads the child's output through pipes
 * by repeated pump() calls, while child sends it straight to files. Both reap their process and
 * remember its result, so asking again does not wait again. Timeouts of eventually() and
 * piped_program are stretched by scaled(), and faults outside a result go to report_failure.
 */
#include "testkit/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "testkit/files.h"

extern char** environ;

namespace testkit {
namespace {

using steady = std::chrono::steady_clock;

// A command word as execve needs it: one without a slash looked up on PATH.
std::string on_path(const std::string& word) {
  if (word.find('/') != std::string::npos) return word;
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  // An empty entry in PATH means the current directory. A word found nowhere is returned
  // unchanged, which leaves the failure to execve.
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + word;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return word;
}

std::vector<std::string> wrapper_words() {
  std::vector<std::string> words;
  const char* wrapper = std::getenv("TWINTAP_E2E_WRAPPER");
  if (wrapper == nullptr) return words;
  // The variable is split at white space without any quoting, so a path holding a blank becomes
  // two words. Only the first word is a program and is looked up.
  std::istringstream in(wrapper);
  for (std::string w; in >> w;) words.push_back(w);
  if (!words.empty()) words[0] = on_path(words[0]);
  return words;
}

// A valgrind log without its leak records. A program that a signal ended had no orderly
// end: whatever its other threads held when it died is no leak.
std::string without_leak_records(const std::string& log) {
  std::string kept, record;
  // A record ends at a line with nothing but blanks behind the second "==": "==42== " ends one,
  // "==42== Invalid read" does not. The search starts at 2 to skip the opening "==".
  auto ends_record = [](const std::string& line) {
    size_t close = line.find("==", 2);
    return line.starts_with("==") && close != std::string::npos &&
           line.find_first_not_of(' ', close + 2) == std::string::npos;
  };
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    record += line + "\n";
    if (!ends_record(line)) continue;
    // A leak record is dropped whole, its stack lines included, which is why lines are gathered
    // until the record ends.
    if (record.find(" lost in loss record ") == std::string::npos) kept += record;
    record.clear();
  }
  // The log may stop without a closing blank line, so what is still gathered is judged here.
  if (record.find(" lost in loss record ") == std::string::npos) kept += record;
  return kept;
}

const char* default_com(int n) {
  return n == 1 ? "/nonexistent/twintap-test-com1" : "/nonexistent/twintap-test-com2";
}

bool has_name(const std::string& entry, std::string_view name) {
  // The '=' must follow directly, so the name LANG does not match an entry for LANGUAGE.
  return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
         entry[name.size()] == '=';
}

// A line of a /proc status file such as "voluntary_ctxt_switches:\t12".
long long status_field(const std::string& path, std::string_view name) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':')
      return std::atoll(line.c_str() + name.size() + 1);
  // A file that cannot be read and a name that is not in it both give -1; callers that add the
  // values up raise it to 0.
  return -1;
}

// The fields of a /proc stat line after the command name, which may hold blanks and
// parentheses: the first is the state.
std::vector<std::string> stat_fields(const std::string& path) {
  std::vector<std::string> fields;
  std::optional<std::string> text = read_file(path);
  if (!text) return fields;
  size_t end = text->rfind(')');
  if (end == std::string::npos) return fields;
  std::istringstream in(text->substr(end + 1));
  for (std::string f; in >> f;) fields.push_back(f);
  return fields;
}

std::string proc(pid_t pid) {
  return "/proc/" + std::to_string(pid);
}

std::vector<std::string> task_dirs(pid_t pid) {
  std::vector<std::string> dirs;
  std::error_code ec;
  // With ec a directory that cannot be opened, such as that of a process already gone, gives an
  // empty list instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(proc(pid) + "/task", ec))
    dirs.push_back(entry.path().string());
  return dirs;
}

}  // namespace

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                std::chrono::microseconds every) {
  auto deadline = std::chrono::steady_clock::now() + scaled(timeout);
  // The condition is tested before the clock, so it is tried at least once even with a timeout of
  // zero, and once more after the last sleep.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

std::chrono::milliseconds scaled(std::chrono::milliseconds timeout) {
  // Read from the environment once, at the first call; later changes have no effect. With "3" a
  // timeout of 30 s becomes 90 s, while an unset, negative or non-numeric value leaves it as it
  // is.
  static const long factor = [] {
    const char* slow = std::getenv("TWINTAP_E2E_SLOW");
    long f = slow ? std::atol(slow) : 1;
    return f > 1 ? f : 1L;
  }();
  return timeout * factor;
}

std::string binary(std::string_view name) {
  return std::string(TWINTAP_BIN_DIR "/") += name;
}

std::ostream& operator<<(std::ostream& out, const exit_result& r) {
  // A timed-out result has neither exited nor signalled set, so it has to be told apart first.
  if (r.timed_out)
    return out << "still running at the deadline" << (r.seen.empty() ? "" : ": ") << r.seen;
  if (r.exited) return out << "exit status " << r.status;
  if (r.signalled)
    return out << "killed by signal " << r.signal << " (" << strsignal(r.signal) << ")";
  return out << "no result";
}

// A status that is neither an exit nor a signal leaves both flags false, which prints as "no
// result".
exit_result decode_wait_status(int wstatus) {
  exit_result r;
  if (WIFEXITED(wstatus)) {
    r.exited = true;
    r.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    r.signalled = true;
    r.signal = WTERMSIG(wstatus);
  }
  return r;
}

check exited_with(const exit_result& r, int status) {
  if (r.exited && r.status == status) return check::pass();
  return check::fail() << "expected exit status " << status << ", got " << r;
}

check killed_by(const exit_result& r, int sig) {
  if (r.signalled && r.signal == sig) return check::pass();
  return check::fail() << "expected the end by signal " << sig << ", got " << r;
}

std::vector<std::string> child_environment(const launch& how) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool dropped = false;
    // These would let the caller's terminal, language or lines change the outcome; the ones the
    // program needs are set to fixed values below.
    for (std::string_view name :
         {"TERM", "LC_ALL", "LANG", "LANGUAGE", "COLUMNS", "LINES", "TWINTAP_COM1", "TWINTAP_COM2"})
      dropped |= has_name(entry, name);
    if (!dropped) env.push_back(std::move(entry));
  }
  env.push_back("TERM=xterm-256color");
  env.push_back("LC_ALL=C.UTF-8");
  env.push_back("TWINTAP_COM1=" + (how.com1.empty() ? std::string(default_com(1)) : how.com1));
  env.push_back("TWINTAP_COM2=" + (how.com2.empty() ? std::string(default_com(2)) : how.com2));
  // Extras come last and so override the values above: "TERM=dumb" replaces the entry, "TERM"
  // alone only removes it, because without '=' the name is as long as the whole extra.
  for (const auto& extra : how.env) {
    std::string name = extra.substr(0, extra.find('='));
    std::erase_if(env, [&](const std::string& e) { return has_name(e, name); });
    if (name.size() < extra.size()) env.push_back(extra);
  }
  return env;
}

// The pointers lead into words itself, so words must outlive the result and not change meanwhile.
// execve needs the null at the end.
std::vector<char*> argv_of(std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  return argv;
}

// Everything that allocates is done here, before the fork. Pointers are taken only once the string
// vectors are complete, since a growing vector moves its strings. With a wrapper of two words the
// order is those words, the program's path, then its arguments.
exec_image::exec_image(const std::string& path, const launch& how) {
  argv_strings = wrapper_words();
  argv_strings.push_back(path);
  argv_strings.insert(argv_strings.end(), how.args.begin(), how.args.end());
  env_strings = child_environment(how);
  argv = argv_of(argv_strings);
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
}

void exec_child(const exec_image& image, const launch& how) {
  // Ignored signals and the signal mask survive execve, so the child would otherwise inherit
  // whatever the test process had set. Signals to be ignored are set after the reset, or it would
  // undo them.
  for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
  for (int sig : how.ignored) ::signal(sig, SIG_IGN);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // The descriptors are copied to their places before everything from 3 up is closed, as the
  // originals are among those. how.closed comes afterwards, so it can take away standard streams
  // too.
  if (how.stdin_fd >= 0) ::dup2(how.stdin_fd, STDIN_FILENO);
  if (how.stdout_fd >= 0) ::dup2(how.stdout_fd, STDOUT_FILENO);
  ::close_range(3, ~0U, 0);
  for (int fd : how.closed) ::close(fd);
  for (auto [resource, value] : how.limits) {
    // Soft and hard limit get the same value, so an unprivileged program cannot raise it again.
    rlimit limit{value, value};
    if (::setrlimit(resource, &limit) != 0) _exit(123);
  }
  if (!how.cwd.empty() && ::chdir(how.cwd.c_str()) != 0) _exit(126);
  ::execve(image.argv[0], image.argv.data(), image.envp.data());
  // Reached only when execve fails. _exit skips the exit handlers and the flushing of buffers
  // copied from the parent. The status tells the step: 123 a limit, 126 the directory, 127 the
  // program; 124 comes from piped_program's own opens.
  _exit(127);
}

void check_wrapper_log(pid_t pid, const exit_result& end) {
  const char* pattern = std::getenv("TWINTAP_E2E_WRAPPER_LOG");
  if (pattern == nullptr || *pattern == 0) return;
  std::string path = pattern;
  // Each "%p" becomes the process number, so "log.%p" is "log.42" for process 42. execve keeps the
  // number, so a wrapper runs under the pid that fork returned.
  for (size_t at; (at = path.find("%p")) != std::string::npos;)
    path.replace(at, 2, std::to_string(pid));
  std::optional<std::string> log = read_file(path);
  if (!log) return;
  if (end.signalled) log = without_leak_records(*log);
  // A log with content is reported and left in place for reading; an empty one is removed.
  if (!log->empty()) {
    report_failure("the wrapper reported on " + path + ":\n" + *log);
    return;
  }
  ::unlink(path.c_str());
}

piped_program::piped_program(const std::string& path, const launch& how,
                             const std::string& stdin_path, bool own_session) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    report_failure(std::string("pipe: ") + std::strerror(errno));
    // Marks the program as ended, so that wait_exit() returns the empty result at once and the
    // destructor signals nobody.
    ended_ = true;
    return;
  }
  exec_image image(path, how);
  pid_ = ::fork();
  if (pid_ == 0) {
    if (own_session) ::setsid();
    int in = ::open(stdin_path.c_str(), O_RDONLY);
    if (in < 0) _exit(124);
    ::dup2(in, 0);
    // With a stdout_path the child does not use the output pipe, which then reads as ended and
    // leaves out() empty. The path must exist, as it is opened without O_CREAT.
    int to = how.stdout_path.empty() ? out[1] : ::open(how.stdout_path.c_str(), O_WRONLY);
    if (to < 0) _exit(124);
    ::dup2(to, 1);
    ::dup2(err[1], 2);
    exec_child(image, how);
  }
  ::close(out[1]);
  ::close(err[1]);
  // The parent has given up its copies of the write ends just above; while it held one, the pipes
  // would not report their end.
  fds_[0] = out[0];
  fds_[1] = err[0];
  if (pid_ < 0) {
    report_failure(std::string("fork: ") + std::strerror(errno));
    ended_ = true;
  }
}

piped_program::~piped_program() {
  for (int fd : fds_)
    if (fd >= 0) ::close(fd);
  // A reaped pid may already belong to another process, so only one not yet waited for is killed.
  // The waitpid keeps it from staying a zombie.
  if (pid_ > 0 && !ended_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool piped_program::pump(int wait_ms) {
  // A closed pipe is -1 here, and poll skips negative descriptors. Both pipes are served in one
  // call, so a child that fills one of them is not left blocked while the other is read.
  pollfd p[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
  if (p[0].fd < 0 && p[1].fd < 0) return false;
  // A timeout or an interrupted poll counts as still open; the caller's loop watches the deadline.
  if (::poll(p, 2, wait_ms) <= 0) return true;
  std::string* sink[2] = {&out_, &err_};
  for (int i = 0; i < 2; ++i) {
    // A hang-up is read as well: data still in the pipe comes out first, and only then does read
    // return 0.
    if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buf[65536];
    ssize_t n = ::read(p[i].fd, buf, sizeof buf);
    if (n > 0) {
      sink[i]->append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      ::close(fds_[i]);
      fds_[i] = -1;
    }
  }
  return fds_[0] >= 0 || fds_[1] >= 0;
}

bool piped_program::wait_output(const std::function<bool(const std::string& out)>& pred,
                                std::chrono::milliseconds timeout) {
  auto deadline = steady::now() + scaled(timeout);
  // The predicate gets all the output so far, not just the new part. When both pipes have closed
  // no more can come, so the loop stops early and the last test below decides.
  while (!pred(out_) && steady::now() < deadline)
    if (!pump(100)) break;
  return pred(out_);
}

const exit_result& piped_program::wait_exit(std::chrono::milliseconds timeout) {
  if (ended_) return end_;
  auto deadline = steady::now() + scaled(timeout);
  bool open = true;
  while (open && steady::now() < deadline) open = pump(100);
  int wstatus = 0;
  ended_ = true;
  if (open) {
    // The threads must be described before the kill, as afterwards their states and system calls
    // are gone. The result stays a timeout and does not mention the SIGKILL.
    end_ = exit_result{.timed_out = true, .seen = threads_now(pid_)};
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &wstatus, 0);
    return end_;
  }
  ::waitpid(pid_, &wstatus, 0);
  end_ = decode_wait_status(wstatus);
  check_wrapper_log(pid_, end_);
  return end_;
}

piped_result run_piped(const std::string& path, const launch& how, const std::string& stdin_path,
                       std::chrono::milliseconds timeout) {
  piped_program p(path, how, stdin_path);
  // Waiting comes first because it is what fills out() and err().
  exit_result end = p.wait_exit(timeout);
  return {p.out(), p.err(), end};
}

child::child(std::vector<std::string> argv, const std::string& stdin_path,
             const std::string& stdout_path, const std::string& stderr_path) {
  // Without words no process is started, and wait() returns the empty result.
  if (argv.empty()) return;
  argv[0] = on_path(argv[0]);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    int in = ::open(stdin_path.c_str(), O_RDONLY);
    int out = ::open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0) _exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    // Without a path the child keeps the caller's standard error. Unlike a launch, it also gets
    // the caller's environment unchanged.
    if (!stderr_path.empty()) {
      int err = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (err < 0) _exit(126);
      ::dup2(err, 2);
    }
    ::close_range(3, ~0U, 0);
    ::execve(args[0], args.data(), environ);
    _exit(127);
  }
  if (pid_ < 0) report_failure(std::string("fork: ") + std::strerror(errno));
}

child::~child() {
  stop();
}

bool child::running() {
  if (pid_ <= 0) return false;
  int wstatus = 0;
  // waitpid returns 0 while the child runs. Once it returns the pid the child is reaped, so the
  // result is stored and pid_ cleared; wait() then returns that result and stop() signals no
  // reused pid.
  if (::waitpid(pid_, &wstatus, WNOHANG) != pid_) return true;
  result_ = decode_wait_status(wstatus);
  pid_ = -1;
  return false;
}

exit_result child::wait() {
  if (pid_ > 0) {
    int wstatus = 0;
    ::waitpid(pid_, &wstatus, 0);
    result_ = decode_wait_status(wstatus);
    pid_ = -1;
  }
  return result_;
}

exit_result child::stop() {
  // A child that has already ended but was not reaped keeps its status, so stop() still returns
  // its own end. The wait after the signal has no deadline.
  if (pid_ > 0) ::kill(pid_, SIGTERM);
  return wait();
}

process_usage usage_of(pid_t pid) {
  process_usage u;
  for (const std::string& task : task_dirs(pid)) {
    // A thread may vanish between the listing and the reading; its -1 then counts as 0. Threads
    // that ended earlier are missing from wakeups and run_ns.
    u.wakeups += std::max(0LL, status_field(task + "/status", "voluntary_ctxt_switches")) +
                 std::max(0LL, status_field(task + "/status", "nonvoluntary_ctxt_switches"));
    // schedstat: time on a processor, time waiting for one, time slices; nanoseconds.
    if (std::optional<std::string> sched = read_file(task + "/schedstat"))
      u.run_ns += std::atoll(sched->c_str());
  }
  // utime and stime of the whole process, threads gone included.
  std::vector<std::string> f = stat_fields(proc(pid) + "/stat");
  // utime and stime are fields 14 and 15 of the stat line; counted from the state, which is field
  // 3, they are 11 and 12.
  if (f.size() > 12) u.ticks = std::atoll(f[11].c_str()) + std::atoll(f[12].c_str());
  return u;
}

std::string threads_now(pid_t pid) {
  std::string out;
  for (const std::string& task : task_dirs(pid)) {
    std::vector<std::string> f = stat_fields(task + "/stat");
    std::string name = read_file(task + "/comm").value_or("?\n");
    std::string call = read_file(task + "/syscall").value_or("");
    std::ostringstream one;
    // One bracket for each thread with its name, state, kernel wait channel and system call
    // number, for example "[reader S do_poll syscall 7]". What can no longer be read shows as "?"
    // or stays empty.
    one << '[' << name.substr(0, name.find('\n')) << ' ' << (f.empty() ? "?" : f[0]) << ' '
        << read_file(task + "/wchan").value_or("") << " syscall " << call.substr(0, call.find(' '))
        << ']';
    out += one.str();
  }
  return out.empty() ? "no threads (ended, not yet waited for)" : out;
}

bool asleep(pid_t pid) {
  std::vector<std::string> tasks = task_dirs(pid);
  for (const std::string& task : tasks) {
    std::vector<std::string> f = stat_fields(task + "/stat");
    // Only the interruptible sleep "S" counts; one thread that is running or in a disk wait makes
    // the answer false. The threads are read one after another, not at one instant.
    if (f.empty() || f[0] != "S") return false;
  }
  // A process without readable tasks is gone, not asleep.
  return !tasks.empty();
}

bool stopped(pid_t pid) {
  std::vector<std::string> f = stat_fields(proc(pid) + "/stat");
  // "T" is a stop by a signal; a stop under a tracer shows as "t" and does not count.
  return !f.empty() && f[0] == "T";
}

long long bytes_read(pid_t pid) {
  // rchar counts what read calls returned, from terminals and pipes as well as from disk. An
  // unreadable file gives 0.
  return std::max(0LL, status_field(proc(pid) + "/io", "rchar"));
}

std::vector<std::pair<std::string, double>> thread_times(pid_t pid) {
  std::vector<std::pair<std::string, double>> out;
  for (const std::string& task : task_dirs(pid)) {
    std::optional<std::string> sched = read_file(task + "/schedstat");
    if (!sched) continue;
    std::string name = read_file(task + "/comm").value_or("?");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    std::string tid = std::filesystem::path(task).filename().string();
    // The thread number keeps threads of the same name apart. schedstat begins with nanoseconds on
    // a processor, so 1500000000 becomes 1.5 seconds.
    out.emplace_back(name + "." + tid, std::atof(sched->c_str()) / 1e9);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::pair<long, long> resident_kib(pid_t pid) {
  std::string status = proc(pid) + "/status";
  // The resident size now and its peak so far; either is -1 when it cannot be read.
  return {static_cast<long>(status_field(status, "VmRSS")),
          static_cast<long>(status_field(status, "VmHWM"))};
}

bool has_open(pid_t pid, const std::vector<std::string>& paths) {
  std::vector<std::string> open;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(proc(pid) + "/fd", ec)) {
    std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    // A descriptor closed since the listing is skipped.
    if (!ec) open.push_back(target);
  }
  // Paths are compared as text with the targets of the descriptor links, so a path that is itself
  // a symbolic link does not match. An empty list of paths gives true.
  return std::all_of(paths.begin(), paths.end(), [&](const std::string& p) {
    return std::find(open.begin(), open.end(), p) != open.end();
  });
}

}  // namespace testkit
