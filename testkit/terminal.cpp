/*
 * Starts programs on pseudo-terminals and turns what they print into a screen and a raw log that
 * tests can query. The program constructor forks the child onto the slave side; a reader thread
 * then moves bytes from the master into both stores under one recursive lock and wakes the
 * waiters. The waits test their predicates under that same lock, so a predicate sees screen and
 * log in step and may call the readers. Once a child has been reaped its result is kept and its
 * pid is no longer signalled. run_piped shares the launch code, exec_image before the fork and
 * exec_child after it, but reads pipes instead of a terminal.
 */
#include "testkit/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>
#include <vterm.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace e2e {
namespace {

using steady = std::chrono::steady_clock;

// Adds the flag to those already set. It keeps terminal ends out of programs started later: an
// inherited slave, for one, would hold back the end of output that pump waits for.
void set_cloexec(int fd) {
  fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
}
void set_nonblock(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Writes all of bytes to a non-blocking descriptor, waiting for room up to the deadline.
bool write_all(int fd, std::string_view bytes, steady::time_point deadline) {
  // A write may take only part: of 10 bytes with 4 taken, the loop goes on with the last 6. The
  // deadline is looked at only after a write that took nothing, and empty input succeeds at once.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (steady::now() >= deadline) return false;
    // Waiting in slices of 100 ms brings the loop back to the deadline check even when the
    // descriptor never gets room.
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 100);
  }
  return true;
}

// Exit status 3 gives exited and status 3; an end by SIGKILL gives signalled and signal 9. At most
// one of the two flags is set, and the other fields keep their defaults.
exit_result decode(int wstatus) {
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

// The wrapper's words, its command found on PATH as execve will not.
std::vector<std::string> wrapper_words() {
  std::vector<std::string> words;
  const char* wrapper = std::getenv("TWINTAP_E2E_WRAPPER");
  if (wrapper == nullptr) return words;
  std::istringstream in(wrapper);
  for (std::string w; in >> w;) words.push_back(w);
  // A word with a slash is already a path and stays as it is. No words at all means no wrapper,
  // and the program is then started directly.
  if (words.empty() || words[0].find('/') != std::string::npos) return words;
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty entry in PATH means the current directory. If no directory has the command, the
    // bare word stays and execve looks for it relative to the child's directory.
    std::string candidate = (dir.empty() ? "." : dir) + "/" + words[0];
    if (::access(candidate.c_str(), X_OK) == 0) {
      words[0] = candidate;
      break;
    }
  }
  return words;
}

// A valgrind log without its leak records. A program that a signal ended had no orderly
// end: whatever its other threads held when it died is no leak.
std::string without_leak_records(const std::string& log) {
  std::string kept, record;
  auto ends_record = [](const std::string& line) {
    // The search starts at index 2 to skip the opening "==". In "==4711== " the closing pair is at
    // 6 and only a blank follows from 8 on, so the line ends a record; with text after it, the
    // line belongs to the record being gathered.
    size_t close = line.find("==", 2);
    return line.starts_with("==") && close != std::string::npos &&
           line.find_first_not_of(' ', close + 2) == std::string::npos;
  };
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    record += line + "\n";
    if (!ends_record(line)) continue;
    if (record.find(" lost in loss record ") == std::string::npos) kept += record;
    record.clear();
  }
  // The log may stop without a separator line, so what has been gathered since the last one is
  // judged here by the same rule.
  if (record.find(" lost in loss record ") == std::string::npos) kept += record;
  return kept;
}

// The wrapper's report on one program: it must have found nothing.
void check_wrapper_log(pid_t pid, const exit_result& end) {
  const char* pattern = std::getenv("TWINTAP_E2E_WRAPPER_LOG");
  if (pattern == nullptr || *pattern == 0) return;
  std::string path = pattern;
  // Each %p is replaced in turn. The digits put in its place cannot form a new %p, so the loop
  // ends.
  for (size_t at; (at = path.find("%p")) != std::string::npos;)
    path.replace(at, 2, std::to_string(pid));
  std::optional<std::string> log = read_file(path);
  if (!log) return;
  if (end.signalled) log = without_leak_records(*log);
  // A log with content is left on disk for reading after the failure; an empty one is removed.
  if (!log->empty()) {
    ADD_FAILURE() << "the wrapper reported on " << path << ":\n" << *log;
    return;
  }
  ::unlink(path.c_str());
}

