// Every way a run can end: signals, however many and of whatever kind, a stop and a
// continue, a display that goes away, output that cannot be written, standard streams that
// were closed, a port another monitor holds, resources that cannot be had. Each keeps the
// capture and gives the terminal back.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "testkit/capture_run.h"
#include "testkit/gtest.h"

namespace e2e {
// A sanitizer's build, as GCC says it and as clang does.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TWINTAP_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TWINTAP_UNDER_SANITIZER 1
#endif
#endif
#ifndef TWINTAP_UNDER_SANITIZER
#define TWINTAP_UNDER_SANITIZER 0
#endif

namespace {

using namespace testkit;

// More than the ring holds, sent in pieces of well under a ring: each piece is shown before
// the next goes out, so the display is never lapped and every byte is shown. Each piece ends
// in a tail of its own, the last in digits.
constexpr int long_pieces = 5;
constexpr size_t long_piece_size = 14002;

std::string long_piece(int k) {
  std::string tail = k == long_pieces - 1 ? "0123456789" : "PIECE" + std::to_string(k) + "DONE";
  std::string bytes;
  size_t from = k * long_piece_size;
  for (size_t i = from; i < from + long_piece_size - tail.size(); ++i)
    bytes += static_cast<char>('a' + i % 26);
  return bytes + tail;
}

std::string long_traffic() {
  std::string bytes;
  for (int k = 0; k < long_pieces; ++k) bytes += long_piece(k);
  return bytes;
}

// The capture of long_traffic on line 1: the ring's last 65536 bytes.
std::string long_capture() {
  std::string all = long_traffic();
  return all.substr(all.size() - 65536);
}

testing::AssertionResult capture_long(capture_run& run) {
  if (auto r = run.start(); !r) return r;
  for (int k = 0; k < long_pieces; ++k) {
    std::string piece = long_piece(k);
    if (auto r = run.line(1).write(piece); !r) return r;
    std::string tail = piece.substr(piece.size() - 10);
    if (auto r = run.prog().wait_for(
            [&] { return run.prog().screen_run().find(tail) != std::string::npos; },
            default_timeout, "the tail of piece " + std::to_string(k) + " shown");
        !r)
      return r;
  }
  return testing::AssertionSuccess();
}

testing::AssertionResult restored(program& p) {
  if (auto r = same_modes(p.termios_before(), p.termios_now()); !r) return r;
  if (p.alt_screen()) return testing::AssertionFailure() << "still on the alternate screen";
  if (!p.cursor_visible()) return testing::AssertionFailure() << "the cursor is hidden";
  return testing::AssertionSuccess();
}

// Whether a port is held by a program: its advisory lock, and its exclusive mode.
bool held(const pty_line& line) {
  int fd = open(line.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return true;
  int exclusive = 0;
  ioctl(fd, TIOCGEXCL, &exclusive);
  bool locked = flock(fd, LOCK_EX | LOCK_NB) != 0;
  close(fd);
  return locked || exclusive;
}

// The capture running, the first bytes on line 1 shown.
check started_showing(capture_run& run, std::string_view bytes) {
  program& p = run.prog();
  if (auto r = run.start(); !r) return r;
  if (auto r = run.line(1).write(bytes); !r) return r;
  return p.wait_for([&] { return shown_by_line(p).line1 == bytes; }, default_timeout,
                    "the first bytes shown");
}

// A file of three screenfuls of letters for tapshow: page n is letter 'A' + n.
std::string pages() {
  std::string bytes;
  for (int w = 1; w < 6000; ++w) bytes += static_cast<char>('A' + w / 2000);
  return bytes;
}

testing::AssertionResult at_first_pause(program& p) {
  return p.wait_for(
      [&] { return p.alt_screen() && p.screen_run() == std::string(1999, 'A') + " "; },
      default_timeout, "tapshow's first pause");
}

// tapshow on a file of its own, its standard output the terminal unless stdout_fd is given.
struct tapshow_on {
  explicit tapshow_on(std::string_view bytes, int stdout_fd = -1, int resource = -1,
                      unsigned long limit = 0, std::vector<std::string> env = {}) {
    write_file(dir.file("cap.bin"), bytes);
    launch how;
    how.args = {dir.file("cap.bin")};
    how.stdout_fd = stdout_fd;
    how.env = std::move(env);
    if (resource >= 0) how.limits = {{resource, limit}};
    prog = std::make_unique<program>(binary("tapshow"), how);
  }
  scratch_dir dir;
  std::unique_ptr<program> prog;
};

// --- signals, one after the other ---

enum class phase { prompt, capture, pause };

struct ending {
  const char* name;
  phase at;
  // Sent back to back. Signals that wait together are taken lowest number first, so the
  // first of each list has the lowest; and two of a kind that wait together are one.
  std::vector<int> signals;
  int ends_by;
  // Sent once the capture file is written whole, while the ending is under way.
  std::vector<int> once_written = {};
};

void PrintTo(const ending& e, std::ostream* os) {
  *os << e.name;
}

class Endings : public testing::TestWithParam<ending> {};

TEST_P(Endings, OneOrderlyWayOutWhateverArrivesMeanwhile) {
  const ending& e = GetParam();
  if (e.at == phase::pause) {
    tapshow_on run(pages());
    program& p = *run.prog;
    ASSERT_TRUE(at_first_pause(p));
    for (int sig : e.signals) p.signal(sig);
    EXPECT_TRUE(killed_by(p.wait_exit(), e.ends_by));
    EXPECT_TRUE(restored(p));
    return;
  }
  capture_run run;
  program& p = run.prog();
  if (e.at == phase::capture)
    ASSERT_TRUE(capture_long(run));
  else
    ASSERT_TRUE(run.wait_prompt());
  for (int sig : e.signals) p.signal(sig);
  if (!e.once_written.empty()) {
    EXPECT_TRUE(p.wait_until([&] { return run.file_bytes().value_or("").size() == 65536; },
                             default_timeout, "the capture file written"));
    for (int sig : e.once_written) p.signal(sig);
  }
  EXPECT_TRUE(killed_by(p.wait_exit(), e.ends_by));
  std::optional<std::string> file = run.file_bytes();
  ASSERT_TRUE(file);
  // Not compared as text: a difference in 65536 bytes says nothing in a failure.
  std::string want = e.at == phase::capture ? long_capture() : std::string();
  EXPECT_EQ(file->size(), want.size());
  EXPECT_TRUE(*file == want) << "the capture file is not the last 65536 bytes shown";
  EXPECT_TRUE(run.terminal_restored());
}

INSTANTIATE_TEST_SUITE_P(
    Signals, Endings,
    testing::Values(
        ending{"CaptureHupHupTermInt", phase::capture, {SIGHUP, SIGHUP, SIGTERM, SIGINT}, SIGHUP},
        ending{"CaptureQuitThenTerm", phase::capture, {SIGQUIT, SIGTERM}, SIGQUIT},
        ending{"CaptureIntThenQuit", phase::capture, {SIGINT, SIGQUIT, SIGQUIT}, SIGINT},
        // The first, not the lowest.
        ending{"CaptureTermThenHupOnceWritten", phase::capture, {SIGTERM}, SIGTERM, {SIGHUP}},
        ending{"PromptQuitThenTerm", phase::prompt, {SIGQUIT, SIGTERM, SIGTERM}, SIGQUIT},
        ending{"TapshowPauseQuitThenTerm", phase::pause, {SIGQUIT, SIGTERM}, SIGQUIT}),
    [](const auto& info) { return std::string(info.param.name); });

// --- stop and continue ---

// Raw input as the console sets it: no line editing, no echo.
bool raw(const termios& t) {
  return !(t.c_lflag & (ICANON | ECHO));
}

class StopAndContinue : public testing::TestWithParam<int> {};

// The terminal goes back to the shell as it was while the program is stopped, and comes back
// raw and redrawn after SIGCONT; the capture goes on, with what arrived meanwhile.
TEST_P(StopAndContinue, TwintapGivesTheTerminalBackAndTakesItAgain) {
  const int stop = GetParam();
  capture_run run;
  program& p = run.prog();
  ASSERT_TRUE(started_showing(run, "before"));
  p.signal(stop);
  ASSERT_TRUE(p.wait_until([&] { return p.stopped(); }, default_timeout, "the program stopped"));
  EXPECT_TRUE(p.wait_for([&] { return restored(p); }, default_timeout,
                         "the terminal given back while stopped"));
  EXPECT_TRUE(restored(p));
  ASSERT_TRUE(run.line(2).write("during"));
  p.signal(SIGCONT);
  EXPECT_TRUE(p.wait_for(
      [&] {
        shown_lines s = shown_by_line(p);
        return p.alt_screen() && raw(p.termios_now()) && s.line1 == "before" && s.line2 == "during";
      },
      default_timeout, "the screen taken again and redrawn, with what came during the stop"));
  // A key is taken at once, without Enter, and echoes nothing into the picture.
  p.send("x");
  EXPECT_TRUE(exited_with(run.stop(), 0));
  EXPECT_EQ(run.file_bytes(), "before" + tagged(2, "during"));
  EXPECT_TRUE(run.terminal_restored());
}

INSTANTIATE_TEST_SUITE_P(Signals, StopAndContinue, testing::Values(SIGTSTP, SIGTTIN, SIGTTOU),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

TEST(StopAndContinue, TapshowGivesTheTerminalBackAtAPauseAndRedrawsThePage) {
  tapshow_on run(pages());
  program& p = *run.prog;
  ASSERT_TRUE(at_first_pause(p));
  p.signal(SIGTSTP);
  ASSERT_TRUE(p.wait_until([&] { return p.stopped(); }, default_timeout, "the program stopped"));
  EXPECT_TRUE(p.wait_for([&] { return restored(p); }, default_timeout,
                         "the terminal given back while stopped"));
  p.signal(SIGCONT);
  EXPECT_TRUE(at_first_pause(p));
  EXPECT_TRUE(p.wait_for([&] { return raw(p.termios_now()); }, default_timeout, "raw input"));
  p.send("k");
  EXPECT_TRUE(p.wait_for([&] { return p.screen_run() == std::string(1999, 'B') + " "; },
                         default_timeout, "the second page"));
  p.send("k");
  p.send("k");
  EXPECT_TRUE(exited_with(p.wait_exit(), 0));
  EXPECT_TRUE(restored(p));
}

// --- stop and continue under a shell with job control ---

// An interactive shell on a terminal of its own, the lines mapped for what it starts. It
// reports a job's change of state at once (set -b), with no new prompt. A program under a wrapper
// (valgrind) would put the wrapper's report of the shell in place of the program's.
struct job_shell {
  job_shell() {
    launch how;
    how.args = {"--norc", "--noprofile", "-i"};
    how.com1 = com1.path();
    how.com2 = com2.path();
    how.env = {"PS1=sh$ ", "HISTFILE=/dev/null", "PROMPT_COMMAND", "ENV", "BASH_ENV"};
    sh = std::make_unique<program>("/bin/bash", how);
  }
  ~job_shell() {
    if (pid_t job = this->job(); job > 0) {
      kill(job, SIGKILL);
      kill(job, SIGCONT);
    }
  }

  // The prompt with the cursor behind it: the shell waits for a command.
  check at_prompt() {
    return sh->wait_for(
        [&] {
          position at = sh->cursor();
          return sh->row_text(at.row) == "sh$" && at.column == 4;
        },
        default_timeout, "the shell's prompt");
  }
  void command(std::string_view line) {
    sh->send(line);
    sh->send("\r");
  }
  // The shell's child: the program of the job.
  pid_t job() const {
    std::string pid = std::to_string(sh->pid());
    std::string kids = read_file("/proc/" + pid + "/task/" + pid + "/children").value_or("");
    return static_cast<pid_t>(std::atol(kids.c_str()));
  }
  int times_shown(std::string_view text) const {
    int n = 0;
    for (int r = 0; r < sh->rows(); ++r)
      for (size_t at = sh->row_text(r).find(text); at != std::string::npos;
           at = sh->row_text(r).find(text, at + 1))
        ++n;
    return n;
  }
  // The terminal taken by the program: raw, the alternate screen, the bytes shown.
  check taken_showing(std::string_view line1) {
    return sh->wait_for(
        [&] {
          return sh->alt_screen() && raw(sh->termios_now()) && shown_by_line(*sh).line1 == line1;
        },
        default_timeout, "the screen taken again and redrawn");
  }
  // The modes, the screen and the cursor as the shell's prompt had them before the program.
  // The line editor sets its modes as it waits at a prompt: a state to wait for.
  check given_back() {
    check r = sh->wait_for(
        [&] {
          return bool(same_modes(modes, sh->termios_now())) && !sh->alt_screen() &&
                 sh->cursor_visible();
        },
        default_timeout, "the terminal as the shell's prompt had it");
    if (!r) {
      if (auto m = same_modes(modes, sh->termios_now()); !m) return m;
    }
    return r;
  }
  // Reports of a job's state at once, the setup's commands run, and the modes of the line
  // editor at its prompt noted. The answer tells the prompt after them from the first.
  check ready(std::string_view setup = "") {
    command("set -b; " + std::string(setup) + " echo ready-$((6 * 7))");
    if (auto r = sh->wait_screen_contains("ready-42"); !r) return r;
    if (auto r = at_prompt(); !r) return r;
    if (auto r = sh->wait_for([&] { return raw(sh->termios_now()); }, default_timeout,
                              "the line editor's modes");
        !r)
      return r;
    modes = sh->termios_now();
    return check::pass();
  }
  // twintap's prompt, the keys raw, then F1 and both receivers programmed.
  check capture_started() {
    if (auto r = sh->wait_for(
            [&] {
              return raw(sh->termios_now()) &&
                     sh->row_text(sh->cursor().row) == "Hit any key to proceed . . .";
            },
            default_timeout, "twintap's prompt with the keys raw");
        !r)
      return r;
    sh->send(key::f1);
    return sh->wait_until([&] { return com1.programmed() && com2.programmed(); }, default_timeout,
                          "both receivers programmed");
  }
  // kill -TSTP, the terminal given back, then bg: stopped again in the background.
  check stopped_then_bg() {
    pid_t pid = job();
    if (pid <= 0) return check::fail() << "no job";
    kill(pid, SIGTSTP);
    if (auto r = sh->wait_for([&] { return times_shown("Stopped") == 1; }, default_timeout,
                              "the job stopped");
        !r)
      return r;
    if (auto r = at_prompt(); !r) return r;
    if (auto r = given_back(); !r) return r;
    command("bg");
    return sh->wait_for([&] { return times_shown("Stopped") == 2 && stopped(pid); },
                        default_timeout, "the job stopped again in the background");
  }

  scratch_dir dir;
  pty_line com1, com2;
  std::unique_ptr<program> sh;
  termios modes{};
};

bool under_wrapper() {
  const char* w = std::getenv("TWINTAP_E2E_WRAPPER");
  return w != nullptr && *w != '\0';
}

// kill -TSTP, bg, fg: continued in the background the capture stops again, so that the job
// shows as stopped and fg continues it in the foreground, where it takes the terminal again.
TEST(JobControl, TwintapStoppedThenBgThenFgTakesTheTerminalAgain) {
  if (under_wrapper()) GTEST_SKIP() << "the wrapper would run the shell";
  job_shell js;
  program& sh = *js.sh;
  ASSERT_TRUE(js.ready());
  js.command(binary("twintap") + " 9600 " + js.dir.file("cap.bin"));
  ASSERT_TRUE(js.capture_started());
  ASSERT_TRUE(js.com1.write("before"));
  ASSERT_TRUE(js.taken_showing("before"));
  ASSERT_TRUE(js.stopped_then_bg());
  EXPECT_TRUE(js.given_back());
  ASSERT_TRUE(js.com2.write("during"));
  js.command("fg");
  ASSERT_TRUE(js.taken_showing("before"));
  EXPECT_TRUE(sh.wait_for([&] { return shown_by_line(sh).line2 == "during"; }, default_timeout,
                          "what came while it was stopped"));
  sh.send(key::f10);
  EXPECT_TRUE(js.at_prompt());
  EXPECT_EQ(read_file(js.dir.file("cap.bin")), "before" + tagged(2, "during"));
  EXPECT_TRUE(js.given_back());
}

// twintap ... &: a program started in the background stops before it takes the terminal, and
// after fg its prompt waits for a key, which starts the capture; F10 ends it.
TEST(JobControl, TwintapStartedInTheBackgroundWaitsForTheForeground) {
  if (under_wrapper()) GTEST_SKIP() << "the wrapper would run the shell";
  job_shell js;
  program& sh = *js.sh;
  ASSERT_TRUE(js.ready());
  js.command(binary("twintap") + " 9600 " + js.dir.file("cap.bin") + " &");
  ASSERT_TRUE(sh.wait_for([&] { return js.times_shown("Stopped") == 1 && stopped(js.job()); },
                          default_timeout, "the job stopped in the background"));
  EXPECT_TRUE(js.given_back());
  js.command("fg");
  ASSERT_TRUE(js.capture_started());
  ASSERT_TRUE(js.com1.write("ab"));
  EXPECT_TRUE(js.taken_showing("ab"));
  sh.send(key::f10);
  EXPECT_TRUE(js.at_prompt());
  EXPECT_EQ(read_file(js.dir.file("cap.bin")), "ab");
  EXPECT_TRUE(js.given_back());
}

// With stty tostop, a write from the background stops the program too: the banner waits for
// fg as the prompt does.
TEST(JobControl, TwintapStartedInTheBackgroundWritesNothingThereUnderTostop) {
  if (under_wrapper()) GTEST_SKIP() << "the wrapper would run the shell";
  job_shell js;
  program& sh = *js.sh;
  ASSERT_TRUE(js.ready("stty tostop;"));
  js.command(binary("twintap") + " 9600 " + js.dir.file("cap.bin") + " &");
  ASSERT_TRUE(sh.wait_for([&] { return js.times_shown("Stopped") == 1 && stopped(js.job()); },
                          default_timeout, "the job stopped in the background"));
  EXPECT_FALSE(sh.screen_contains("PROTOCOL ANALYSER")) << sh.screen_dump();
  js.command("fg");
  EXPECT_TRUE(sh.wait_screen_contains("PROTOCOL ANALYSER"));
  ASSERT_TRUE(js.capture_started());
  sh.send(key::f10);
  EXPECT_TRUE(js.at_prompt());
  EXPECT_EQ(read_file(js.dir.file("cap.bin")), "");
  EXPECT_TRUE(js.given_back());
}

// kill %1 on a job stopped in the background (the shell sends SIGTERM, then SIGCONT): it ends
// by SIGTERM, the file written where a capture ran, instead of stopping again until fg.
class KilledWhileStopped : public testing::TestWithParam<bool> {};

TEST_P(KilledWhileStopped, EndsBySigtermWithTheFileWritten) {
  if (under_wrapper()) GTEST_SKIP() << "the wrapper would run the shell";
  const bool capturing = GetParam();
  job_shell js;
  program& sh = *js.sh;
  ASSERT_TRUE(js.ready());
  std::string cap = js.dir.file("cap.bin");
  if (capturing) {
    js.command(binary("twintap") + " 9600 " + cap);
    ASSERT_TRUE(js.capture_started());
    ASSERT_TRUE(js.com1.write("ab"));
    ASSERT_TRUE(js.taken_showing("ab"));
    ASSERT_TRUE(js.stopped_then_bg());
  } else {
    js.command(binary("twintap") + " 9600 " + cap + " &");
    ASSERT_TRUE(sh.wait_for([&] { return js.times_shown("Stopped") == 1 && stopped(js.job()); },
                            default_timeout, "the job stopped in the background"));
  }
  js.command("kill %1");
  EXPECT_TRUE(sh.wait_screen_contains("Terminated")) << sh.screen_dump();
  EXPECT_EQ(read_file(cap), capturing ? "ab" : "");
  EXPECT_TRUE(js.given_back());
}

INSTANTIATE_TEST_SUITE_P(JobControl, KilledWhileStopped, testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "DuringTheCapture" : "StartedInTheBackground");
});

// The same stop, bg and fg for tapshow at a pause.
TEST(JobControl, TapshowStoppedThenBgThenFgRedrawsThePage) {
  if (under_wrapper()) GTEST_SKIP() << "the wrapper would run the shell";
  job_shell js;
  program& sh = *js.sh;
  write_file(js.dir.file("cap.bin"), pages());
  ASSERT_TRUE(js.ready());
  js.command(binary("tapshow") + " " + js.dir.file("cap.bin"));
  ASSERT_TRUE(at_first_pause(sh));
  ASSERT_TRUE(js.stopped_then_bg());
  js.command("fg");
  ASSERT_TRUE(at_first_pause(sh));
  EXPECT_TRUE(sh.wait_for([&] { return raw(sh.termios_now()); }, default_timeout, "raw input"));
  for (int page = 0; page < 3; ++page) sh.send("k");
  EXPECT_TRUE(js.at_prompt());
  EXPECT_TRUE(js.given_back());
}

// --- the display goes away, or cannot be written ---

// A pipe whose reader has gone: every write to it fails with EPIPE.
struct closed_pipe {
  closed_pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe: " << std::strerror(errno);
    close(fds[0]);
    write_end = fds[1];
  }
  ~closed_pipe() { close(write_end); }
  int write_end = -1;
};

// twintap on lines of its own and a capture file in a scratch directory, its launch adjusted.
struct twintap_on {
  explicit twintap_on(const std::function<void(launch&)>& adjust) {
    launch how;
    how.args = {"9600", file()};
    how.com1 = com1.path();
    how.com2 = com2.path();
    adjust(how);
    prog = std::make_unique<program>(binary("twintap"), how);
  }
  std::string file() const { return dir.file("cap.bin"); }
  scratch_dir dir;
  pty_line com1, com2;
  std::unique_ptr<program> prog;
};

// The start of a capture the test cannot see: the program asleep at the prompt, a key, and
// both receivers programmed.
testing::AssertionResult start_unseen(program& p, pty_line& com1, pty_line& com2) {
  if (auto r = p.wait_until([&] { return p.asleep(); }, default_timeout,
                            "the program asleep at the prompt");
      !r)
    return r;
  p.send(key::f1);
  return p.wait_until([&] { return com1.programmed() && com2.programmed(); }, default_timeout,
                      "both receivers programmed");
}

// After the bytes were read: the interrupt side may hold the halted capture loop's wake-up
// for a few milliseconds, so asleep alone does not say they were shown. A key the capture
// drops wakes the loop at once, and it shows every byte it finds before it halts again.
check all_shown(program& p) {
  long long before = p.bytes_read();
  p.send("x");
  return p.wait_until([&] { return p.bytes_read() > before && p.asleep(); }, default_timeout,
                      "a dropped key read and the program asleep again");
}

// Bytes on a line that the test cannot see shown: read by the program, and shown.
check taken(program& p, pty_line& line, std::string_view bytes) {
  long long before = p.bytes_read();
  if (auto r = line.write(bytes); !r) return r;
  if (auto r = p.wait_until(
          [&] {
            return p.bytes_read() >= before + static_cast<long long>(bytes.size()) && p.asleep();
          },
          default_timeout, "the bytes read and the program asleep");
      !r)
    return r;
  return all_shown(p);
}

// twintap 9600 cap | head -c 0: the capture goes on with a display that shows nothing, and F10
// writes the file and puts the terminal's modes back.
TEST(DisplayGone, TwintapCapturesOnWhenItsOutputPipeHasNoReader) {
  closed_pipe out;
  twintap_on run([&](launch& how) { how.stdout_fd = out.write_end; });
  program& p = *run.prog;
  pty_line &com1 = run.com1, &com2 = run.com2;
  ASSERT_TRUE(start_unseen(p, com1, com2));
  // Bytes written are not yet readable at once: what the program has read tells that it got
  // them, and asleep again that it has stored and shown them.
  long long read_before = p.bytes_read();
  ASSERT_TRUE(com1.write("shown to nobody"));
  ASSERT_TRUE(p.wait_until([&] { return p.bytes_read() >= read_before + 15 && p.asleep(); },
                           default_timeout, "the bytes read and the program asleep"));
  ASSERT_TRUE(all_shown(p));
  EXPECT_TRUE(p.running());
  p.send(key::f10);
  EXPECT_TRUE(exited_with(p.wait_exit(), 0));
  EXPECT_EQ(read_file(run.file()), "shown to nobody");
  EXPECT_TRUE(same_modes(p.termios_before(), p.termios_now()));
}

// twintap ... > /dev/pts/N, a terminal that is not its own and that goes away during the
// capture: the capture goes on with a display that shows nothing, and a signal ends it with
// the file written whole.
TEST(DisplayGone, TwintapCapturesOnWhenItsDisplayHangsUp) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int display = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(display, 0);
  twintap_on run([&](launch& how) { how.stdout_fd = display; });
  program& p = *run.prog;
  close(display);
  pty_line &com1 = run.com1, &com2 = run.com2;
  ASSERT_TRUE(start_unseen(p, com1, com2));
  ASSERT_TRUE(taken(p, com1, "before"));
  close(master);
  ASSERT_TRUE(taken(p, com1, "after"));
  EXPECT_TRUE(p.running());
  p.signal(SIGTERM);
  EXPECT_TRUE(killed_by(p.wait_exit(), SIGTERM));
  EXPECT_EQ(read_file(run.file()), "beforeafter");
  EXPECT_TRUE(same_modes(p.termios_before(), p.termios_now()));
}

