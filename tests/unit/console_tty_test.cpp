// The console on a terminal (a pseudo-terminal here): raw input while keys are read, colour
// text mode only where the terminal shows colour, and the terminal given back as it was on
// every way out. Each case runs in a child process on the terminal's slave side; the test
// reads what reached the terminal from the master side. The drawing itself is checked end to
// end through a terminal emulator.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "console/console.h"
#include "platform/cpu.h"
#include "platform/cpu_probe.h"
#include "platform/halt_work.h"
#include "testkit/gtest.h"
#include "testkit/process.h"

using testkit::exited_with;
using testkit::killed_by;

namespace {

// Whether out holds an SGR sequence whose last parameter is attribute, directly followed by
// text: ESC [ then any parameters, attribute, m, text.
bool sets_then_shows(const std::string& out, const std::string& attribute,
                     const std::string& text) {
  std::string tail = attribute + "m" + text;
  for (size_t at = out.find(tail); at != std::string::npos; at = out.find(tail, at + 1)) {
    size_t k = at;
    while (k > 0 && (std::isdigit(static_cast<unsigned char>(out[k - 1])) || out[k - 1] == ';'))
      --k;
    // The attribute is a whole parameter: at the sequence's start or after a separator.
    bool whole = k == at || out[at - 1] == ';';
    if (whole && k >= 2 && out[k - 1] == '[' && out[k - 2] == '\x1b') return true;
  }
  return false;
}

bool same_modes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

int master_fd = -1;  // the child types its own keys here

// Types keys at the terminal, from the child.
void type(const char* keys) {
  if (write(master_fd, keys, std::strlen(keys)) < 0) _exit(101);
}

bool raw_input() {
  termios t;
  if (tcgetattr(STDIN_FILENO, &t) != 0) return false;
  return !(t.c_lflag & (ICANON | ECHO | ISIG)) && !(t.c_iflag & (IXON | ICRNL));
}

class ConsoleTty : public testing::Test {
 protected:
  void SetUp() override {
    winsize size{};
    size.ws_row = 25;
    size.ws_col = 80;
    ASSERT_EQ(openpty(&master_fd, &slave_, nullptr, nullptr, &size), 0);
    ASSERT_EQ(fcntl(master_fd, F_SETFL, O_NONBLOCK), 0);
    ASSERT_EQ(tcgetattr(slave_, &before_), 0);
  }
  void TearDown() override {
    close(master_fd);
    close(slave_);
  }

  // Runs body in a child whose standard input and output are the terminal; the child ends
  // through exit() with body's result. Collects the output until the child has ended; the
  // wait status.
  // watch sees the output as it comes, with the child's pid.
  int run(const char* term, const std::function<int()>& body,
          const std::function<void(pid_t, const std::string&)>& watch = {}) {
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
      setenv("TERM", term, 1);
      setenv("LC_ALL", "C.UTF-8", 1);
      unsetenv("LINES");
      unsetenv("COLUMNS");
      if (dup2(slave_, STDIN_FILENO) < 0 || dup2(slave_, STDOUT_FILENO) < 0) _exit(100);
      std::exit(body());
    }
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      pollfd out = {master_fd, POLLIN, 0};
      poll(&out, 1, 100);
      drain();
      if (watch) watch(pid, output_);
      if (waitpid(pid, &status, WNOHANG) == pid) break;
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "the child did not end";
        break;
      }
    }
    drain();
    return status;
  }
  void drain() {
    char buf[4096];
    for (ssize_t n; (n = read(master_fd, buf, sizeof buf)) > 0;) output_.append(buf, n);
  }
  termios now() const {
    termios t{};
    tcgetattr(slave_, &t);
    return t;
  }
  // The terminal after a colour text session: off the alternate screen, keypad transmit
  // off, cursor shown, and the normal screen cleared with the cursor home last of all.
  testing::AssertionResult restored_after_colour() const {
    size_t in = output_.find("\x1b[?1049h");
    size_t out = output_.rfind("\x1b[?1049l");
    if (in == std::string::npos || out == std::string::npos || out < in)
      return testing::AssertionFailure() << "no alternate screen session in " << shown();
    std::string after = output_.substr(out);
    if (after.find("\x1b[?1l") == std::string::npos || after.find("\x1b[?25h") == std::string::npos)
      return testing::AssertionFailure() << "keypad or cursor not restored: " << shown();
    if (!output_.ends_with("\x1b[H\x1b[2J"))
      return testing::AssertionFailure() << "not cleared last: " << shown();
    if (!same_modes(now(), before_)) return testing::AssertionFailure() << "modes changed";
    return testing::AssertionSuccess();
  }
  std::string shown() const {
    std::string s;
    for (unsigned char c : output_) s += c == 0x1b ? std::string("\\e") : std::string(1, c);
    return s;
  }

  int slave_ = -1;
  termios before_{};
  std::string output_;
};