// argv and envp built before the fork: the child of a threaded process may only make
// async-signal-safe calls until it execs.
struct exec_image {
  // The two pointer arrays point into the strings held here, so the strings must stay unchanged
  // and the object alive until execve. It is passed by reference for that reason: the pointers in
  // a copy would still lead to the first object's strings.
  std::vector<std::string> argv_strings;
  std::vector<std::string> env_strings;
  std::vector<char*> argv;
  std::vector<char*> envp;

  exec_image(const std::string& path, const launch& how) {
    argv_strings = wrapper_words();
    argv_strings.push_back(path);
    argv_strings.insert(argv_strings.end(), how.args.begin(), how.args.end());
    env_strings = child_environment(how);
    // Pointers are taken only once the list is complete, because a later push_back could move the
    // strings. The first word, the wrapper if there is one and else the program's path, is also
    // the file that execve runs.
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
  }
};

// In the child: a clean signal state and no descriptor of the test but 0, 1 and 2.
[[noreturn]] void exec_child(const exec_image& image, const launch& how) {
  // Ignored signals and the blocked mask survive an exec, so both are reset here; otherwise the
  // program would inherit whatever the test runner had set. The calls for SIGKILL and SIGSTOP
  // fail, which does no harm.
  for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // This has to come before the close_range below, which closes every descriptor from 3 up,
  // stdout_fd normally among them. The streams named in closed go last, so they stay closed even
  // if standard output was just redirected.
  if (how.stdout_fd >= 0) ::dup2(how.stdout_fd, STDOUT_FILENO);
  ::close_range(3, ~0U, 0);
  for (int fd : how.closed) ::close(fd);
  for (auto [resource, value] : how.limits) {
    // Soft and hard limit are set alike, so an ordinary program cannot raise them again. The child
    // reports its own failures by exit status: 123 for a limit, 124 for run_piped's streams, 125
    // for the terminal, 126 for the directory, 127 for the exec.
    rlimit limit{value, value};
    if (::setrlimit(resource, &limit) != 0) _exit(123);
  }
  if (!how.cwd.empty() && ::chdir(how.cwd.c_str()) != 0) _exit(126);
  ::execve(image.argv[0], image.argv.data(), image.envp.data());
  _exit(127);
}

const char* default_com(int n) {
  return n == 1 ? "/nonexistent/twintap-test-com1" : "/nonexistent/twintap-test-com2";
}

// The '=' must follow the name directly, so that LANG does not match "LANGUAGE=en".
bool has_name(const std::string& entry, std::string_view name) {
  return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
         entry[name.size()] == '=';
}

// A line of /proc/<pid>/task/<tid>/status such as "voluntary_ctxt_switches:\t12".
long long status_field(const std::string& path, std::string_view name) {
  // A missing file or name gives 0, so a thread that has just ended adds nothing to a sum. atoll
  // skips the blanks after the colon and stops at the unit: "VmHWM:\t  5120 kB" gives 5120.
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':')
      return std::atoll(line.c_str() + name.size() + 1);
  return 0;
}

// The fields of a /proc stat line after the command name, which may hold blanks and
// parentheses: the first is the state.
std::vector<std::string> stat_fields(const std::string& path) {
  std::vector<std::string> fields;
  std::optional<std::string> text = read_file(path);
  if (!text) return fields;
  // The last ')' is the end of the name even when the name holds one: "42 (a) b) S 1 42" gives S,
  // 1, 42. Field n of the stat line, counted from 1, is therefore at index n - 3.
  size_t end = text->rfind(')');
  if (end == std::string::npos) return fields;
  std::istringstream in(text->substr(end + 1));
  for (std::string f; in >> f;) fields.push_back(f);
  return fields;
}

