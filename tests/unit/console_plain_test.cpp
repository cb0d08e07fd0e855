// The console where standard output is not a terminal and standard input is a file or a
// pipe: colour text mode is refused, _outtext writes plain characters, keys are read from
// standard input with the same decoder, and its end ends every wait. Each case runs in a
// child process of its own, so the console starts fresh and its exit handling runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "console/console.h"
#include "format/show_tagged.h"
#include "testkit/gtest.h"
#include "testkit/process.h"

using testkit::exited_with;
using testkit::killed_by;

namespace {

class ConsolePlain : public testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/console-plain-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    std::remove(out_path().c_str());
    std::remove(in_path().c_str());
    rmdir(dir_.c_str());
  }
  std::string out_path() const { return dir_ + "/out"; }
  std::string in_path() const { return dir_ + "/in"; }

  // Runs body in a child with standard input from a file holding keys and standard output
  // into a file; the child ends through exit() with body's result. The wait status.
  int run(const std::string& keys, const std::function<int()>& body,
          const char* locale = "C.UTF-8") {
    std::ofstream(in_path(), std::ios::binary) << keys;
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
      setenv("TERM", "xterm-256color", 1);
      setenv("LC_ALL", locale, 1);
      if (!std::freopen(in_path().c_str(), "rb", stdin) ||
          !std::freopen(out_path().c_str(), "wb", stdout))
        _exit(100);
      std::exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  }
  std::string output() const {
    std::ifstream in(out_path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // The output is one way's bytes, the mark, then the other way's: the same, each more than
  // least bytes.
  void expect_two_ways_alike(char mark, size_t least) const {
    std::string out = output();
    size_t bar = out.size() / 2;
    ASSERT_EQ(out.size() % 2, 1u);
    EXPECT_EQ(out[bar], mark);
    EXPECT_GT(bar, least);
    EXPECT_TRUE(out.compare(0, bar, out, bar + 1, bar) == 0) << "the two ways differ";
  }

  std::string dir_;
};

struct plain_case {
  const char* locale;
  std::string text;  // what the terminal gets for "AB", DEL, "^"
};

TEST_F(ConsolePlain, ModeThreeIsRefusedAndTextGoesOutAsCharacters) {
  for (const plain_case& c : {plain_case{"C.UTF-8", "AB\u2302^"}, plain_case{"C", "AB?^"}}) {
    SCOPED_TRACE(c.locale);
    int status = run(
        "",
        [] {
          if (console::_setvideomode(3) != 0) return 1;
          console::_setbkcolor(4);
          console::_outtext("AB");
          console::_outtext("\x7F");
          console::_outtext("^");
          return 0;
        },
        c.locale);
    EXPECT_TRUE(exited_with(status, 0));
    EXPECT_EQ(output(), c.text);
  }
}

// One printable character goes the short way into the plain stream, a longer text the other:
// the same bytes either way, across the stream's block ends, in the order written.
TEST_F(ConsolePlain, OneCharacterAtATimeWritesWhatLongerTextsWrite) {
  constexpr int rounds = 300;  // well over one block of 64 KiB each way
  int status = run("", [] {
    for (int round = 0; round < rounds; ++round)
      for (int v = 1; v < 256; ++v) {
        char text[2] = {static_cast<char>(v), 0};
        console::_outtext(text);
      }
    console::_outtext("|");
    for (int round = 0; round < rounds; ++round)
      for (int v = 1; v < 256; v += 2) {
        char text[3] = {static_cast<char>(v), static_cast<char>(v + 1 < 256 ? v + 1 : 0), 0};
        console::_outtext(text);
      }
    return 0;
  });
  EXPECT_TRUE(exited_with(status, 0));
  expect_two_ways_alike('|', size_t{1} << 16);
}

// show_tagged puts a byte's caret with no branch on whether there is one: the same bytes as
// writing the caret and the character one _outtext each, for every byte, across the block
// ends, also where its step writes between the two (the second goes after what the step put).
TEST_F(ConsolePlain, ShowTaggedWritesWhatItsTwoWritesWrite) {
  constexpr int rounds = 500;  // over two blocks of 64 KiB each way
  for (bool step_writes : {false, true}) {
    SCOPED_TRACE(step_writes ? "the step writes" : "the step counts");
    int status = run("", [step_writes] {
      int steps = 0;
      auto step = [&](bool write) {
        steps += write;
        if (write && step_writes) console::_outtext("|");
      };
      for (int round = 0; round < rounds; ++round)
        for (int v = 0; v < 256; ++v) format::show_tagged(static_cast<uint8_t>(v), step);
      int writes = 0;
      console::_outtext("#");
      for (int round = 0; round < rounds; ++round)
        for (int v = 0; v < 256; ++v) {
          auto data = static_cast<uint8_t>(v & 0x7F);
          std::string text;
          if (format::is_control(data))
            text = {format::caret, format::caret_char(data)};
          else
            text = {static_cast<char>(data)};
          for (char c : text) {
            ++writes;
            if (step_writes) console::_outtext("|");
            const char one[2] = {c, 0};
            console::_outtext(one);
          }
        }
      return steps == writes ? 0 : 1;
    });
    EXPECT_TRUE(exited_with(status, 0)) << "a step before each write";
    expect_two_ways_alike('#', size_t{1} << 17);
  }
}

// While the text goes plain the background is kept apart from the video memory: each set
// answers the one before, and the own memory's background is the last set there, both when a
// screen is installed over it and when the plain way comes back.
TEST_F(ConsolePlain, TheBackgroundSetWhileTextGoesPlainIsTheOwnVideoMemorys) {
  int status = run("", [] {
    console::video_memory installed;
    int failed = 0;
    auto expect = [&failed](int32_t got, int32_t want) { failed += got != want; };
    expect(console::_setbkcolor(4), 0);
    expect(console::_setbkcolor(1 | 0x18), 4);  // only bits 0-2 count
    expect(console::_setbkcolor(2), 1);
    console::install_video(&installed);
    expect(console::_setbkcolor(5), 0);
    expect(console::video().attribute(), 0x57);
    console::install_video(nullptr);
    expect(console::video().attribute(), 0x27);
    expect(console::_setbkcolor(3), 2);
    expect(console::_setbkcolor(6), 3);
    console::install_video(&installed);
    console::install_video(nullptr);
    expect(console::video().attribute(), 0x67);
    // show_tagged sets it too, on its way.
    format::show_tagged(format::tag_line2('A'), [](bool) {});
    expect(console::_setbkcolor(0), format::line2_background);
    format::show_tagged(format::tag_line1('\r'), [](bool) {});
    expect(console::_setbkcolor(0), format::line1_background);
    return failed;
  });
  EXPECT_TRUE(exited_with(status, 0)) << "sets that answered wrong: " << WEXITSTATUS(status);
}

// What show_tagged puts goes out by itself while the program is busy elsewhere (it reads a
// pipe, say), each time again once the clock has sent the last and gone to sleep.
TEST_F(ConsolePlain, WhatShowTaggedPutsGoesOutWhileTheProgramIsElsewhere) {
  int status = run("", [] {
    auto step = [](bool) {};
    std::string sent;
    for (const char* round : {"AT\r", "\x81OK\x8D\x8A", "\x1B"}) {
      for (const char* b = round; *b; ++b) {
        auto tagged = static_cast<uint8_t>(*b);
        format::show_tagged(tagged, step);
        const format::shown_byte& shown = format::shown_bytes[tagged];
        if (shown.control) sent += format::caret;
        sent += shown.shown;
      }
      bool out = testkit::eventually([&] {
        struct stat written;
        return fstat(STDOUT_FILENO, &written) == 0 &&
               static_cast<size_t>(written.st_size) == sent.size();
      });
      if (!out) return 1;
    }
    return 0;
  });
  EXPECT_TRUE(exited_with(status, 0)) << "a round's text did not go out by itself";
  EXPECT_EQ(output(), "AT^M^AOK^M^J^[");
}

TEST_F(ConsolePlain, GetchDecodesKeysAndTheEndOfInputEndsEveryWait) {
  int status = run("a\x1b[21~\x1bOP\r", [] {
    int want[] = {'a', 0, 0x44, 0, 0x3B, '\r', 0, 0};
    for (int i = 0; i < 8; ++i) {
      if (console::getch() != want[i]) return 10 + i;
    }
    return console::_bios_keybrd(1) == 0 && console::_bios_keybrd(0) == 0 ? 0 : 2;
  });
  EXPECT_TRUE(exited_with(status, 0));
}

TEST_F(ConsolePlain, GetchFlushesStandardOutputBeforeItWaits) {
  int status = run("k", [] {
    std::printf("Hit any key . . . ");
    if (console::getch() != 'k') return 1;
    // Nothing has flushed the fully buffered output since, but getch.
    struct stat written;
    if (fstat(STDOUT_FILENO, &written) != 0) return 2;
    return written.st_size == 18 ? 0 : 3;
  });
  EXPECT_TRUE(exited_with(status, 0));
  EXPECT_EQ(output(), "Hit any key . . . ");
}

TEST_F(ConsolePlain, EscAtTheEndOfInputIsTheEscKey) {
  int status = run("\x1b", [] { return console::_bios_keybrd(0) == 0x011B ? 0 : 1; });
  EXPECT_TRUE(exited_with(status, 0));
}

TEST_F(ConsolePlain, CtrlCAtGetchIsTheBreak) {
  int status =
      run("\x03"
          "a",
          [] {
            console::getch();
            return 1;
          });
  EXPECT_TRUE(killed_by(status, SIGINT));
}

TEST_F(ConsolePlain, CtrlCAtBiosKeybrdIsAKey) {
  int status = run("\x03", [] { return console::_bios_keybrd(0) == 0x2E03 ? 0 : 1; });
  EXPECT_TRUE(exited_with(status, 0));
}

// A program that polls the keyboard is capturing: a terminating signal gives it F10, ahead of
// any key, and the process ends by that signal once the program has ended its own way.
TEST_F(ConsolePlain, SignalWhilePollingIsF10ThenTheSignalAtExit) {
  int status = run("", [] {
    int line[2];
    if (pipe(line) != 0 || dup2(line[0], STDIN_FILENO) < 0) return 1;  // input that never ends
    if (console::_bios_keybrd(1) != 0) return 2;
    kill(getpid(), SIGTERM);
    if (console::_bios_keybrd(0) != 0x4400) return 3;
    return 0;
  });
  EXPECT_TRUE(killed_by(status, SIGTERM));
}

TEST_F(ConsolePlain, SignalAtAGetchWaitEndsTheProcess) {
  int status = run("", [] {
    int line[2];
    if (pipe(line) != 0 || dup2(line[0], STDIN_FILENO) < 0) return 1;
    kill(getpid(), SIGTERM);
    console::getch();
    return 2;
  });
  EXPECT_TRUE(killed_by(status, SIGTERM));
}

}  // namespace
