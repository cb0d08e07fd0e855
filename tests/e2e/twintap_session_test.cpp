// twintap on a terminal: the banner, the key wait, the capture screen and the ways out.
#include <signal.h>
#include <sys/resource.h>

#include <cstring>
#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "testkit/capture_run.h"
#include "testkit/gtest.h"

namespace e2e {
namespace {

using namespace testkit;

TEST(TwintapSession, BannerThenAnyKeyStartsABlankCaptureAndF10Ends) {
  capture_run run;
  program& p = run.prog();
  ASSERT_TRUE(run.wait_prompt());
  EXPECT_TRUE(p.raw_output().starts_with(banner("9600"))) << p.raw_output();
  EXPECT_EQ(p.row_text(0), "");
  EXPECT_EQ(p.row_text(1), "PROTOCOL ANALYSER using COM1 and COM2:");
  EXPECT_EQ(p.row_text(2), "");
  EXPECT_EQ(p.row_text(3),
            "9600 Baud, 8 bits no-parity, or 7 bits odd or even parity, and 1 stop bit.");
  EXPECT_EQ(p.row_text(4), "          (Use function key 'F10' to exit)");
  EXPECT_EQ(p.row_text(5), "");
  EXPECT_EQ(p.row_text(6), "Hit any key to proceed . . .");
  EXPECT_EQ(p.cursor().row, 6);
  EXPECT_EQ(p.cursor().column, 29);
  EXPECT_FALSE(p.alt_screen());

  // A function key gives no character and still proceeds; nothing of it is echoed.
  ASSERT_TRUE(run.start(key::f1));
  EXPECT_EQ(p.raw_output().find("^[OP"), std::string::npos);
  EXPECT_EQ(p.raw_output().find("\x1bOP"), std::string::npos);

  EXPECT_TRUE(exited_with(run.stop(), 0));
  EXPECT_TRUE(run.terminal_restored());
  EXPECT_EQ(run.file_bytes(), std::string());
  EXPECT_TRUE(screen_blank(p));
  EXPECT_EQ(p.cursor().row, 0);
  EXPECT_EQ(p.cursor().column, 0);
}

// F10 at the prompt is a key like any other: the capture starts and goes on.
TEST(TwintapSession, F10AtThePromptStartsTheCaptureAndDoesNotEndIt) {
  capture_run run;
  program& p = run.prog();
  ASSERT_TRUE(run.start(key::f10));
  ASSERT_TRUE(run.line(1).write("still here"));
  ASSERT_TRUE(p.wait_for([&] { return shown_by_line(p).line1 == "stillhere"; }, default_timeout,
                         "line 1's bytes"));
  EXPECT_TRUE(p.running());
  EXPECT_TRUE(exited_with(run.stop(), 0));
  EXPECT_EQ(run.file_bytes(), "still here");
  EXPECT_TRUE(run.terminal_restored());
}

TEST(TwintapSession, CtrlCAtThePromptEndsBySigintWithTheTerminalRestored) {
  capture_run run;
  program& p = run.prog();
  ASSERT_TRUE(run.wait_prompt());
  p.send(key::ctrl_c);
  EXPECT_TRUE(killed_by(p.wait_exit(), SIGINT));
  EXPECT_TRUE(run.terminal_restored());
  EXPECT_EQ(run.file_bytes(), std::string());
}

// Rates as typed: the banner repeats the argument's text, whatever follows the digits.
class TwintapAcceptedRate : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(TwintapAcceptedRate, BannerShowsTheArgumentAndTheCaptureRuns) {
  const std::vector<std::string>& args = GetParam();
  std::vector<std::string> extra(args.begin() + 1, args.end());
  capture_run run(args[0], {}, 25, 80, extra);
  program& p = run.prog();
  ASSERT_TRUE(run.wait_prompt());
  EXPECT_TRUE(p.raw_output().starts_with(banner(args[0]))) << p.raw_output();
  EXPECT_EQ(p.row_text(3),
            args[0] + " Baud, 8 bits no-parity, or 7 bits odd or even parity, and 1 stop bit.");
  ASSERT_TRUE(run.start(key::enter));
  ASSERT_TRUE(run.line(2).write("ok"));
  ASSERT_TRUE(p.wait_for([&] { return shown_by_line(p).line2 == "ok"; }, default_timeout,
                         "line 2's bytes"));
  EXPECT_TRUE(exited_with(run.stop(), 0));
  EXPECT_EQ(run.file_bytes(), "\xEF\xEB");
}

INSTANTIATE_TEST_SUITE_P(Rates, TwintapAcceptedRate,
                         testing::Values(std::vector<std::string>{"300"},
                                         std::vector<std::string>{"+1200"},
                                         std::vector<std::string>{"01200"},
                                         std::vector<std::string>{"9600x"},
                                         std::vector<std::string>{"4800", "third", "fourth"}));

// A signal during the capture ends it as F10 would, then ends the process by that signal.
// At the prompt nothing has been captured: the signal ends the process at once, the capture
// file stays empty.
struct signal_case {
  int signal;
  bool capturing;
};
void PrintTo(const signal_case& c, std::ostream* os) {
  *os << strsignal(c.signal) << (c.capturing ? " during the capture" : " at the prompt");
}

class TwintapSignal : public testing::TestWithParam<signal_case> {};

TEST_P(TwintapSignal, WritesWhatWasShownAndEndsByTheSignal) {
  const signal_case& c = GetParam();
  capture_run run;
  program& p = run.prog();
  std::string shown;
  if (c.capturing) {
    ASSERT_TRUE(run.start());
    ASSERT_TRUE(run.line(1).write("ab"));
    ASSERT_TRUE(p.wait_for([&] { return shown_by_line(p).line1 == "ab"; }, default_timeout,
                           "line 1's bytes"));
    ASSERT_TRUE(run.line(2).write("c"));
    ASSERT_TRUE(p.wait_for([&] { return shown_by_line(p).line2 == "c"; }, default_timeout,
                           "line 2's byte"));
    shown = "ab\xE3";
  } else {
    ASSERT_TRUE(run.wait_prompt());
  }
  p.signal(c.signal);
  EXPECT_TRUE(killed_by(p.wait_exit(), c.signal));
  EXPECT_EQ(run.file_bytes(), shown);
  EXPECT_TRUE(run.terminal_restored());
}

INSTANTIATE_TEST_SUITE_P(Signals, TwintapSignal,
                         testing::Values(signal_case{SIGTERM, true}, signal_case{SIGHUP, true},
                                         signal_case{SIGINT, true}, signal_case{SIGTERM, false},
                                         signal_case{SIGHUP, false}, signal_case{SIGINT, false}),
                         [](const auto& info) {
                           const char* name = info.param.signal == SIGTERM  ? "Sigterm"
                                              : info.param.signal == SIGHUP ? "Sighup"
                                                                            : "Sigint";
                           return std::string(name) +
                                  (info.param.capturing ? "DuringTheCapture" : "AtThePrompt");
                         });

TEST(TwintapSession, WriteFailureIsReportedWithStatus5) {
  capture_run run("9600", "/dev/full");
  program& p = run.prog();
  ASSERT_TRUE(run.start());
  ASSERT_TRUE(run.line(1).write("lost"));
  ASSERT_TRUE(p.wait_for([&] { return shown_by_line(p).line1 == "lost"; }, default_timeout,
                         "line 1's bytes"));
  EXPECT_TRUE(exited_with(run.stop(), 5));
  EXPECT_TRUE(p.raw_output().ends_with("Failed to write output file /dev/full\r\n"));
  EXPECT_EQ(p.row_text(0), "Failed to write output file /dev/full");
  EXPECT_TRUE(run.terminal_restored());
}

// A file size limit met at the write-out is a write error like a full disk: reported, with
// the terminal restored, not an end by SIGXFSZ that leaves it raw.
// However the capture ended, by F10 or by a signal, a write-out that fails is reported.
class TwintapFileSizeLimit : public testing::TestWithParam<int> {};

TEST_P(TwintapFileSizeLimit, AtTheWriteOutIsReportedWithStatus5) {
  const int sig = GetParam();
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit small = before;
  small.rlim_cur = 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto run = std::make_unique<capture_run>();  // the program inherits the limit
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
  program& p = run->prog();
  ASSERT_TRUE(run->start());
  std::string traffic(40, 'q');
  ASSERT_TRUE(run->line(1).write(traffic));
  ASSERT_TRUE(p.wait_for([&] { return shown_by_line(p).line1 == traffic; }, default_timeout,
                         "line 1's bytes"));
  if (sig == 0) {
    EXPECT_TRUE(exited_with(run->stop(), 5));
  } else {
    p.signal(sig);
    EXPECT_TRUE(exited_with(p.wait_exit(), 5));
  }
  EXPECT_TRUE(p.raw_output().ends_with("Failed to write output file " + run->file() + "\r\n"));
  EXPECT_TRUE(run->terminal_restored());
}

INSTANTIATE_TEST_SUITE_P(Endings, TwintapFileSizeLimit, testing::Values(0, SIGTERM, SIGHUP),
                         [](const auto& info) {
                           return info.param == 0 ? std::string("F10")
                                                  : std::string(sigabbrev_np(info.param));
                         });

}  // namespace
}  // namespace e2e