std::vector<std::string> task_dirs(pid_t pid) {
  std::vector<std::string> dirs;
  // With the error code, a process that is already gone gives an empty list instead of an
  // exception.
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
    dirs.push_back(entry.path().string());
  return dirs;
}

}  // namespace

std::chrono::milliseconds scaled(std::chrono::milliseconds timeout) {
  // The variable is read once, at the first call. Unset, zero, negative or unreadable values count
  // as 1; with 20, a timeout of 60 s becomes 1200 s. Callers hand over unscaled times, since
  // scaling twice would apply the factor twice.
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
  if (r.timed_out) return out << "still running at the deadline";
  if (r.exited) return out << "exit status " << r.status;
  if (r.signalled)
    return out << "killed by signal " << r.signal << " (" << strsignal(r.signal) << ")";
  return out << "no result";
}

testing::AssertionResult exited_with(const exit_result& r, int status) {
  if (r.exited && r.status == status) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "expected exit status " << status << ", got " << r;
}

testing::AssertionResult killed_by(const exit_result& r, int sig) {
  if (r.signalled && r.signal == sig) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "expected the end by signal " << sig << ", got " << r;
}

std::ostream& operator<<(std::ostream& out, const colour& c) {
  switch (c.type) {
    case colour::kind::standard:
      return out << "default";
    case colour::kind::indexed:
      return out << "index " << c.index;
    case colour::kind::rgb:
      return out << "rgb(" << int(c.red) << "," << int(c.green) << "," << int(c.blue) << ")";
  }
  return out;
}

testing::AssertionResult same_modes(const termios& before, const termios& after) {
  std::ostringstream diff;
  // Only what differs is written, so an empty text means equal modes. The four flag words and the
  // control characters are compared; the line speeds are not.
  auto flag = [&](const char* name, tcflag_t a, tcflag_t b) {
    if (a != b) diff << " " << name << " 0x" << std::hex << a << " -> 0x" << b << std::dec;
  };
  flag("c_iflag", before.c_iflag, after.c_iflag);
  flag("c_oflag", before.c_oflag, after.c_oflag);
  flag("c_lflag", before.c_lflag, after.c_lflag);
  flag("c_cflag", before.c_cflag, after.c_cflag);
  for (int i = 0; i < NCCS; ++i)
    if (before.c_cc[i] != after.c_cc[i])
      diff << " c_cc[" << i << "] " << int(before.c_cc[i]) << " -> " << int(after.c_cc[i]);
  if (diff.str().empty()) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "terminal modes changed:" << diff.str();
}

std::vector<std::string> child_environment(const launch& how) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool dropped = false;
    for (std::string_view name :
         {"TERM", "LC_ALL", "LANG", "LANGUAGE", "COLUMNS", "LINES", "TWINTAP_COM1", "TWINTAP_COM2"})
      dropped |= has_name(entry, name);
    if (!dropped) env.push_back(std::move(entry));
  }
  env.push_back("TERM=xterm-256color");
  env.push_back("LC_ALL=C.UTF-8");
  env.push_back("TWINTAP_COM1=" + (how.com1.empty() ? std::string(default_com(1)) : how.com1));
  env.push_back("TWINTAP_COM2=" + (how.com2.empty() ? std::string(default_com(2)) : how.com2));
  for (const auto& extra : how.env) {
    // Without an '=' the name is the whole entry, so the variable is erased and nothing is added.
    // "TERM=" is longer than its name and sets an empty value. Erasing first leaves a single entry
    // for the name, and the last extra for a name wins.
    std::string name = extra.substr(0, extra.find('='));
    std::erase_if(env, [&](const std::string& e) { return has_name(e, name); });
    if (name.size() < extra.size()) env.push_back(extra);
  }
  return env;
}

// --- pty_line ---

pty_line::pty_line() {
  if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "openpty: " << std::strerror(errno);
    return;
  }
  set_cloexec(master_);
  set_cloexec(slave_);
  set_nonblock(master_);
  // In raw mode the line discipline neither echoes the test's bytes back, nor translates carriage
  // returns, nor holds input until a line is complete. Binary traffic passes unchanged, and
  // pending can count each byte as it arrives.
  termios raw{};
  tcgetattr(slave_, &raw);
  cfmakeraw(&raw);
  tcsetattr(slave_, TCSANOW, &raw);
  path_ = ttyname(slave_);
}

