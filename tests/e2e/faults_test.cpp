// Faults end to end: serial lines that go away, the user's terminal hanging up, and the
// programs' waits, where they must sleep until something happens instead of spinning.
#include <signal.h>

#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testkit/capture_run.h"
#include "testkit/gtest.h"

namespace e2e {
namespace {

using namespace testkit;

// --- sleeping where the program waits ---

// One event the program must take (a key, a resize): sends it and gives the test that it
// has been taken.
using event = std::function<std::function<bool()>(int i)>;

// What a wait may cost. A program that sleeps between events wakes a few times for each
// (the thread that reads the terminal, the one that waits for the key, a frame); the
// allowance is many times that, for sanitizers and valgrind on a loaded machine. A thread
// that spins, or polls a device that is gone, is never asleep between the events, and its
// processor time soon runs past the allowance while the test waits for it to sleep.
constexpr long long wakeups_allowed = 400, wakeups_per_event = 40;
constexpr long long ticks_allowed = 100, ticks_per_event = 10;
constexpr int events = 20;

// Sends the events one at a time; after each, waits until it has been taken and every
// thread of the program is asleep again. From the first wait on, the program's wake-ups and
// processor time must stay within the allowance.
testing::AssertionResult sleeps_between(program& p, const event& send, std::string_view what) {
  constexpr long long most_wakeups = wakeups_allowed + wakeups_per_event * events;
  constexpr long long most_ticks = ticks_allowed + ticks_per_event * events;
  process_usage before = p.usage(), cost;
  auto over = [&] {
    process_usage now = p.usage();
    cost = {now.wakeups - before.wakeups, now.ticks - before.ticks};
    return cost.wakeups > most_wakeups || cost.ticks > most_ticks;
  };
  auto failure = [&](std::string_view at) {
    return testing::AssertionFailure()
           << "the program ran up " << cost.wakeups << " wake-ups and " << cost.ticks
           << " clock ticks " << at << " (allowed " << most_wakeups << " and " << most_ticks << ")";
  };
  std::function<bool()> taken = [] { return true; };
  for (int i = 0; i <= events; ++i) {
    // Before the first event: the program has settled into its wait.
    std::string state = i == 0 ? "the program asleep before the " + std::string(what)
                               : std::string(what) + " " + std::to_string(i - 1) +
                                     " taken and the program asleep again";
    if (auto r =
            p.wait_until([&] { return over() || (taken() && p.asleep()); }, default_timeout, state);
        !r)
      return r << "\n(" << cost.wakeups << " wake-ups and " << cost.ticks << " clock ticks)";
    if (over()) return failure("waiting for " + state);
    if (i < events) taken = send(i);
  }
  testing::Test::RecordProperty(std::string(what) + " wakeups", std::to_string(cost.wakeups));
  testing::Test::RecordProperty(std::string(what) + " ticks", std::to_string(cost.ticks));
  return testing::AssertionSuccess();
}

// A key that the capture drops: taken once the program has read it from its terminal.
event dropped_key(program& p) {
  return [&p](int) -> std::function<bool()> {
    long long before = p.bytes_read();
    p.send("a");
    return [&p, before] { return p.bytes_read() > before; };
  };
}

// A resize to 26 rows and back: the signal wakes the program as it is sent.
event resize(program& p) {
  return [&p](int i) -> std::function<bool()> {
    p.resize(i % 2 ? 25 : 26, 80);
    return [] { return true; };
  };
}

TEST(TwintapWaits, AtThePromptSleepsBetweenResizes) {
  capture_run run;
  program& p = run.prog();
  ASSERT_TRUE(run.wait_prompt());
  EXPECT_TRUE(sleeps_between(p, resize(p), "resizes at the prompt"));
  ASSERT_TRUE(run.start());
  EXPECT_TRUE(exited_with(run.stop(), 0));
  EXPECT_TRUE(run.terminal_restored());
  EXPECT_EQ(run.file_bytes(), std::string());
}

// Traffic on both lines, then some of them unplugged (their pseudo-terminal masters closed,
// as when a USB adapter is pulled): the capture goes on, sleeping while nothing comes, and
// F10 writes everything that was shown.
class TwintapLinesGone : public testing::TestWithParam<std::vector<int>> {};

TEST_P(TwintapLinesGone, CaptureSleepsAndF10WritesWhatWasShown) {
  capture_run run;
  program& p = run.prog();
  ASSERT_TRUE(run.start());
  ASSERT_TRUE(run.line(1).write("ab"));
  ASSERT_TRUE(p.wait_for([&] { return shown_by_line(p).line1 == "ab"; }, default_timeout,
                         "line 1's bytes"));
  ASSERT_TRUE(run.line(2).write("CD"));
  ASSERT_TRUE(p.wait_for([&] { return shown_by_line(p).line2 == "CD"; }, default_timeout,
                         "line 2's bytes"));
  for (int line : GetParam()) run.line(line).unplug();

  EXPECT_TRUE(sleeps_between(p, dropped_key(p), "dropped keys"));
  EXPECT_TRUE(p.running());
  EXPECT_EQ(p.screen_run().substr(0, 4), "abCD");
  EXPECT_EQ(shown_by_line(p).line1, "ab");
  EXPECT_EQ(shown_by_line(p).line2, "CD");
  EXPECT_TRUE(exited_with(run.stop(), 0));
  EXPECT_EQ(run.file_bytes(), "ab" + tagged(2, "CD"));
  EXPECT_TRUE(run.terminal_restored());
}

INSTANTIATE_TEST_SUITE_P(Lines, TwintapLinesGone,
                         testing::Values(std::vector<int>{}, std::vector<int>{1},
                                         std::vector<int>{2}, std::vector<int>{1, 2}),
                         [](const auto& info) {
                           std::string name = "Unplugged";
                           for (int line : info.param) name += std::to_string(line);
                           return info.param.empty() ? std::string("NoneUnplugged") : name;
                         });

// tapshow sleeps at each pause until a key turns the page, and at the end until the last
// key; a resize there redraws and it sleeps again.
TEST(TapshowWaits, SleepsAtEachPauseAndAtTheEnd) {
  // Write w (from 1) is letter w / 2000: the screen at a pause, or at the end, shows its
  // page's 1999 writes in one letter and its last cell blank.
  auto letter = [](int page) { return static_cast<char>('A' + page % 26); };
  auto page_shown = [&](int page) { return std::string(1999, letter(page)) + " "; };
  scratch_dir dir;
  std::string bytes;
  for (int w = 1; w < 2000 * (events + 1); ++w) bytes += letter(w / 2000);
  write_file(dir.file("cap.bin"), bytes);
  launch how;
  how.args = {dir.file("cap.bin")};
  program p(binary("tapshow"), how);
  ASSERT_TRUE(p.wait_for([&] { return p.alt_screen() && p.screen_run() == page_shown(0); },
                         default_timeout, "the first pause"));
  event page = [&](int i) -> std::function<bool()> {
    p.send("k");
    return [&, i] { return p.screen_run() == page_shown(i + 1); };
  };
  ASSERT_TRUE(sleeps_between(p, page, "pages"));
  EXPECT_TRUE(sleeps_between(p, resize(p), "resizes at the end"));
  EXPECT_TRUE(p.running());
  // The last redraw may still be on its way to the terminal.
  EXPECT_TRUE(p.wait_for([&] { return p.screen_run() == page_shown(events); }, default_timeout,
                         "the last page redrawn"));
  p.send("k");
  EXPECT_TRUE(exited_with(p.wait_exit(), 0));
  EXPECT_TRUE(same_modes(p.termios_before(), p.termios_now()));
  EXPECT_FALSE(p.alt_screen());
}

// --- the user's terminal goes away ---

// Closing the terminal hangs it up, which sends SIGHUP: during the capture what was shown is
// written out first; at the prompt there is nothing to write. Either way the program ends by
// the signal and does not hang on a terminal that is gone.
class TwintapHangUp : public testing::TestWithParam<bool> {};

TEST_P(TwintapHangUp, WritesWhatWasShownAndEndsBySighup) {
  const bool capturing = GetParam();
  capture_run run;
  program& p = run.prog();
  std::string shown;
  if (capturing) {
    ASSERT_TRUE(run.start());
    ASSERT_TRUE(run.line(2).write("up"));
    ASSERT_TRUE(p.wait_for([&] { return shown_by_line(p).line2 == "up"; }, default_timeout,
                           "line 2's bytes"));
    ASSERT_TRUE(run.line(1).write("x"));
    ASSERT_TRUE(p.wait_for([&] { return shown_by_line(p).line1 == "x"; }, default_timeout,
                           "line 1's byte"));
    shown = tagged(2, "up") + "x";
  } else {
    ASSERT_TRUE(run.wait_prompt());
  }
  p.hang_up();
  EXPECT_TRUE(killed_by(p.wait_exit(), SIGHUP));
  EXPECT_EQ(run.file_bytes(), shown);
}

INSTANTIATE_TEST_SUITE_P(Phases, TwintapHangUp, testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "DuringTheCapture" : "AtThePrompt");
});

}  // namespace
}  // namespace e2e