TEST_F(ConsoleTty, KeysMakeInputRawUntilModeMinusOne) {
  int status = run("dumb", [] {
    if (raw_input()) return 1;
    console::_bios_keybrd(1);
    if (!raw_input()) return 2;
    console::_setvideomode(-1);
    return raw_input() ? 3 : 0;
  });
  EXPECT_TRUE(exited_with(status, 0));
  EXPECT_TRUE(same_modes(now(), before_));
  EXPECT_EQ(shown(), "");  // no colour text mode, nothing to clear
}

TEST_F(ConsoleTty, ExitWithoutModeMinusOneRestoresTheModes) {
  int status = run("xterm-256color", [] {
    console::_bios_keybrd(1);
    type("k");
    return console::getch() == 'k' ? 0 : 1;
  });
  EXPECT_TRUE(exited_with(status, 0));
  EXPECT_TRUE(same_modes(now(), before_));
}

TEST_F(ConsoleTty, CtrlCAtGetchEndsBySigintWithTheModesRestored) {
  int status = run("xterm-256color", [] {
    console::_bios_keybrd(1);
    type("\x03");
    console::getch();
    return 1;
  });
  EXPECT_TRUE(killed_by(status, SIGINT));
  EXPECT_TRUE(same_modes(now(), before_));
}

TEST_F(ConsoleTty, ModeThreeIsRefusedWithoutCursorAddressingAndNothingIsWritten) {
  for (const char* term : {"dumb", "no-such-terminal"}) {
    SCOPED_TRACE(term);
    output_.clear();
    int status = run(term, [] {
      if (console::_setvideomode(3) != 0) return 1;
      console::_outtext("A\x7F");
      return 0;
    });
    EXPECT_TRUE(exited_with(status, 0));
    EXPECT_EQ(shown(), "A\u2302");
    EXPECT_TRUE(same_modes(now(), before_));
  }
}

// Without colours line 2's background is reverse video; the end of the mode clears.
TEST_F(ConsoleTty, ModeThreeWithoutColoursShowsLineTwoInReverseVideo) {
  int status = run("xterm-mono", [] {
    if (console::_setvideomode(3) != 25) return 1;
    console::_setbkcolor(1);
    console::_outtext("ab");
    console::_setbkcolor(4);
    console::_outtext("CD");
    console::_setvideomode(-1);
    return 0;
  });
  EXPECT_TRUE(exited_with(status, 0));
  size_t ab = output_.find("ab"), reverse = output_.find("\x1b[7m"), cd = output_.find("CD");
  ASSERT_NE(cd, std::string::npos) << shown();
  EXPECT_LT(ab, reverse) << shown();
  EXPECT_LT(reverse, cd) << shown();
  for (const char* colour : {"\x1b[44m", "\x1b[41m"})
    EXPECT_EQ(output_.find(colour), std::string::npos) << "a colour in " << shown();
  EXPECT_TRUE(output_.ends_with("\x1b[H\x1b[2J")) << shown();
  EXPECT_TRUE(same_modes(now(), before_));
}