pty_line::~pty_line() {
  unplug();
  if (slave_ >= 0) ::close(slave_);
}

testing::AssertionResult pty_line::write(std::string_view bytes,
                                         std::chrono::milliseconds timeout) {
  if (master_ < 0) return testing::AssertionFailure() << "line " << path_ << " is unplugged";
  if (write_all(master_, bytes, steady::now() + scaled(timeout)))
    return testing::AssertionSuccess();
  return testing::AssertionFailure() << "line " << path_ << " did not take " << bytes.size()
                                     << " bytes: " << std::strerror(errno);
}

int pty_line::pending() const {
  // Stays -1 when the slave is not open or the query fails, which keeps that apart from an empty
  // line's 0.
  int n = -1;
  if (slave_ >= 0) ioctl(slave_, FIONREAD, &n);
  return n;
}

bool pty_line::programmed() const {
  // Terminal modes belong to the device, not to a descriptor, so what the program sets through its
  // own open of the path shows up on the slave held here.
  termios t{};
  return slave_ >= 0 && tcgetattr(slave_, &t) == 0 && (t.c_cflag & CLOCAL);
}

void pty_line::unplug() {
  if (master_ >= 0) ::close(master_);
  // The -1 makes a second unplug, or the one in the destructor, do nothing, and makes write refuse
  // at once.
  master_ = -1;
}

// --- program ---

struct vterm_callbacks {
  // libvterm calls this from within vterm_input_write, which feed runs with lock_ held, so the
  // flags are set without locking here.
  static int settermprop(VTermProp prop, VTermValue* val, void* user) {
    auto* p = static_cast<program*>(user);
    if (prop == VTERM_PROP_ALTSCREEN) p->alt_screen_ = val->boolean;
    if (prop == VTERM_PROP_CURSORVISIBLE) p->cursor_visible_ = val->boolean;
    return 1;
  }
  // libvterm's answers to the program's queries go back as a terminal's would.
  static void output(const char* s, size_t len, void* user) {
    // This too runs on the reader thread under lock_. The 5 s limit bounds how long a program that
    // reads no input can hold up the reader and everyone waiting for the lock; an answer not taken
    // by then is dropped.
    auto* p = static_cast<program*>(user);
    write_all(p->master_, std::string_view(s, len), steady::now() + scaled(5s));
  }
  // The entries go by position: the fourth is the one for terminal properties.
  static constexpr VTermScreenCallbacks screen = {nullptr, nullptr, nullptr, settermprop,
                                                  nullptr, nullptr, nullptr, nullptr};
};

program::program(const std::string& path, launch how) {
  winsize ws{};
  ws.ws_row = static_cast<unsigned short>(how.rows);
  ws.ws_col = static_cast<unsigned short>(how.columns);
  // The parent closes its copy right after the fork. While any slave descriptor is open, reading
  // the master does not report the end of output, and drained_ would never be set.
  int slave = -1;
  if (::openpty(&master_, &slave, nullptr, nullptr, &ws) != 0) {
    ADD_FAILURE() << "openpty: " << std::strerror(errno);
    return;
  }
  set_cloexec(master_);
  set_cloexec(slave);
  // Read before the fork, so that these are the modes the program finds and not any it has already
  // changed.
  tcgetattr(master_, &before_);

  // The alternate screen has to be enabled for libvterm to keep a separate one, and the callbacks
  // are in place before the reset so that they hear of the properties it sets.
  vt_ = vterm_new(how.rows, how.columns);
  vterm_set_utf8(vt_, 1);
  vterm_output_set_callback(vt_, vterm_callbacks::output, this);
  screen_ = vterm_obtain_screen(vt_);
  vterm_screen_enable_altscreen(screen_, 1);
  vterm_screen_set_callbacks(screen_, &vterm_callbacks::screen, this);
  vterm_screen_reset(screen_, 1);

  exec_image image(path, how);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(master_);
    // login_tty starts a new session, makes the slave its controlling terminal and puts it on 0, 1
    // and 2. Ctrl-C typed at the master thus reaches this program and not the test.
    if (::login_tty(slave) != 0) _exit(125);
    exec_child(image, how);
  }
  ::close(slave);
  if (pid_ < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return;
  }
  // The reader starts last, since pump uses the master, the VTerm and the lock at once. After a
  // failed openpty or fork there is no thread, which the destructor allows for by asking joinable.
  set_nonblock(master_);
  reader_ = std::thread([this] { pump(); });
}

