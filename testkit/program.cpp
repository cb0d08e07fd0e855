/*
 * Runs a program on a fresh pseudo-terminal and lets a test type at it, wait on its screen and
 * collect its end. The constructor forks the program and then starts a reader thread, which moves
 * output from the terminal's master side into raw_ and screen_ under lock_ and signals changed_.
 * The waits sleep on changed_ and test their condition again after each wake-up. The end comes in
 * two independent halves: drained_ says that no more output will be read, result_ that the process
 * has been reaped.
 */
#include "testkit/program.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <cerrno>
#include <cstring>
#include <sstream>

namespace testkit {
namespace {
using steady = std::chrono::steady_clock;
}  // namespace

check same_modes(const termios& before, const termios& after) {
  std::ostringstream diff;
  auto flag = [&](const char* name, tcflag_t a, tcflag_t b) {
    if (a != b) diff << " " << name << " 0x" << std::hex << a << " -> 0x" << b << std::dec;
  };
  flag("c_iflag", before.c_iflag, after.c_iflag);
  flag("c_oflag", before.c_oflag, after.c_oflag);
  flag("c_lflag", before.c_lflag, after.c_lflag);
  flag("c_cflag", before.c_cflag, after.c_cflag);
  // The casts make control characters print as numbers: a changed entry 6 reads "c_cc[6] 1 -> 0".
  for (int i = 0; i < NCCS; ++i)
    if (before.c_cc[i] != after.c_cc[i])
      diff << " c_cc[" << i << "] " << int(before.c_cc[i]) << " -> " << int(after.c_cc[i]);
  if (diff.str().empty()) return check::pass();
  return check::fail() << "terminal modes changed:" << diff.str();
}

program::program(const std::string& path, launch how) {
  winsize ws{};
  ws.ws_row = static_cast<unsigned short>(how.rows);
  ws.ws_col = static_cast<unsigned short>(how.columns);
  int slave = -1;
  if (::openpty(&master_, &slave, nullptr, nullptr, &ws) != 0) {
    report_failure(std::string("openpty: ") + std::strerror(errno));
    return;
  }
  // Close-on-exec keeps both ends out of other programs the tests start; a stray copy of the slave
  // would hold off the EIO that pump waits for. The program keeps its terminal through the
  // duplicates login_tty makes.
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  // Taken before the fork, so the program cannot have changed the modes yet.
  tcgetattr(master_, &before_);

  // The emulator's answers to the program's queries go back as a terminal's would.
  screen_ = std::make_unique<vterm_screen>(how.rows, how.columns, [this](std::string_view reply) {
    write_all(master_, reply, steady::now() + scaled(5s));
  });

  exec_image image(path, how);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(master_);
    // Makes a new session with the slave as controlling terminal and as descriptors 0, 1 and 2,
    // which exec_child expects in place. _exit leaves the parent's exit handlers and stdio buffers
    // alone.
    if (::login_tty(slave) != 0) _exit(125);
    exec_child(image, how);
  }
  ::close(slave);
  if (pid_ < 0) {
    report_failure(std::string("fork: ") + std::strerror(errno));
    return;
  }
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  // Started last, because the thread uses master_ and screen_ at once.
  reader_ = std::thread([this] { pump(); });
}

// Output is resumed first, since paused_ is itself an open slave descriptor. The reader is joined
// before master_ is closed, so it never polls a closed or reused descriptor.
program::~program() {
  resume_output();
  if (pid_ > 0 && !result_) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
  stop_ = true;
  if (reader_.joinable()) reader_.join();
  if (master_ >= 0) ::close(master_);
}

