// twintap's journal: every byte of a session appended to the file TWINTAP_JOURNAL names,
// across every lap of the ring, written out while the capture runs and whole at the end.
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "testkit/capture_run.h"
#include "testkit/gtest.h"

namespace e2e {
namespace {

using namespace testkit;

using namespace std::string_literals;

// A capture whose journal is journal.bin in a directory of its own, holding earlier bytes
// before the program starts.
struct journal_run {
  explicit journal_run(std::string_view earlier = {}) {
    if (!earlier.empty()) write_file(journal, earlier);
    run = std::make_unique<capture_run>("9600", "", 25, 80, std::vector<std::string>{},
                                        std::vector<std::string>{"TWINTAP_JOURNAL=" + journal});
  }
  scratch_dir journal_dir;
  std::string journal = journal_dir.file("journal.bin");
  std::unique_ptr<capture_run> run;

  std::string journal_bytes() const { return read_file(journal).value_or(""); }
  // Waits until the journal holds exactly want; the writer gets there without any key.
  testing::AssertionResult wait_journal(const std::string& want) {
    auto r = run->prog().wait_until([&] { return journal_bytes() == want; }, default_timeout,
                                    "the journal to hold what was sent");
    if (!r) return r << same_bytes(want, journal_bytes());
    return r;
  }
};

// Printable characters with random line tags, the same for a seed.
std::string flood_data(unsigned seed, size_t n) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> ch(0x21, 0x7A);
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>(ch(rng));
  return s;
}

// Each line's data, in the order it came.
std::pair<std::string, std::string> by_line(const std::string& file) {
  std::pair<std::string, std::string> lines;
  for (unsigned char b : file) (b & 0x80 ? lines.second : lines.first) += static_cast<char>(b);
  return lines;
}

TEST(TwintapJournal, FloodOfThreeRingsIsJournalledWhole) {
  constexpr size_t per_line = 100000;
  journal_run j;
  ASSERT_TRUE(j.run->start());
  std::string sent[3] = {{}, flood_data(1, per_line), flood_data(2, per_line)};
  testing::AssertionResult wrote[3] = {testing::AssertionSuccess(), testing::AssertionSuccess(),
                                       testing::AssertionSuccess()};
  {
    std::jthread w1([&] { wrote[1] = j.run->line(1).write(sent[1]); });
    std::jthread w2([&] { wrote[2] = j.run->line(2).write(sent[2]); });
  }
  ASSERT_TRUE(wrote[1]);
  ASSERT_TRUE(wrote[2]);
  ASSERT_TRUE(j.run->prog().wait_until([&] { return j.journal_bytes().size() == 2 * per_line; },
                                       default_timeout, "every byte in the journal"));
  EXPECT_TRUE(exited_with(j.run->stop(), 0));

  std::string journal = j.journal_bytes();
  auto [line1, line2] = by_line(journal);
  EXPECT_TRUE(same_bytes(tagged(1, sent[1]), line1)) << "line 1";
  EXPECT_TRUE(same_bytes(tagged(2, sent[2]), line2)) << "line 2";
  // The capture file is what the screen showed last: a piece of the journal, in its order.
  std::optional<std::string> capture = j.run->file_bytes();
  ASSERT_TRUE(capture);
  EXPECT_GT(capture->size(), 0u);
  EXPECT_LE(capture->size(), 65536u);
  EXPECT_NE(journal.find(*capture), std::string::npos);
}

// Each exchange goes out only once the one before is in the journal, so the journal's order
// across the lines is known byte for byte; an earlier session's bytes stay in front.
TEST(TwintapJournal, PacedExchangesAreAppendedInTheirOrder) {
  const std::string earlier = "an earlier session" + tagged(2, "OK\r\n");
  journal_run j(earlier);
  program& p = j.run->prog();
  ASSERT_TRUE(j.run->start());
  std::string session;
  for (int i = 0; i < 4; ++i) {
    std::string command = "AT" + std::to_string(i) + "\r";
    std::string answer = "\r\nOK " + std::to_string(i) + "\r\n";
    ASSERT_TRUE(j.run->line(1).write(command));
    session += tagged(1, command);
    ASSERT_TRUE(j.wait_journal(earlier + session));
    ASSERT_TRUE(j.run->line(2).write(answer));
    session += tagged(2, answer);
    ASSERT_TRUE(j.wait_journal(earlier + session));
  }
  ASSERT_TRUE(p.wait_for([&] { return shown_by_line(p).line2.ends_with("OK3^M^J"); },
                         default_timeout, "the last answer"));
  EXPECT_TRUE(exited_with(j.run->stop(), 0));
  EXPECT_TRUE(same_bytes(earlier + session, j.journal_bytes()));
  EXPECT_EQ(j.run->file_bytes(), session);
}

// Bytes the screen shows are in the journal's buffer, however little of it the writer has
// written out: F10 or a signal at once after they are shown leaves all of them in the file.
class TwintapJournalWayOut : public testing::TestWithParam<int> {};

TEST_P(TwintapJournalWayOut, WritesEveryByteShownBeforeTheEnd) {
  const int sig = GetParam();
  journal_run j;
  program& p = j.run->prog();
  ASSERT_TRUE(j.run->start());
  const std::string first = flood_data(3, 1000), second = flood_data(4, 600);
  ASSERT_TRUE(j.run->line(1).write(first));
  ASSERT_TRUE(p.wait_for([&] { return shown_by_line(p).line1 == first; }, default_timeout,
                         "line 1's bytes shown"));
  ASSERT_TRUE(j.run->line(2).write(second));
  ASSERT_TRUE(p.wait_for([&] { return shown_by_line(p).line2 == second; }, default_timeout,
                         "line 2's bytes shown"));
  if (sig == 0) {
    EXPECT_TRUE(exited_with(j.run->stop(), 0));
  } else {
    p.signal(sig);
    EXPECT_TRUE(killed_by(p.wait_exit(), sig));
  }
  const std::string want = tagged(1, first) + tagged(2, second);
  EXPECT_TRUE(same_bytes(want, j.journal_bytes()));
  EXPECT_EQ(j.run->file_bytes(), want);
}

INSTANTIATE_TEST_SUITE_P(Endings, TwintapJournalWayOut, testing::Values(0, SIGTERM, SIGHUP),
                         [](const auto& info) {
                           return info.param == 0 ? std::string("F10")
                                                  : std::string(sigabbrev_np(info.param));
                         });

// What the writer had written before the kill is all there, and nothing else but the head
// of what came after.
TEST(TwintapJournal, SigkillKeepsWhatWasWrittenOut) {
  journal_run j;
  program& p = j.run->prog();
  ASSERT_TRUE(j.run->start());
  const std::string first = tagged(1, "written before the kill") + tagged(2, "and its answer");
  ASSERT_TRUE(j.run->line(1).write("written before the kill"));
  ASSERT_TRUE(p.wait_for([&] { return shown_by_line(p).line1 == "writtenbeforethekill"; },
                         default_timeout, "line 1's bytes"));
  ASSERT_TRUE(j.run->line(2).write("and its answer"));
  ASSERT_TRUE(j.wait_journal(first));
  const std::string second = tagged(1, "sent just before the kill");
  ASSERT_TRUE(j.run->line(1).write("sent just before the kill"));
  ASSERT_TRUE(p.wait_for([&] { return shown_by_line(p).line1.ends_with("sentjustbeforethekill"); },
                         default_timeout, "the last bytes"));
  p.signal(SIGKILL);
  EXPECT_TRUE(killed_by(p.wait_exit(), SIGKILL));
  std::string journal = j.journal_bytes();
  EXPECT_TRUE(journal.starts_with(first)) << same_bytes(first, journal);
  EXPECT_TRUE((first + second).starts_with(journal)) << same_bytes(first + second, journal);
}

// A journal whose writes fail loses its bytes, counted and reported once the terminal is
// back; the capture file is written whole all the same.
TEST(TwintapJournal, FullDiskIsReportedWithStatus5AndTheCaptureWritten) {
  capture_run run("9600", {}, 25, 80, {}, {"TWINTAP_JOURNAL=/dev/full"});
  program& p = run.prog();
  ASSERT_TRUE(run.start());
  ASSERT_TRUE(run.line(1).write("nineteen bytes lost"));
  ASSERT_TRUE(p.wait_for([&] { return shown_by_line(p).line1 == "nineteenbyteslost"; },
                         default_timeout, "line 1's bytes"));
  ASSERT_TRUE(run.line(2).write("ok"));
  ASSERT_TRUE(p.wait_for([&] { return shown_by_line(p).line2 == "ok"; }, default_timeout,
                         "line 2's bytes"));
  EXPECT_TRUE(exited_with(run.stop(), 5));
  EXPECT_TRUE(p.raw_output().ends_with(
      "Failed to write journal file /dev/full: 21 bytes lost (No space left on device)\r\n"))
      << p.raw_output();
  EXPECT_TRUE(run.terminal_restored());
  EXPECT_EQ(run.file_bytes(), tagged(1, "nineteen bytes lost") + tagged(2, "ok"));
}

// Both write-outs fail: each is reported, the capture file first, and the status is 5.
TEST(TwintapJournal, FailedCaptureAndJournalAreBothReported) {
  capture_run run("9600", "/dev/full", 25, 80, {}, {"TWINTAP_JOURNAL=/dev/full"});
  program& p = run.prog();
  ASSERT_TRUE(run.start());
  ASSERT_TRUE(run.line(1).write("lost"));
  ASSERT_TRUE(p.wait_for([&] { return shown_by_line(p).line1 == "lost"; }, default_timeout,
                         "line 1's bytes"));
  EXPECT_TRUE(exited_with(run.stop(), 5));
  EXPECT_TRUE(p.raw_output().ends_with(
      "Failed to write output file /dev/full\r\n"
      "Failed to write journal file /dev/full: 4 bytes lost (No space left on device)\r\n"))
      << p.raw_output();
  EXPECT_TRUE(run.terminal_restored());
}

struct open_case {
  const char* name;
  std::string journal;  // "{dir}" stands for the scratch directory
  bool com1_missing;
  bool fifo;  // the journal made a FIFO that nobody reads
  int status;
  std::string message;  // %s: the journal, %d: COM1's device
};
void PrintTo(const open_case& c, std::ostream* os) {
  *os << c.name;
}

class TwintapJournalOpen : public testing::TestWithParam<open_case> {};

// Checked after the ports and before the banner, like the capture file: nothing but the
// message, the capture file left empty.
TEST_P(TwintapJournalOpen, FailsBeforeTheBanner) {
  const open_case& c = GetParam();
  scratch_dir dir;
  pty_line com1, com2;
  launch how;
  how.args = {"9600", "cap.bin"};
  how.cwd = dir.path();
  how.com1 = c.com1_missing ? "/nonexistent/ttyX" : com1.path();
  how.com2 = com2.path();
  std::string journal = c.journal;
  if (journal.starts_with("{dir}")) journal.replace(0, 5, dir.path());
  if (c.fifo) {
    ASSERT_EQ(mkfifo(journal.c_str(), 0600), 0) << std::strerror(errno);
  }
  how.env = {"TWINTAP_JOURNAL=" + journal};
  std::string message = c.message;
  if (auto at = message.find("%s"); at != std::string::npos) message.replace(at, 2, journal);
  piped_result r = run_piped(binary("twintap"), how);
  EXPECT_TRUE(exited_with(r.exit, c.status));
  EXPECT_EQ(r.out, message);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(dir.file("cap.bin")), std::string());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TwintapJournalOpen,
    testing::Values(
        open_case{"MissingDirectory", "/nonexistent/journal.bin", false, false, 2,
                  "Failed to open journal file %s\n"},
        open_case{"Directory", "{dir}", false, false, 2, "Failed to open journal file %s\n"},
        // Its appends would be mixed into the capture file.
        open_case{"TheCaptureFile", "cap.bin", false, false, 2, "Failed to open journal file %s\n"},
        open_case{"TheCaptureFileByAnotherName", "{dir}/./cap.bin", false, false, 2,
                  "Failed to open journal file %s\n"},
        // Refused at once, not waited on before the banner.
        open_case{"FifoWithoutAReader", "{dir}/fifo", false, true, 2,
                  "Failed to open journal file %s\n"},
        open_case{"PortsFirst", "/nonexistent/journal.bin", true, false, 4,
                  "Failed to open serial port COM1 (/nonexistent/ttyX): No such file or "
                  "directory\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