program::~program() {
  // The order matters: the child is ended and reaped first, then the reader is joined, and only
  // then are the VTerm and the master released, because the reader uses both until it returns.
  if (pid_ > 0 && !result_) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
  stop_ = true;
  if (reader_.joinable()) reader_.join();
  if (vt_) vterm_free(vt_);
  if (master_ >= 0) ::close(master_);
}

void program::pump() {
  char buf[65536];
  while (!stop_) {
    pollfd p{master_, POLLIN, 0};
    // The 100 ms limit lets the loop notice stop_ while the program is silent; hang_up and the
    // destructor wait about that long at most for an idle reader.
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n > 0) {
      feed(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // EIO: every descriptor of the slave side is closed.
    std::lock_guard g(lock_);
    // Set under lock_, so a waiter cannot check the flag, miss the change and then sleep through
    // the notification.
    drained_ = true;
    changed_.notify_all();
    return;
  }
}

void program::feed(const char* bytes, size_t n) {
  // Log and screen grow in one locked step. A read may end in the middle of an escape sequence or
  // a UTF-8 character; libvterm keeps its parser state and goes on with the next piece.
  std::lock_guard g(lock_);
  raw_.append(bytes, n);
  vterm_input_write(vt_, bytes, n);
  changed_.notify_all();
}

bool program::reap(bool block) {
  // A child can be waited for only once, so the first result is kept and returned from then on;
  // the wrapper's log is likewise checked once. After that the kernel may give the pid to another
  // process, which is why signals are sent only while result_ is empty.
  if (result_) return true;
  int wstatus = 0;
  pid_t r = ::waitpid(pid_, &wstatus, block ? 0 : WNOHANG);
  if (r != pid_) return false;
  result_ = decode(wstatus);
  check_wrapper_log(pid_, *result_);
  return true;
}

bool program::running() {
  std::lock_guard g(lock_);
  return !reap(false);
}

void program::send(std::string_view bytes) {
  // Done without lock_, so that the reader can go on draining output while the keys wait for room.
  // A program stuck writing to a full terminal could otherwise never get round to reading them.
  if (!write_all(master_, bytes, steady::now() + scaled(default_timeout)))
    ADD_FAILURE() << "the terminal did not take the keys: " << std::strerror(errno);
}

void program::signal(int sig) {
  std::lock_guard g(lock_);
  if (!result_) ::kill(pid_, sig);
}

void program::resize(int rows, int columns) {
  std::lock_guard g(lock_);
  // The VTerm changes first and the lock is held throughout, so the redraw that the program sends
  // in answer meets a screen of the new size. claim_size takes the lock again, which the recursive
  // mutex permits.
  vterm_set_size(vt_, rows, columns);
  claim_size(rows, columns);
}

void program::claim_size(int rows, int columns) {
  std::lock_guard g(lock_);
  winsize ws{};
  ws.ws_row = static_cast<unsigned short>(rows);
  ws.ws_col = static_cast<unsigned short>(columns);
  ioctl(master_, TIOCSWINSZ, &ws);
  // The kernel signals by itself only when the size really changes; this also reaches the program
  // when the same size is claimed again.
  if (!result_) ::kill(pid_, SIGWINCH);
}

testing::AssertionResult program::wait_for(const std::function<bool()>& pred,
                                           std::chrono::milliseconds timeout,
                                           std::string_view what) {
  // The caller must not hold lock_ already, and pred must not wait itself: the condition variable
  // releases one level of the recursive mutex, and the reader could not get in.
  std::unique_lock g(lock_);
  auto deadline = steady::now() + scaled(timeout);
  for (;;) {
    if (pred()) return testing::AssertionSuccess();
    // No further output can come and pred has just failed on the last of it, so the wait is lost.
    // The remaining time goes to learning how the program ended, for the message.
    if (drained_) {
      while (!reap(false) && steady::now() < deadline) changed_.wait_for(g, 10ms);
      exit_result end = result_.value_or(exit_result{.timed_out = true});
      return testing::AssertionFailure()
             << "the program closed its terminal (" << end << ") without " << what << "; screen:\n"
             << screen_dump();
    }
    // Only output or its end wakes this wait, so it suits predicates on the screen or the log.
    // State elsewhere needs wait_until, which looks every 10 ms. After a timeout pred gets one
    // last look.
    if (changed_.wait_until(g, deadline) == std::cv_status::timeout) {
      if (pred()) return testing::AssertionSuccess();
      return testing::AssertionFailure() << "waited in vain for " << what << " for "
                                         << scaled(timeout).count() << " ms; screen:\n"
                                         << screen_dump();
    }
  }
}

testing::AssertionResult program::wait_until(const std::function<bool()>& pred,
                                             std::chrono::milliseconds timeout,
                                             std::string_view what) {
  std::unique_lock g(lock_);
  auto deadline = steady::now() + scaled(timeout);
  for (;;) {
    if (pred()) return testing::AssertionSuccess();
    bool ended = drained_ && reap(false);
    if (ended || steady::now() >= deadline) {
      // The program may have reached the state between the first look and its end, by writing a
      // file just before it exits, say. A second look after the end is known catches that.
      if (pred()) return testing::AssertionSuccess();
      auto failure = testing::AssertionFailure() << "waited in vain for " << what;
      if (ended) failure << "; the program ended (" << *result_ << ")";
      return failure << "; screen:\n" << screen_dump();
    }
    changed_.wait_for(g, 10ms);
  }
}

testing::AssertionResult program::wait_screen_contains(std::string_view text,
                                                       std::chrono::milliseconds timeout) {
  return wait_for([&] { return screen_contains(text); }, timeout,
                  "screen showing \"" + std::string(text) + "\"");
}

testing::AssertionResult program::wait_output_beyond(size_t offset,
                                                     std::chrono::milliseconds timeout) {
  return wait_for([&] { return raw_.size() > offset; }, timeout, "further output");
}

int program::rows() const {
  std::lock_guard g(lock_);
  int r = 0, c = 0;
  vterm_get_size(vt_, &r, &c);
  return r;
}

int program::columns() const {
  std::lock_guard g(lock_);
  int r = 0, c = 0;
  vterm_get_size(vt_, &r, &c);
  return c;
}

std::string program::row_run(int row) const {
  std::string text;
  int cols = columns();
  for (int c = 0; c < cols; ++c) {
    VTermScreenCell cell{};
    vterm_screen_get_cell(screen_, VTermPos{row, c}, &cell);
    if (cell.width == 0) continue;  // the right half of a wide character
    // A cell never written counts as a blank, so later text keeps its place in the row.
    if (cell.chars[0] == 0) {
      text += ' ';
      continue;
    }
    // A cell can hold a base character followed by combining ones; all of them are added, in
    // order.
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i]; ++i) text += utf8(cell.chars[i]);
  }
  return text;
}