TEST_F(ConsoleTty, ModeThreeSessionEndsWithTheTerminalAsItWas) {
  int status = run("xterm-256color", [] {
    if (console::_setvideomode(3) != 25) return 1;
    if (!raw_input()) return 2;
    console::_setbkcolor(1);
    console::_outtext("hi");
    type("k");
    if (console::getch() != 'k') return 3;
    console::_setvideomode(-1);
    return raw_input() ? 4 : 0;
  });
  EXPECT_TRUE(exited_with(status, 0));
  EXPECT_TRUE(restored_after_colour());
  // The last frame: the text on PC blue, which is the terminal's colour 4, set with
  // whatever else changed in one sequence.
  EXPECT_TRUE(sets_then_shows(output_, "44", "hi")) << shown();
}

TEST_F(ConsoleTty, CtrlCInColourModeIsAKeyAtBiosKeybrd) {
  int status = run("xterm-256color", [] {
    if (console::_setvideomode(3) != 25) return 1;
    // A capture loop polls before any key comes.
    if (console::_bios_keybrd(1) != 0) return 3;
    type("\x03");
    return console::_bios_keybrd(0) == 0x2E03 ? 0 : 2;
  });
  EXPECT_TRUE(exited_with(status, 0));
  EXPECT_TRUE(restored_after_colour());
}

// A change too early for a frame, right after one the program drew itself, is left for the
// program: the terminal thread is not woken for it. A program that then halts with nothing
// more to show draws it when its halt's next tick brings nothing, not at some later change.
TEST_F(ConsoleTty, AChangeTooEarlyForAFrameIsDrawnAtTheHaltsNextTick) {
  bool typed = false, stopped = false;
  int status = run(
      "xterm-256color",
      [] {
        static platform::halt_work halt;
        console::draw_at_halt(halt);
        platform::halt_with(&halt);
        if (console::_setvideomode(3) != 25) return 1;
        console::_outtext("first");
        // Typed once the first frame is on the terminal. The terminal thread's clock finds
        // nothing more to draw and it waits for a change: a loaded machine that has it wait
        // longer only leaves the last change to it, and the case passes as before.
        if (console::getch() != 'k') return 2;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // A halt, as the capture loop's between bytes: from then on the program draws.
        std::thread waker([] {
          while (!platform::halted()) std::this_thread::yield();
          platform::wake();
        });
        platform::hlt(platform::hlt_arm());
        waker.join();
        // Each pass ends at the keyboard look, as the capture loop's: a frame, then a change
        // right behind it.
        console::_outtext("second");
        console::_bios_keybrd(1);
        console::_outtext("third");
        console::_bios_keybrd(1);
        // Halted until the stop signal, which ends the capture as F10 does.
        for (;;) {
          uint32_t seen = platform::hlt_arm();
          if (console::_bios_keybrd(1) != 0) break;
          platform::hlt(seen);
        }
        console::_setvideomode(-1);
        return 0;
      },
      [&](pid_t pid, const std::string& out) {
        if (!typed && out.find("first") != std::string::npos) {
          type("k");
          typed = true;
        }
        if (typed && !stopped && out.find("third") != std::string::npos) {
          kill(pid, SIGTERM);
          stopped = true;
        }
      });
  EXPECT_TRUE(stopped) << "the last change was never drawn: " << shown();
  EXPECT_TRUE(killed_by(status, SIGTERM));
}

TEST_F(ConsoleTty, SignalAtAWaitRestoresTheTerminalThenEndsByIt) {
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    output_.clear();
    static int to_send;
    to_send = sig;
    int status = run("xterm-256color", [] {
      if (console::_setvideomode(3) != 25) return 1;
      console::_outtext("x");
      kill(getpid(), to_send);
      console::getch();
      return 2;
    });
    EXPECT_TRUE(killed_by(status, sig));
    EXPECT_TRUE(restored_after_colour());
  }
}

}  // namespace