// tapshow cap | head -c 100, the keyboard raw at the first pause when the reader goes: the
// next page's write ends it by SIGPIPE, quietly, the keyboard's modes put back.
TEST(DisplayGone, TapshowEndsBySigpipeWhenItsReaderGoesAwayAtAPause) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  tapshow_on run(pages(), fds[1]);
  program& p = *run.prog;
  close(fds[1]);
  char head[100];
  size_t got = 0;
  while (got < sizeof head) {
    ssize_t n = read(fds[0], head + got, sizeof head - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  EXPECT_EQ(std::string(head, got), std::string(100, 'A'));
  ASSERT_TRUE(p.wait_until([&] { return raw(p.termios_now()) && p.asleep(); }, default_timeout,
                           "tapshow at its first pause, the keyboard raw"));
  close(fds[0]);
  p.send("k");
  EXPECT_TRUE(killed_by(p.wait_exit(), SIGPIPE));
  EXPECT_TRUE(same_modes(p.termios_before(), p.termios_now()));
  EXPECT_EQ(p.raw_output(), "");
}

// tapshow cap > out.txt: at each pause the output holds the text so far, and a signal at a
// pause leaves all of it there.
TEST(PlainOutput, TapshowWritesAsItComesAndAllOfItOnASignal) {
  scratch_dir dir;
  int out = open(dir.file("out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(out, 0);
  tapshow_on run(pages(), out);
  program& p = *run.prog;
  close(out);
  auto text = [&] { return read_file(dir.file("out.txt")).value_or(""); };
  EXPECT_TRUE(p.wait_until([&] { return text() == std::string(1999, 'A') && p.asleep(); },
                           default_timeout, "the first page in the output at its pause"));
  p.send("k");
  std::string two_pages = pages().substr(0, 3999);
  EXPECT_TRUE(p.wait_until([&] { return text() == two_pages && p.asleep(); }, default_timeout,
                           "the second page in the output at its pause"));
  p.signal(SIGTERM);
  EXPECT_TRUE(killed_by(p.wait_exit(), SIGTERM));
  EXPECT_EQ(text(), two_pages);
  EXPECT_TRUE(same_modes(p.termios_before(), p.termios_now()));
}

// tapshow cap | head: the terminal given back, then the end by SIGPIPE, quietly.
TEST(DisplayGone, TapshowEndsBySigpipeWhenItsReaderGoesAway) {
  closed_pipe out;
  tapshow_on run(pages(), out.write_end);
  program& p = *run.prog;
  EXPECT_TRUE(killed_by(p.wait_exit(), SIGPIPE));
  EXPECT_TRUE(same_modes(p.termios_before(), p.termios_now()));
  EXPECT_EQ(p.raw_output(), "");
}

// tapshow cap > /dev/full: a message on standard error and status 3.
TEST(DisplayGone, TapshowReportsOutputThatCannotBeWritten) {
  int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  tapshow_on run("some text", full);
  program& p = *run.prog;
  EXPECT_TRUE(exited_with(p.wait_exit(), 3));
  close(full);
  EXPECT_TRUE(p.screen_contains("Failed to write standard output: No space left on device"))
      << p.screen_dump();
  EXPECT_TRUE(same_modes(p.termios_before(), p.termios_now()));
}

// The same with input that has ended: the text goes out before a wait or, once the waits
// return at once, only at the end; either way its failure is reported.
TEST(DisplayGone, TapshowReportsOutputThatCannotBeWrittenAtTheEnd) {
  scratch_dir dir;
  write_file(dir.file("cap.bin"), "some text");
  launch how;
  how.args = {dir.file("cap.bin")};
  how.stdout_path = "/dev/full";
  piped_result r = run_piped(binary("tapshow"), how);
  EXPECT_TRUE(exited_with(r.exit, 3));
  EXPECT_EQ(r.err, "\nFailed to write standard output: No space left on device\n");
}

// twintap ... > out.txt: the text is in the file a frame after it was drawn, while the capture
// runs, and all of it after an end by a signal.
TEST(PlainOutput, TwintapWritesAsItComesAndAllOfItOnASignal) {
  scratch_dir dir;
  int out = open(dir.file("out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(out, 0);
  twintap_on run([&](launch& how) { how.stdout_fd = out; });
  program& p = *run.prog;
  close(out);
  ASSERT_TRUE(start_unseen(p, run.com1, run.com2));
  std::string text(5000, 'x');
  ASSERT_TRUE(run.com1.write(text));
  auto text_of = [&] {
    std::string all = read_file(dir.file("out.txt")).value_or("");
    size_t at = all.find("proceed . . . ");
    return at == std::string::npos ? std::string() : all.substr(at + 14);
  };
  EXPECT_TRUE(p.wait_until([&] { return text_of() == text; }, default_timeout,
                           "the text in the file while the capture runs"));
  ASSERT_TRUE(run.com1.write("yz"));
  p.signal(SIGHUP);
  EXPECT_TRUE(killed_by(p.wait_exit(), SIGHUP));
  std::string captured = read_file(run.file()).value_or("");
  EXPECT_EQ(text_of(), captured) << "the text shown and the file captured differ";
  EXPECT_EQ(captured.substr(0, 5000), text);
}

// --- outputs that stop moving ---

// The capture file a FIFO that holds a page at the most, its reader the test: it reads when
// asked to, or never.
struct fifo_capture {
  explicit fifo_capture(std::vector<std::string> env = {}) {
    if (mkfifo(path.c_str(), 0644) != 0) ADD_FAILURE() << "mkfifo: " << std::strerror(errno);
    reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (reader < 0 || fcntl(reader, F_SETPIPE_SZ, 4096) < 0)
      ADD_FAILURE() << "the FIFO's reader: " << std::strerror(errno);
    run = std::make_unique<capture_run>("9600", path, 25, 80, std::vector<std::string>{}, env);
  }
  ~fifo_capture() { close(reader); }
  // What the FIFO holds now.
  int held() const {
    int n = 0;
    ioctl(reader, FIONREAD, &n);
    return n;
  }
  // The capture shown, and the FIFO full with the write-out under way.
  check shown_then_stuck(std::string_view ending_key) {
    program& p = run->prog();
    if (auto r = run->start(); !r) return r;
    if (auto r = run->line(1).write(traffic); !r) return r;
    if (auto r = p.wait_for([&] { return p.screen_run().find("0123456789") != std::string::npos; },
                            default_timeout, "the traffic shown");
        !r)
      return r;
    if (!ending_key.empty())
      p.send(ending_key);
    else
      p.signal(SIGTERM);
    return p.wait_until([&] { return held() == 4096; }, default_timeout, "the FIFO full");
  }
  // What the FIFO holds (to_end: all the writer sends, to its close), at most most bytes.
  std::string read_all(bool to_end, size_t most = SIZE_MAX) {
    std::string got;
    char buf[4096];
    while (got.size() < most) {
      ssize_t n = read(reader, buf, std::min(sizeof buf, most - got.size()));
      if (n > 0) {
        got.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || !to_end || (errno != EAGAIN && errno != EINTR)) {
        return got;
      } else {
        pollfd p{reader, POLLIN, 0};
        poll(&p, 1, 1000);
      }
    }
    return got;
  }

  scratch_dir dir;
  std::string path = dir.file("cap.fifo");
  int reader = -1;
  std::unique_ptr<capture_run> run;
  // Five pages and more: the write-out fills the FIFO and waits for room.
  std::string traffic = std::string(20000, 'q') + "0123456789";
};

// A reader that stops: whatever comes meanwhile, the write-out is given up a bounded time
// after its output took its last byte, its loss reported with status 5; the file holds what
// went out, the terminal is given back.
struct stuck_ending {
  const char* name;
  std::string_view key;  // F10, or empty for SIGTERM
  int later;             // a signal once the write-out is stuck, 0 for none
};

void PrintTo(const stuck_ending& e, std::ostream* os) {
  *os << e.name;
}

class StuckWriteOut : public testing::TestWithParam<stuck_ending> {};

TEST_P(StuckWriteOut, IsGivenUpAndReported) {
  const stuck_ending& e = GetParam();
  // Where no signal cuts the write-out, the test waits out the whole bound.
  fifo_capture fifo(e.later ? std::vector<std::string>{}
                            : std::vector<std::string>{std::string(short_stall_bound)});
  program& p = fifo.run->prog();
  ASSERT_TRUE(fifo.shown_then_stuck(e.key));
  if (e.later) p.signal(e.later);
  EXPECT_TRUE(exited_with(p.wait_exit(), 5));
  EXPECT_TRUE(p.screen_contains("Failed to write output file " + fifo.path)) << p.screen_dump();
  EXPECT_TRUE(same_bytes(fifo.traffic.substr(0, 4096), fifo.read_all(false)));
  EXPECT_TRUE(fifo.run->terminal_restored());
  EXPECT_FALSE(held(fifo.run->line(1)));
  EXPECT_FALSE(held(fifo.run->line(2)));
}

INSTANTIATE_TEST_SUITE_P(Outputs, StuckWriteOut,
                         testing::Values(stuck_ending{"F10", key::f10, 0},
                                         stuck_ending{"F10ThenTerm", key::f10, SIGTERM},
                                         stuck_ending{"TermThenInt", {}, SIGINT}),
                         [](const auto& info) { return std::string(info.param.name); });

// F10 wins: a signal while the write-out is slow but moving changes nothing, and the file is
// written whole.
TEST(SlowWriteOut, ASignalAfterF10ChangesNothing) {
  fifo_capture fifo;
  program& p = fifo.run->prog();
  ASSERT_TRUE(fifo.shown_then_stuck(key::f10));
  p.signal(SIGTERM);
  p.signal(SIGINT);
  std::string got = fifo.read_all(true);
  EXPECT_TRUE(exited_with(p.wait_exit(), 0));
  EXPECT_TRUE(same_bytes(fifo.traffic, got));
  EXPECT_TRUE(fifo.run->terminal_restored());
}

// A reader that reads, however slowly, is no stuck one: once it has taken bytes after the FIFO
// was full, the signals after F10 leave it the whole bound between its reads.
TEST(SlowWriteOut, AReaderThatHasReadIsWaitedForBetweenItsReads) {
  fifo_capture fifo;
  program& p = fifo.run->prog();
  ASSERT_TRUE(fifo.shown_then_stuck(key::f10));
  // One FIFO's worth: a reader that took all it could find while the writer refilled would
  // leave too little to fill it again.
  std::string got = fifo.read_all(false, 4096);
  ASSERT_TRUE(
      p.wait_until([&] { return fifo.held() == 4096; }, default_timeout, "the FIFO full again"));
  p.signal(SIGTERM);
  p.signal(SIGINT);
  // The reader's pace: longer than a stuck output is given after a signal, well within the bound.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  got += fifo.read_all(true);
  EXPECT_TRUE(exited_with(p.wait_exit(), 0));
  EXPECT_TRUE(same_bytes(fifo.traffic, got));
  EXPECT_TRUE(fifo.run->terminal_restored());
}

// A display that stops reading (Ctrl-S, a paused pane, a stalled link): the keys are read and
// acted on all the same, and the screen is drawn whole once it reads again.
TEST(StalledDisplay, TakesTheKeysAndIsDrawnAgainWhenItReads) {
  capture_run run;
  program& p = run.prog();
  ASSERT_TRUE(started_showing(run, "before"));
  p.pause_output();
  ASSERT_TRUE(taken(p, run.line(1), "during"));
  p.resume_output();
  EXPECT_TRUE(p.wait_for([&] { return shown_by_line(p).line1 == "beforeduring"; }, default_timeout,
                         "the screen drawn again"));
  p.pause_output();
  ASSERT_TRUE(taken(p, run.line(2), "late"));
  p.send(key::f10);
  std::string want = "beforeduring" + tagged(2, "late");
  EXPECT_TRUE(p.wait_until([&] { return run.file_bytes() == want; }, default_timeout,
                           "the capture file written while the display is stalled"));
  p.resume_output();
  EXPECT_TRUE(exited_with(p.wait_exit(), 0));
  EXPECT_TRUE(run.terminal_restored());
}

// A display that never reads again: F10 or a signal ends the capture and the file is written
// whole; the terminal is given up after the bound, its modes put back, and the loss makes
// the status 5.
class StalledDisplayForGood : public testing::TestWithParam<bool> {};

TEST_P(StalledDisplayForGood, EndsTheRunWithTheFileWritten) {
  const bool by_signal = GetParam();
  capture_run run("9600", {}, 25, 80, {}, {std::string(short_stall_bound)});
  program& p = run.prog();
  ASSERT_TRUE(started_showing(run, "before"));
  p.pause_output();
  ASSERT_TRUE(taken(p, run.line(1), "during"));
  if (by_signal)
    p.signal(SIGTERM);
  else
    p.send(key::f10);
  EXPECT_TRUE(p.wait_until([&] { return !p.running(); }, default_timeout, "the end"));
  EXPECT_EQ(run.file_bytes(), "beforeduring");
  EXPECT_TRUE(same_modes(p.termios_before(), p.termios_now()));
  EXPECT_FALSE(held(run.line(1)));
  EXPECT_FALSE(held(run.line(2)));
  p.resume_output();
  EXPECT_TRUE(exited_with(p.wait_exit(), 5));
}

INSTANTIATE_TEST_SUITE_P(Outputs, StalledDisplayForGood, testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "BySigterm" : "ByF10");
});

// --- plain output that stops moving ---

// More than a pipe and the plain output's block hold, in pieces of well under a ring, each
// one read and shown before the next goes out, so the display is never lapped.
constexpr int stall_pieces = 8;
constexpr size_t stall_piece_size = 14002;

std::string stall_piece(int k) {
  std::string bytes;
  for (size_t i = k * stall_piece_size; i < (k + 1) * stall_piece_size; ++i)
    bytes += static_cast<char>('a' + i % 26);
  return bytes;
}

std::string stall_traffic() {
  std::string bytes;
  for (int k = 0; k < stall_pieces; ++k) bytes += stall_piece(k);
  return bytes;
}

// Where the capture file's bytes end in the traffic: they are the shown bytes that the ring
// of 65536 still holds. A backlog still in the ring at the stop is neither drawn nor written
// (on a loaded machine some of the last bytes), and it has stored over as many of the oldest
// shown ones: fewer than a whole ring where shown bytes were stored over, but never more
// than the traffic sent. None where they are no such run.
std::optional<size_t> shown_end(const std::string& traffic, const std::string& file) {
  constexpr size_t ring = 65536;
  const size_t n = file.size();
  if (n > ring || n > traffic.size()) return std::nullopt;
  for (size_t end = traffic.size(); end >= n && end > 0; --end) {
    if (traffic.compare(end - n, n, file) != 0) continue;
    bool whole = n == std::min(end, ring);
    bool stored_over = end - n + ring <= traffic.size();
    if (whole || stored_over) return end;
  }
  return std::nullopt;
}

// A pipe that holds a page at the most, whose reader the test holds and reads when it likes.
struct held_pipe {
  held_pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe: " << std::strerror(errno);
    if (fcntl(fds[0], F_SETPIPE_SZ, 4096) < 0) ADD_FAILURE() << "F_SETPIPE_SZ";
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    reader = fds[0];
    write_end = fds[1];
  }
  ~held_pipe() {
    close(reader);
    if (write_end >= 0) close(write_end);
  }
  // All the writer sends, to its close.
  std::string read_to_end() {
    std::string got;
    char buf[4096];
    for (;;) {
      ssize_t n = read(reader, buf, sizeof buf);
      if (n > 0) {
        got.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        return got;
      } else {
        pollfd p{reader, POLLIN, 0};
        poll(&p, 1, 1000);
      }
    }
  }
  int reader = -1;
  int write_end = -1;
};

// What the plain output took after the prompt, and how many characters the program said it
// did not show.
std::string text_after_prompt(const std::string& out) {
  size_t at = out.find(prompt);
  return at == std::string::npos ? std::string() : out.substr(at + prompt.size());
}
std::optional<unsigned long long> not_shown(const std::string& err) {
  static const std::string tail = " characters were not shown: standard output did not take them";
  size_t end = err.find(tail);
  if (end == std::string::npos) return std::nullopt;
  size_t begin = err.find_last_not_of("0123456789", end - 1) + 1;
  return std::stoull(err.substr(begin, end - begin));
}

struct stalled_ending {
  const char* name;
  int sig;  // 0: F10
};
void PrintTo(const stalled_ending& e, std::ostream* os) {
  *os << e.name;
}
const stalled_ending stalled_endings[] = {
    {"F10", 0}, {"Sigterm", SIGTERM}, {"Sigint", SIGINT}, {"Sigquit", SIGQUIT}};
auto stalled_name = [](const auto& info) { return std::string(info.param.name); };

// A bound for the end: the output's two seconds and the way out, on a loaded machine.
constexpr std::chrono::milliseconds ends_within = 20s;

// twintap 9600 cap | sleep 600: the capture never waits for a reader that does not read. The
// ending acts at once, the file is exact, and at the end the output gets the bound: it took
// nothing, so status 5 and its message (whatever ended the run; the failure stands), and a
// line with the count of characters not shown, which are the text the pipe did not get.
class PipeNobodyReads : public testing::TestWithParam<stalled_ending> {};

TEST_P(PipeNobodyReads, EndsWithinTheBoundWithTheCaptureExact) {
  held_pipe out;
  twintap_on run([&](launch& how) {
    how.stdout_fd = out.write_end;
    how.env.emplace_back(short_stall_bound);
  });
  close(out.write_end);
  out.write_end = -1;
  program& p = *run.prog;
  ASSERT_TRUE(start_unseen(p, run.com1, run.com2));
  for (int k = 0; k < stall_pieces; ++k) ASSERT_TRUE(taken(p, run.com1, stall_piece(k))) << k;
  if (GetParam().sig)
    p.signal(GetParam().sig);
  else
    p.send(key::f10);
  EXPECT_TRUE(p.wait_until([&] { return !p.running(); }, ends_within, "the end"));
  EXPECT_TRUE(exited_with(p.wait_exit(), 5));
  std::string traffic = stall_traffic();
  std::string file = read_file(run.file()).value_or("");
  std::optional<size_t> shown = shown_end(traffic, file);
  ASSERT_TRUE(shown) << file.size() << " bytes, not the traffic's shown end";
  EXPECT_TRUE(same_modes(p.termios_before(), p.termios_now()));
  EXPECT_FALSE(held(run.com1));
  EXPECT_FALSE(held(run.com2));
  EXPECT_TRUE(p.screen_contains("Failed to write standard output: Connection timed out"))
      << p.screen_dump();
  // The pipe took the first frames; what it took later, as it found room, is the traffic of
  // later frames: every character is either in it or counted.
  std::string text = text_after_prompt(out.read_to_end());
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.substr(0, 26), traffic.substr(0, 26));
  std::string err = p.raw_output();
  ASSERT_TRUE(not_shown(err).has_value()) << err;
  EXPECT_EQ(*not_shown(err), *shown - text.size());
}

INSTANTIATE_TEST_SUITE_P(PlainOutput, PipeNobodyReads, testing::ValuesIn(stalled_endings),
                         stalled_name);

// TERM=dumb on a terminal that stops reading (Ctrl-S): the same, the terminal's modes put back
// while it still takes nothing; its messages have nowhere to go.
class DumbTerminalStalled : public testing::TestWithParam<stalled_ending> {};

TEST_P(DumbTerminalStalled, EndsWithinTheBoundWithTheCaptureExact) {
  capture_run run("9600", {}, 25, 80, {}, {"TERM=dumb", std::string(short_stall_bound)});
  program& p = run.prog();
  ASSERT_TRUE(run.start(key::f1, capture_screen::plain));
  p.pause_output();
  for (int k = 0; k < stall_pieces; ++k) ASSERT_TRUE(taken(p, run.line(1), stall_piece(k))) << k;
  if (GetParam().sig)
    p.signal(GetParam().sig);
  else
    p.send(key::f10);
  EXPECT_TRUE(p.wait_until([&] { return !p.running(); }, ends_within, "the end"));
  std::string traffic = stall_traffic();
  EXPECT_TRUE(shown_end(traffic, run.file_bytes().value_or("")));
  EXPECT_TRUE(same_modes(p.termios_before(), p.termios_now()));
  EXPECT_FALSE(held(run.line(1)));
  EXPECT_FALSE(held(run.line(2)));
  p.resume_output();
  EXPECT_TRUE(exited_with(p.wait_exit(), 5));
}

INSTANTIATE_TEST_SUITE_P(PlainOutput, DumbTerminalStalled,
                         testing::Values(stalled_endings[0], stalled_endings[1]), stalled_name);

// Headless, standard output a FIFO read only at the end: the capture is exact, the text the
// reader did not take in time is dropped and counted, and once it reads the run ends by its
// signal, status unchanged.
TEST(PlainOutput, ASlowReaderKeepsTheCaptureExact) {
  scratch_dir dir;
  std::string fifo = dir.file("out.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  held_pipe out;
  close(out.reader);
  out.reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(out.reader, 0);
  ASSERT_GE(fcntl(out.reader, F_SETPIPE_SZ, 4096), 0);
  pty_line com1, com2;
  launch how;
  how.args = {"9600", dir.file("cap.bin")};
  how.com1 = com1.path();
  how.com2 = com2.path();
  how.stdout_path = fifo;
  piped_program p(binary("twintap"), how);
  ASSERT_TRUE(eventually([&] { return com1.programmed() && com2.programmed(); }))
      << "both receivers programmed";
  for (int k = 0; k < stall_pieces; ++k) {
    long long before = bytes_read(p.pid());
    ASSERT_TRUE(com1.write(stall_piece(k)));
    ASSERT_TRUE(eventually([&] {
      return bytes_read(p.pid()) >= before + static_cast<long long>(stall_piece_size) &&
             asleep(p.pid());
    })) << "piece "
        << k << " read";
  }
  kill(p.pid(), SIGTERM);
  std::string text = text_after_prompt(out.read_to_end());
  EXPECT_TRUE(killed_by(p.wait_exit(ends_within), SIGTERM));
  std::string traffic = stall_traffic();
  std::optional<size_t> shown = shown_end(traffic, read_file(dir.file("cap.bin")).value_or(""));
  ASSERT_TRUE(shown) << "the capture file is no run of the traffic's shown end";
  ASSERT_TRUE(not_shown(p.err()).has_value()) << p.err();
  EXPECT_EQ(*not_shown(p.err()), *shown - text.size());
  EXPECT_FALSE(held(com1));
  EXPECT_FALSE(held(com2));
}

// tapshow cap | less, the pager not reading: tapshow waits for it as long as it takes and
// drops nothing, but a signal ends it within the bound, the terminal's modes put back.
TEST(PlainOutput, TapshowWaitsForAReaderThatDoesNotReadButEndsOnASignal) {
  held_pipe out;
  const std::string before(4096, 'z');
  ASSERT_EQ(write(out.write_end, before.data(), before.size()), 4096) << "the pipe filled";
  tapshow_on run(pages(), out.write_end, -1, 0, {std::string(short_stall_bound)});
  close(out.write_end);
  out.write_end = -1;
  program& p = *run.prog;
  ASSERT_TRUE(p.wait_until([&] { return raw(p.termios_now()) && p.asleep(); }, default_timeout,
                           "tapshow waiting for the pipe, the keyboard raw"));
  p.signal(SIGTERM);
  EXPECT_TRUE(p.wait_until([&] { return !p.running(); }, ends_within, "the end"));
  EXPECT_TRUE(killed_by(p.wait_exit(), SIGTERM));
  EXPECT_TRUE(same_modes(p.termios_before(), p.termios_now()));
  EXPECT_EQ(out.read_to_end(), before);
}

// --- the keys ---

// A paste of any length before F10: what the keyboard buffer cannot hold waits in the
// terminal's input, and F10 after it ends the capture.
class Paste : public testing::TestWithParam<int> {};

TEST_P(Paste, F10AfterThePastedKeysEndsTheCapture) {
  capture_run run;
  program& p = run.prog();
  ASSERT_TRUE(started_showing(run, "ab"));
  p.send(std::string(GetParam(), 'x') + std::string(key::f10));
  EXPECT_TRUE(exited_with(p.wait_exit(), 0));
  EXPECT_EQ(run.file_bytes(), "ab");
  EXPECT_TRUE(run.terminal_restored());
}

// As many as the buffer holds, one more, and more than one read of the terminal takes.
INSTANTIATE_TEST_SUITE_P(Keys, Paste, testing::Values(14, 15, 600));

// twintap ... </dev/null, or started with & from a script: the keys come from the terminal.
TEST(KeysFromTheTerminal, TwintapWithoutStandardInputWaitsForAKeyAndEndsOnF10) {
  twintap_on run([&](launch& how) { how.closed = {STDIN_FILENO}; });
  program& p = *run.prog;
  ASSERT_TRUE(p.wait_for([&] { return raw(p.termios_now()) && p.screen_contains(prompt); },
                         default_timeout, "the prompt with the keys raw"));
  EXPECT_FALSE(run.com1.programmed()) << "the capture started without a key";
  p.send(key::f1);
  ASSERT_TRUE(p.wait_until([&] { return run.com1.programmed() && run.com2.programmed(); },
                           default_timeout, "both receivers programmed"));
  ASSERT_TRUE(run.com2.write("cd"));
  ASSERT_TRUE(p.wait_for([&] { return shown_by_line(p).line2 == "cd"; }, default_timeout,
                         "the bytes shown"));
  p.send(key::f10);
  EXPECT_TRUE(exited_with(p.wait_exit(), 0));
  EXPECT_EQ(read_file(run.file()), tagged(2, "cd"));
  EXPECT_TRUE(restored(p));
}

TEST(KeysFromTheTerminal, TapshowWithoutStandardInputPausesForKeys) {
  launch how;
  scratch_dir dir;
  write_file(dir.file("cap.bin"), pages());
  how.args = {dir.file("cap.bin")};
  how.closed = {STDIN_FILENO};
  program p(binary("tapshow"), how);
  ASSERT_TRUE(at_first_pause(p));
  // Waiting there for a key, not gone on without one.
  ASSERT_TRUE(p.wait_until([&] { return p.asleep(); }, default_timeout, "tapshow waiting"));
  EXPECT_TRUE(at_first_pause(p));
  for (int page = 0; page < 3; ++page) p.send("k");
  EXPECT_TRUE(exited_with(p.wait_exit(), 0));
  EXPECT_TRUE(restored(p));
}

// tapshow with the terminal as its controlling one, as from a shell, and neither standard
// input nor output a terminal: it writes the whole text and ends, and never takes the
// terminal's keys.
struct no_terminal_run {
  const char* name;
  bool from_pipe;  // standard input the capture itself (tapshow /dev/stdin), else /dev/null
  bool to_pipe;    // standard output a pipe, else a file
};

void PrintTo(const no_terminal_run& r, std::ostream* os) {
  *os << r.name;
}

class TapshowWithNoTerminal : public testing::TestWithParam<no_terminal_run> {};

TEST_P(TapshowWithNoTerminal, WritesTheWholeTextWithoutAKey) {
  const no_terminal_run& r = GetParam();
  scratch_dir dir;
  write_file(dir.file("cap.bin"), pages());
  // Both pipes hold the whole file, so that neither side waits for the other.
  int in[2], out[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(write(in[1], pages().data(), pages().size()), static_cast<ssize_t>(pages().size()));
  close(in[1]);
  int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int file = open(dir.file("out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(null, 0);
  ASSERT_GE(file, 0);
  launch how;
  how.args = {r.from_pipe ? "/dev/stdin" : dir.file("cap.bin")};
  how.stdin_fd = r.from_pipe ? in[0] : null;
  how.stdout_fd = r.to_pipe ? out[1] : file;
  program p(binary("tapshow"), how);
  for (int fd : {in[0], out[1], null, file}) close(fd);
  EXPECT_TRUE(exited_with(p.wait_exit(), 0));
  std::string text;
  if (r.to_pipe) {
    char block[4096];
    for (ssize_t n; (n = read(out[0], block, sizeof block)) > 0;)
      text.append(block, static_cast<size_t>(n));
  } else {
    text = read_file(dir.file("out.txt")).value_or("");
  }
  close(out[0]);
  EXPECT_TRUE(text == pages()) << text.size() << " of " << pages().size() << " bytes written";
  EXPECT_TRUE(same_modes(p.termios_before(), p.termios_now()));
}

INSTANTIATE_TEST_SUITE_P(Keys, TapshowWithNoTerminal,
                         testing::Values(no_terminal_run{"NullToAFile", false, false},
                                         no_terminal_run{"NullToAPipe", false, true},
                                         // No key is read from standard input: the capture.
                                         no_terminal_run{"PipeToAPipe", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The capture through a pipe and the screen the terminal: the keys come from the terminal.
TEST(KeysFromTheTerminal, TapshowOfAPipeOnATerminalPausesForKeys) {
  launch how;
  scratch_dir dir;
  write_file(dir.file("cap.bin"), pages());
  how.args = {"-c", "cat \"$1\" | \"$0\" /dev/stdin", binary("tapshow"), dir.file("cap.bin")};
  program p("/bin/sh", how);
  ASSERT_TRUE(at_first_pause(p));
  ASSERT_TRUE(p.wait_until([&] { return raw(p.termios_now()) && p.asleep(); }, default_timeout,
                           "tapshow waiting, the keys raw"));
  EXPECT_TRUE(at_first_pause(p));
  for (int page = 0; page < 3; ++page) p.send("k");
  EXPECT_TRUE(exited_with(p.wait_exit(), 0));
  EXPECT_TRUE(restored(p));
}

// twintap ... </dev/null >out.txt: a capture, unlike a listing, is run by its keys; they come
// from the terminal, the prompt waits for one and F10 ends the capture.
TEST(KeysFromTheTerminal, TwintapWithNoTerminalStreamTakesTheTerminalsKeys) {
  scratch_dir dir;
  pty_line com1, com2;
  launch how;
  how.com1 = com1.path();
  how.com2 = com2.path();
  how.args = {"-c", "exec \"$0\" 9600 \"$1\" </dev/null >\"$2\"", binary("twintap"),
              dir.file("cap.bin"), dir.file("out.txt")};
  program p("/bin/sh", how);
  ASSERT_TRUE(p.wait_until(
      [&] {
        return raw(p.termios_now()) && p.asleep() &&
               read_file(dir.file("out.txt")).value_or("").ends_with(prompt);
      },
      default_timeout, "the prompt written, the keys raw"));
  EXPECT_FALSE(com1.programmed()) << "the capture started without a key";
  p.send(key::f1);
  ASSERT_TRUE(p.wait_until([&] { return com1.programmed() && com2.programmed(); }, default_timeout,
                           "both receivers programmed"));
  ASSERT_TRUE(com1.write("ab"));
  const std::string written = std::string(prompt) + "ab";
  ASSERT_TRUE(
      p.wait_until([&] { return read_file(dir.file("out.txt")).value_or("").ends_with(written); },
                   default_timeout, "the bytes written out"));
  p.send(key::f10);
  EXPECT_TRUE(exited_with(p.wait_exit(), 0));
  EXPECT_EQ(read_file(dir.file("cap.bin")), tagged(1, "ab"));
  EXPECT_TRUE(same_modes(p.termios_before(), p.termios_now()));
}

// Closing the window at the prompt is no key: the run ends with the file empty, by SIGHUP or,
// where SIGHUP is ignored (nohup), with status 0.
class HangUpAtThePrompt : public testing::TestWithParam<bool> {};

TEST_P(HangUpAtThePrompt, EndsTheRunWithTheFileEmpty) {
  const bool ignored = GetParam();
  twintap_on run([&](launch& how) {
    if (ignored) how.ignored = {SIGHUP};
  });
  program& p = *run.prog;
  ASSERT_TRUE(p.wait_for([&] { return raw(p.termios_now()) && p.screen_contains(prompt); },
                         default_timeout, "the prompt with the keys raw"));
  p.hang_up();
  exit_result end = p.wait_exit();
  EXPECT_TRUE(ignored ? exited_with(end, 0) : killed_by(end, SIGHUP));
  EXPECT_EQ(read_file(run.file()), "");
}

INSTANTIATE_TEST_SUITE_P(Keys, HangUpAtThePrompt, testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "SighupIgnored" : "BySighup");
});

// tapshow on a FIFO whose writer has stopped, waiting in its read: Ctrl-C ends it at once.
TEST(CtrlC, EndsTapshowWhileItWaitsForItsInput) {
  scratch_dir dir;
  std::string fifo = dir.file("cap.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  // Both ends, so that the open does not wait for a writer and the read waits for bytes.
  int writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(write(writer, "abc", 3), 3);
  launch how;
  how.args = {fifo};
  program p(binary("tapshow"), how);
  ASSERT_TRUE(p.wait_for([&] { return p.alt_screen() && p.screen_run().starts_with("abc "); },
                         default_timeout, "the bytes so far shown"));
  ASSERT_TRUE(p.wait_until([&] { return p.asleep(); }, default_timeout, "tapshow waiting"));
  p.send(key::ctrl_c);
  EXPECT_TRUE(killed_by(p.wait_exit(), SIGINT));
  EXPECT_TRUE(restored(p));
  close(writer);
}

// --- the ports ---

// A port that is one of the program's own terminals is refused before anything changes: the
// terminal stays as it was.
struct own_port {
  const char* name;
  int com;
  const char* device;
};

void PrintTo(const own_port& o, std::ostream* os) {
  *os << o.name;
}

class OwnTerminalAsPort : public testing::TestWithParam<own_port> {};

TEST_P(OwnTerminalAsPort, IsRefusedAndTheTerminalStaysAsItWas) {
  const own_port& o = GetParam();
  twintap_on run([&](launch& how) { (o.com == 1 ? how.com1 : how.com2) = o.device; });
  program& p = *run.prog;
  EXPECT_TRUE(exited_with(p.wait_exit(), 4));
  std::string said = "Failed to open serial port COM" + std::to_string(o.com) + " (" + o.device +
                     "): " + std::strerror(EBUSY);
  EXPECT_TRUE(p.screen_contains(said)) << p.screen_dump();
  EXPECT_TRUE(restored(p));
  EXPECT_EQ(read_file(run.file()), "");
}

INSTANTIATE_TEST_SUITE_P(Ports, OwnTerminalAsPort,
                         testing::Values(own_port{"StandardInput", 1, "/dev/stdin"},
                                         own_port{"StandardOutput", 2, "/dev/stdout"},
                                         own_port{"ControllingTerminal", 1, "/dev/tty"}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- standard streams closed at the start ---

TEST(StandardStreams, TwintapWithoutStandardOutputWritesNoBannerIntoTheFile) {
  twintap_on run([&](launch& how) { how.closed = {STDOUT_FILENO}; });
  program& p = *run.prog;
  ASSERT_TRUE(p.wait_until([&] { return p.asleep(); }, default_timeout,
                           "the program asleep at the prompt"));
  p.send(key::ctrl_c);
  EXPECT_TRUE(killed_by(p.wait_exit(), SIGINT));
  EXPECT_EQ(read_file(run.file()), "");
  EXPECT_TRUE(same_modes(p.termios_before(), p.termios_now()));
}

TEST(StandardStreams, TapshowWithoutStandardInputShowsTheWholeFile) {
  scratch_dir dir;
  write_file(dir.file("cap.bin"), pages());
  launch how;
  how.args = {dir.file("cap.bin")};
  how.closed = {STDIN_FILENO};
  piped_result r = run_piped(binary("tapshow"), how);
  EXPECT_TRUE(exited_with(r.exit, 0));
  EXPECT_TRUE(r.out == pages()) << r.out.size() << " of " << pages().size() << " bytes shown";
}

// --- the ports ---

// A second monitor on the same port fails at once, and the port is free again after any end.
class ExclusivePorts : public testing::TestWithParam<bool> {};

TEST_P(ExclusivePorts, ASecondMonitorFailsAndThePortIsFreeAfterTheEnd) {
  const bool by_signal = GetParam();
  capture_run run;
  ASSERT_TRUE(run.start());
  EXPECT_TRUE(held(run.line(1)));
  EXPECT_TRUE(held(run.line(2)));
  for (int n : {1, 2}) {
    scratch_dir dir;
    launch how;
    how.args = {"9600", dir.file("second.cap")};
    pty_line other;
    how.com1 = n == 1 ? run.line(1).path() : other.path();
    how.com2 = run.line(2).path();
    piped_result second = run_piped(binary("twintap"), how);
    EXPECT_TRUE(exited_with(second.exit, 4));
    // The lock refuses it; without the privilege to pass it, the exclusive open already does.
    std::string said =
        "Failed to open serial port COM" + std::to_string(n) + " (" + run.line(n).path() + "): ";
    EXPECT_TRUE(second.out == said + std::strerror(EWOULDBLOCK) + "\n" ||
                (geteuid() != 0 && second.out == said + std::strerror(EBUSY) + "\n"))
        << second.out;
  }
  if (by_signal) {
    run.prog().signal(SIGTERM);
    EXPECT_TRUE(killed_by(run.prog().wait_exit(), SIGTERM));
  } else {
    EXPECT_TRUE(exited_with(run.stop(), 0));
  }
  EXPECT_FALSE(held(run.line(1)));
  EXPECT_FALSE(held(run.line(2)));
}

INSTANTIATE_TEST_SUITE_P(Ends, ExclusivePorts, testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "BySignal" : "ByF10");
});

// --- resources ---

// A terminal that says it is 10000 x 10000 and then 65535 x 65535 costs what 80 x 25 does,
// and F10 is answered.
TEST(Resources, AHugeTerminalCostsNoMoreThanTheScreen) {
  capture_run run;
  program& p = run.prog();
  ASSERT_TRUE(run.wait_prompt());
  p.claim_size(10000, 10000);
  ASSERT_TRUE(started_showing(run, "ab"));
  p.claim_size(65535, 65535);
  ASSERT_TRUE(run.line(1).write("cd"));
  ASSERT_TRUE(p.wait_for([&] { return shown_by_line(p).line1 == "abcd"; }, default_timeout,
                         "the bytes after the resize"));
  long long peak = p.peak_resident_kib();
  EXPECT_TRUE(exited_with(run.stop(), 0));
  EXPECT_EQ(run.file_bytes(), "abcd");
  // A screen of that size would take gigabytes; sanitizers and valgrind take some hundreds
  // of megabytes of their own.
  EXPECT_LT(peak, 1024 * 1024) << "KiB resident at the most";
}

// Short of descriptors at whatever step of the start, the colour screen's set-up included:
// status 6 and its message with the terminal as it was, or, with enough of them, the whole
// run on the colour screen; never a silent fall back to plain text.
class ShortOfDescriptors : public testing::TestWithParam<bool> {};

TEST_P(ShortOfDescriptors, AnywhereInTheStartEndsWithStatus6OrRunsInColour) {
#if TWINTAP_UNDER_SANITIZER
  GTEST_SKIP() << "a sanitizer's run-time does not start under these limits";
#endif
  const bool viewer = GetParam();
  int in_colour = 0;
  for (unsigned long limit = 4; limit <= 24; ++limit) {
    SCOPED_TRACE("RLIMIT_NOFILE " + std::to_string(limit));
    std::unique_ptr<twintap_on> capture;
    std::unique_ptr<tapshow_on> shown;
    if (viewer)
      shown = std::make_unique<tapshow_on>(pages(), -1, RLIMIT_NOFILE, limit);
    else
      capture = std::make_unique<twintap_on>([&](launch& how) {
        how.limits = {{RLIMIT_NOFILE, limit}};
      });
    program& p = viewer ? *shown->prog : *capture->prog;
    auto ended = [&] { return !p.running(); };
    auto failed_whole = [&] {
      EXPECT_TRUE(exited_with(p.wait_exit(), 6)) << p.screen_dump();
      EXPECT_TRUE(p.screen_contains("Too many open files")) << p.screen_dump();
      EXPECT_TRUE(restored(p));
    };
    if (viewer) {
      ASSERT_TRUE(p.wait_until([&] { return ended() || p.screen_run().starts_with("AAAA"); }));
      if (ended()) {
        failed_whole();
        continue;
      }
      EXPECT_TRUE(at_first_pause(p));
      for (int page = 0; page < 3; ++page) p.send("k");
    } else {
      ASSERT_TRUE(p.wait_until([&] { return ended() || p.screen_contains(prompt); }));
      if (ended()) {
        failed_whole();
        continue;
      }
      ASSERT_TRUE(p.wait_until([&] { return ended() || p.asleep(); }));
      p.send(key::f1);
      ASSERT_TRUE(p.wait_until([&] {
        return ended() ||
               (p.alt_screen() && capture->com1.programmed() && capture->com2.programmed());
      }));
      if (ended()) {
        failed_whole();
        continue;
      }
      p.send(key::f10);
    }
    ++in_colour;
    EXPECT_TRUE(exited_with(p.wait_exit(), 0));
    EXPECT_TRUE(restored(p));
  }
  EXPECT_GT(in_colour, 0) << "no limit let the run start";
}

INSTANTIATE_TEST_SUITE_P(Scarce, ShortOfDescriptors, testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "Tapshow" : "Twintap");
});

// What cannot be had at the start ends the run with a message that names it and status 6,
// the terminal as it was. Sanitizers and valgrind need more of both than these limits give.
struct scarce {
  const char* name;
  int resource;
  unsigned long limit;
  const char* says;     // in the message
  bool viewer = false;  // tapshow, else twintap (one descriptor more is all tapshow needs)
};

void PrintTo(const scarce& s, std::ostream* os) {
  *os << s.name;
}

class ResourceLimits : public testing::TestWithParam<scarce> {};

TEST_P(ResourceLimits, EndTheRunWithAMessageAndTheTerminalAsItWas) {
#if TWINTAP_UNDER_SANITIZER
  GTEST_SKIP() << "a sanitizer's run-time does not start under these limits";
#endif
  const scarce& s = GetParam();
  std::unique_ptr<twintap_on> capture;
  std::unique_ptr<tapshow_on> viewer;
  if (s.viewer)
    viewer = std::make_unique<tapshow_on>(pages(), -1, s.resource, s.limit);
  else
    capture = std::make_unique<twintap_on>([&](launch& how) {
      how.limits = {{s.resource, s.limit}};
    });
  program& p = s.viewer ? *viewer->prog : *capture->prog;
  exit_result end = p.wait_exit();
  EXPECT_TRUE(exited_with(end, 6)) << p.screen_dump();
  EXPECT_TRUE(p.screen_contains(s.says)) << p.screen_dump();
  EXPECT_TRUE(same_modes(p.termios_before(), p.termios_now()));
}

INSTANTIATE_TEST_SUITE_P(Scarce, ResourceLimits,
                         testing::Values(scarce{"FourDescriptors", RLIMIT_NOFILE, 4,
                                                "Too many open files"},
                                         scarce{"LittleMemory", RLIMIT_AS, 16ul << 20,
                                                "thread: Resource temporarily unavailable"},
                                         scarce{"TapshowLittleMemory", RLIMIT_AS, 16ul << 20,
                                                "thread: Resource temporarily unavailable", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