void program::pump() {
  char buf[65536];
  while (!stop_) {
    pollfd p{master_, POLLIN, 0};
    // The 100 ms limit bounds how long a set stop_ goes unnoticed on a silent terminal. Neither
    // poll nor read holds lock_, so callers can look at the screen meanwhile.
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n > 0) {
      feed(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // EIO: every descriptor of the slave side is closed.
    std::lock_guard g(lock_);
    drained_ = true;
    changed_.notify_all();
    return;
  }
}

void program::feed(const char* bytes, size_t n) {
  std::lock_guard g(lock_);
  raw_.append(bytes, n);
  screen_->feed(bytes, n);
  changed_.notify_all();
}

// A child can be reaped just once, so the status is kept in result_ and later calls answer from
// it; the wrapper's log is likewise checked once. Without block, a program still running gives
// false immediately.
bool program::reap(bool block) {
  if (result_) return true;
  int wstatus = 0;
  pid_t r = ::waitpid(pid_, &wstatus, block ? 0 : WNOHANG);
  if (r != pid_) return false;
  result_ = decode_wait_status(wstatus);
  check_wrapper_log(pid_, *result_);
  return true;
}

bool program::running() {
  std::lock_guard g(lock_);
  return !reap(false);
}

// Takes no lock_: the reader can go on draining output while this waits for the terminal to accept
// the keys.
void program::send(std::string_view bytes) {
  if (!write_all(master_, bytes, steady::now() + scaled(default_timeout)))
    report_failure(std::string("the terminal did not take the keys: ") + std::strerror(errno));
}

void program::signal(int sig) {
  std::lock_guard g(lock_);
  // Once reaped, the process id may belong to another process. Holding lock_ keeps the waits from
  // reaping between the test and the kill.
  if (!result_) ::kill(pid_, sig);
}

void program::resize(int rows, int columns) {
  std::lock_guard g(lock_);
  // The screen changes before the program hears of it, so a redraw prompted by the signal lands on
  // the new size. claim_size takes lock_ again, which needs the recursive mutex.
  screen_->resize(rows, columns);
  claim_size(rows, columns);
}

void program::claim_size(int rows, int columns) {
  std::lock_guard g(lock_);
  winsize ws{};
  ws.ws_row = static_cast<unsigned short>(rows);
  ws.ws_col = static_cast<unsigned short>(columns);
  ioctl(master_, TIOCSWINSZ, &ws);
  // The kernel signals the foreground group only when the size really changes; this reaches the
  // program in any case.
  if (!result_) ::kill(pid_, SIGWINCH);
}

// pred runs with lock_ held and may lock it again through the readers. It must not call another
// wait: sleeping releases one level of the recursive lock, and the reader thread would stay shut
// out.
check program::wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout,
                        std::string_view what) {
  std::unique_lock g(lock_);
  auto deadline = steady::now() + scaled(timeout);
  for (;;) {
    if (pred()) return check::pass();
    // Tested after pred, so the last output still counts. The terminal can close shortly before
    // the process can be reaped, hence the polling for its status until the deadline.
    if (drained_) {
      while (!reap(false) && steady::now() < deadline) changed_.wait_for(g, 10ms);
      exit_result end = result_.value_or(exit_result{.timed_out = true, .seen = {}});
      return check::fail() << "the program closed its terminal (" << end << ") without " << what
                           << "; screen:\n"
                           << screen_dump();
    }
    if (changed_.wait_until(g, deadline) == std::cv_status::timeout) {
      if (pred()) return check::pass();
      return check::fail() << "waited in vain for " << what << " for " << scaled(timeout).count()
                           << " ms; screen:\n"
                           << screen_dump();
    }
  }
}

// A change outside the terminal signals nothing, so pred is tried at least about every 10 ms.
// Closing the terminal does not end this wait; the program must have been reaped too.
check program::wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout,
                          std::string_view what) {
  std::unique_lock g(lock_);
  auto deadline = steady::now() + scaled(timeout);
  for (;;) {
    if (pred()) return check::pass();
    bool ended = drained_ && reap(false);
    if (ended || steady::now() >= deadline) {
      // The program may have brought the state about after the first test and then ended, so pred
      // gets a last look.
      if (pred()) return check::pass();
      auto failure = check::fail() << "waited in vain for " << what;
      if (ended) failure << "; the program ended (" << *result_ << ")";
      return failure << "; screen:\n" << screen_dump();
    }
    changed_.wait_for(g, 10ms);
  }
}