std::string program::row_text(int row) const {
  std::lock_guard g(lock_);
  std::string text = row_run(row);
  // For a row of blanks the search gives npos, and npos + 1 wraps to 0, so the whole text is
  // erased.
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

std::string program::screen_run() const {
  std::lock_guard g(lock_);
  std::string text;
  // Rows are joined without a line break so that wrapped text can be found: "abcd" written from
  // column 78 of an 80-column screen leaves "ab" at the end of one row and "cd" at the start of
  // the next, and still matches.
  for (int r = 0, n = rows(); r < n; ++r) text += row_run(r);
  return text;
}

bool program::screen_contains(std::string_view text) const {
  return screen_run().find(text) != std::string::npos;
}

std::string program::screen_dump() const {
  // One lock around the whole dump makes rows, cursor and byte count belong to the same moment;
  // the calls inside lock again.
  std::lock_guard g(lock_);
  std::ostringstream out;
  for (int r = 0, n = rows(); r < n; ++r) {
    char num[16];
    std::snprintf(num, sizeof num, "%2d|", r);
    out << num << row_text(r) << "\n";
  }
  position at = cursor();
  out << "cursor " << at.row << "," << at.column << (cursor_visible_ ? " shown" : " hidden")
      << (alt_screen_ ? ", alternate screen" : ", normal screen") << ", " << raw_.size()
      << " bytes of output";
  return out.str();
}

cell_info program::cell(int row, int column) const {
  std::lock_guard g(lock_);
  VTermScreenCell c{};
  vterm_screen_get_cell(screen_, VTermPos{row, column}, &c);
  auto convert = [](const VTermColor& v, bool is_default) {
    colour out;
    // The default is tested first because a default colour in libvterm also carries a concrete
    // value, which would otherwise be reported as a chosen one.
    if (is_default) return out;
    if (VTERM_COLOR_IS_INDEXED(&v)) {
      out.type = colour::kind::indexed;
      out.index = v.indexed.idx;
    } else {
      out.type = colour::kind::rgb;
      out.red = v.rgb.red;
      out.green = v.rgb.green;
      out.blue = v.rgb.blue;
    }
    return out;
  };
  cell_info info;
  info.codepoint = c.chars[0];
  info.width = c.width;
  info.fg = convert(c.fg, VTERM_COLOR_IS_DEFAULT_FG(&c.fg));
  info.bg = convert(c.bg, VTERM_COLOR_IS_DEFAULT_BG(&c.bg));
  // Reverse video swaps what the eye sees.
  info.reverse = c.attrs.reverse;
  if (c.attrs.reverse) std::swap(info.fg, info.bg);
  return info;
}

position program::cursor() const {
  std::lock_guard g(lock_);
  VTermPos pos{};
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
  return {pos.row, pos.col};
}

bool program::alt_screen() const {
  std::lock_guard g(lock_);
  return alt_screen_;
}

bool program::cursor_visible() const {
  std::lock_guard g(lock_);
  return cursor_visible_;
}

std::string program::raw_output() const {
  std::lock_guard g(lock_);
  return raw_;
}

size_t program::raw_size() const {
  std::lock_guard g(lock_);
  return raw_.size();
}

exit_result program::wait_exit(std::chrono::milliseconds timeout) {
  std::unique_lock g(lock_);
  auto deadline = steady::now() + scaled(timeout);
  for (;;) {
    // Both are needed: the exit may be seen before the last output is in the screen, and a
    // descendant that still holds the slave delays the end of output beyond it. At the deadline
    // nothing is killed; the program runs on until the destructor.
    if (reap(false) && drained_) return *result_;
    if (steady::now() >= deadline) break;
    // Woken early by the last output; the exit itself is looked for every few ms.
    changed_.wait_for(g, 10ms);
  }
  exit_result r;
  r.timed_out = true;
  return r;
}

termios program::termios_now() const {
  termios t{};
  tcgetattr(master_, &t);
  return t;
}

void program::hang_up() {
  // The reader is joined before the lock is taken, since it needs the lock to finish, and before
  // the close, since it must not poll a descriptor number that may by then belong to something
  // else. Setting drained_ afterwards lets wait_exit succeed without a reader.
  stop_ = true;
  if (reader_.joinable()) reader_.join();
  std::lock_guard g(lock_);
  if (master_ >= 0) ::close(master_);
  master_ = -1;
  drained_ = true;
  changed_.notify_all();
}

process_usage program::usage() const {
  process_usage u;
  for (const std::string& task : task_dirs(pid_))
    u.wakeups += status_field(task + "/status", "voluntary_ctxt_switches") +
                 status_field(task + "/status", "nonvoluntary_ctxt_switches");
  // utime and stime of the whole process, threads gone included.
  std::vector<std::string> f = stat_fields("/proc/" + std::to_string(pid_) + "/stat");
  // Fields 14 and 15 of the stat line, utime and stime, at indexes 11 and 12. The wake-ups above
  // come from the threads alive now, so that sum loses a thread's share when it ends.
  if (f.size() > 12) u.ticks = std::atoll(f[11].c_str()) + std::atoll(f[12].c_str());
  return u;
}

bool program::asleep() const {
  std::vector<std::string> tasks = task_dirs(pid_);
  for (const std::string& task : tasks) {
    std::vector<std::string> f = stat_fields(task + "/stat");
    // A running thread, one in uninterruptible sleep or one that vanished since the listing all
    // make the answer false; so does a process with no threads to list.
    if (f.empty() || f[0] != "S") return false;
  }
  return !tasks.empty();
}

bool program::stopped() const {
  std::vector<std::string> f = stat_fields("/proc/" + std::to_string(pid_) + "/stat");
  return !f.empty() && f[0] == "T";
}

long long program::peak_resident_kib() const {
  return status_field("/proc/" + std::to_string(pid_) + "/status", "VmHWM");
}

long long program::bytes_read() const {
  return status_field("/proc/" + std::to_string(pid_) + "/io", "rchar");
}

// --- without a terminal ---

piped_result run_piped(const std::string& path, const launch& how, const std::string& stdin_path,
                       std::chrono::milliseconds timeout) {
  piped_result result;
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return result;
  }
  exec_image image(path, how);
  pid_t pid = ::fork();
  if (pid == 0) {
    // No controlling terminal: the program must not find one.
    ::setsid();
    int in = ::open(stdin_path.c_str(), O_RDONLY);
    if (in < 0) _exit(124);
    ::dup2(in, 0);
    // The file is opened without creating or truncating it, so it must exist. A stdout_fd in how
    // is applied later, in exec_child, and takes precedence over both.
    int to = how.stdout_path.empty() ? out[1] : ::open(how.stdout_path.c_str(), O_WRONLY);
    if (to < 0) _exit(124);
    ::dup2(to, 1);
    ::dup2(err[1], 2);
    exec_child(image, how);
  }
  ::close(out[1]);
  ::close(err[1]);
  // The parent has closed its write ends by now; if it kept them, the pipes would never report
  // their end.
  auto deadline = steady::now() + scaled(timeout);
  pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sink[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0 && steady::now() < deadline) {
    // Both pipes are served in one loop, so a program that fills one while the other is quiet does
    // not block. A finished pipe has its descriptor set to -1, which poll ignores.
    if (::poll(p, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n > 0) {
        sink[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(p[i].fd);
        p[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& q : p)
    if (q.fd >= 0) ::close(q.fd);
  int wstatus = 0;
  // A pipe still open here means that the deadline passed. The output gathered so far is returned,
  // and the wrapper's log is not checked for a program killed this way.
  if (open > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &wstatus, 0);
    result.exit.timed_out = true;
    return result;
  }
  ::waitpid(pid, &wstatus, 0);
  result.exit = decode(wstatus);
  check_wrapper_log(pid, result.exit);
  return result;
}

// --- files ---

scratch_dir::scratch_dir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/twintap-e2e-XXXXXX";
  // mkdtemp replaces the six X in place, so path_ can only be taken afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
  path_ = pattern;
}

scratch_dir::~scratch_dir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string scratch_dir::file(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream all;
  all << in.rdbuf();
  // Only the input stream is asked. Copying an empty file sets the fail bit on the output stream,
  // and such a file must give an empty string, not nothing. Reading to the end also suits /proc
  // files, whose reported size is 0.
  if (in.bad()) return std::nullopt;
  return all.str();
}

void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

// The first byte tells the length and each later one carries six bits. U+20AC takes the three-byte
// branch: 0xE0 | 2, 0x80 | 2, 0x80 | 0x2C, that is E2 82 AC. The value is not checked, so cp must
// be a valid code point.
std::string utf8(char32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

}  // namespace e2e