check program::wait_screen_contains(std::string_view text, std::chrono::milliseconds timeout) {
  return wait_for([&] { return screen_contains(text); }, timeout,
                  "screen showing \"" + std::string(text) + "\"");
}

// Take offset from raw_size() before the action: with 1200 bytes then, the 1201st satisfies the
// wait.
check program::wait_output_beyond(size_t offset, std::chrono::milliseconds timeout) {
  return wait_for([&] { return raw_.size() > offset; }, timeout, "further output");
}

int program::rows() const {
  std::lock_guard g(lock_);
  return screen_->rows();
}

int program::columns() const {
  std::lock_guard g(lock_);
  return screen_->columns();
}

std::string program::row_text(int row) const {
  std::lock_guard g(lock_);
  return screen_->row_text(row);
}

std::string program::screen_run() const {
  std::lock_guard g(lock_);
  return screen_->screen_run();
}

// Searches a copy that screen_run made under lock_, so the search itself needs no lock.
bool program::screen_contains(std::string_view text) const {
  return screen_run().find(text) != std::string::npos;
}

std::string program::screen_dump() const {
  std::lock_guard g(lock_);
  return screen_->dump() + ", " + std::to_string(raw_.size()) + " bytes of output";
}

cell_info program::cell(int row, int column) const {
  std::lock_guard g(lock_);
  return screen_->cell(row, column);
}

position program::cursor() const {
  std::lock_guard g(lock_);
  return screen_->cursor();
}

bool program::alt_screen() const {
  std::lock_guard g(lock_);
  return screen_->alt_screen();
}

bool program::cursor_visible() const {
  std::lock_guard g(lock_);
  return screen_->cursor_visible();
}

std::string program::raw_output() const {
  std::lock_guard g(lock_);
  return raw_;
}

size_t program::raw_size() const {
  std::lock_guard g(lock_);
  return raw_.size();
}

void program::shell_writes(std::string_view bytes) {
  std::lock_guard g(lock_);
  screen_->feed(bytes.data(), bytes.size());
}

exit_result program::wait_exit(std::chrono::milliseconds timeout) {
  std::unique_lock g(lock_);
  auto deadline = steady::now() + scaled(timeout);
  for (;;) {
    // reap comes first so that an exit is recorded even while the terminal is still open, for
    // instance in a background process the program left behind.
    if (reap(false) && drained_) return *result_;
    if (steady::now() >= deadline) break;
    // Woken early by the last output; the exit itself is looked for every few ms.
    changed_.wait_for(g, 10ms);
  }
  // A timeout neither kills the program nor fills result_, so the caller may wait again; the
  // destructor ends what still runs.
  exit_result r;
  r.timed_out = true;
  r.seen = result_ ? "ended, but its terminal is still open elsewhere" : threads_now(pid_);
  return r;
}

termios program::termios_now() const {
  termios t{};
  tcgetattr(master_, &t);
  return t;
}

void program::pause_output() {
  // A second pause reuses the descriptor. O_NOCTTY keeps the terminal from becoming the test
  // process's own controlling terminal.
  if (paused_ < 0) paused_ = ::open(ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (paused_ < 0 || ::tcflow(paused_, TCOOFF) != 0)
    report_failure(std::string("the terminal's output not stopped: ") + std::strerror(errno));
}

void program::resume_output() {
  if (paused_ < 0) return;
  ::tcflow(paused_, TCOON);
  ::close(paused_);
  // Marks the output as flowing, so a repeated call, such as the destructor's, does nothing.
  paused_ = -1;
}

void program::hang_up() {
  stop_ = true;
  // Joined before lock_ is taken: pump may need that lock to finish, and holding it here would
  // deadlock.
  if (reader_.joinable()) reader_.join();
  std::lock_guard g(lock_);
  if (master_ >= 0) ::close(master_);
  master_ = -1;
  // The reader has stopped and may never have seen EIO, so this is set by hand; wait_exit then
  // needs just the process's exit.
  drained_ = true;
  changed_.notify_all();
}

}  // namespace testkit
