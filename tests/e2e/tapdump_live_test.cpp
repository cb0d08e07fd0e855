// tapdump on a journal that twintap still writes, followed as it grows; and its summary of
// a session, one table of what each line said and how soon the other answered.
#include <signal.h>

#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testkit/capture_run.h"
#include "testkit/gtest.h"
#include "testkit/journals.h"

namespace e2e {
namespace {

using namespace testkit;

constexpr uint64_t t0 = 1767000000ull * 1000000000ull;
constexpr uint64_t ms = 1000000;

piped_result summary_of(const std::string& contents) {
  scratch_dir dir;
  write_file(dir.file("in"), contents);
  launch how;
  how.args = {"--summary", dir.file("in")};
  return run_piped(binary("tapdump"), how);
}

// A master polling every 50 ms and a slave answering, once late and once with a break, the
// master's third poll spilling into the next second: each figure can be counted by hand.
TEST(TapdumpSummary, OneTableOfEachLinesTraffic) {
  const std::string poll(8, 'p'), answer(9, 'a');
  std::string journal = journal_of({{0, t0, poll, ""},
                                    {1, t0 + 19 * ms, answer, ""},
                                    {0, t0 + 50 * ms, poll, ""},
                                    {1, t0 + 90 * ms, answer, ""},
                                    {1, t0 + 95 * ms, std::string(1, '\0'), "break"},
                                    {0, t0 + 1000 * ms, poll + poll + poll, ""},
                                    {1, t0 + 1021 * ms, answer, ""}});
  piped_result r = summary_of(journal);
  EXPECT_TRUE(exited_with(r.exit, 0)) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string dir_free = r.out.substr(r.out.find(": "));
  // The README shows this table, as it prints for a journal of that name.
  std::string shown;
  std::istringstream rows("journal.pcapng" + dir_free);
  for (std::string row; std::getline(rows, row);) shown += "    " + row + "\n";
  EXPECT_NE(read_file(README).value_or("").find("    $ tapdump --summary journal.pcapng\n" + shown),
            std::string::npos)
      << shown;
  EXPECT_EQ(dir_free,
            ": a journal of 7 packets over 1.021 s\n"
            "                 line 1                         line 2\n"
            "bytes            40                             28\n"
            "packets          3                              4\n"
            "conditions       none                           1 break\n"
            "busiest second   24 bytes at 1 s                19 bytes at 0 s\n"
            "gaps, ms         50.00/950.00/950.00/950.00     5.00/71.00/926.00/926.00\n"
            "answers, ms      31.00/905.00/905.00/905.00     19.00/21.00/40.00/40.00\n"
            "ms: min/median/p99/max from one packet's time to the next's: gaps on the line,\n"
            "answers from the other line's packet to the line's packet right after it\n");
}

TEST(TapdumpSummary, ACaptureFileGivesEachLinesBytes) {
  piped_result r = summary_of(tagged(1, "AT\r") + tagged(2, "AT\r\r\nOK\r\n") + tagged(1, "x"));
  EXPECT_TRUE(exited_with(r.exit, 0)) << r.err;
  EXPECT_EQ(r.out.substr(r.out.find(": ")),
            ": a capture file of 13 bytes\n"
            "                 line 1                         line 2\n"
            "bytes            4                              9\n");
}

// A journal file that twintap writes, followed: each packet is listed while twintap runs,
// within its write-out, and Ctrl-C ends the listing.
TEST(TapdumpFollow, ListsAGrowingJournalAsItGrows) {
  scratch_dir dir;
  const std::string journal = dir.file("journal.pcapng");
  capture_run run("9600", {}, 25, 80, {}, {"TWINTAP_JOURNAL=" + journal});
  ASSERT_TRUE(run.start());
  child follower({binary("tapdump"), "--follow", journal}, "/dev/null", dir.file("out"),
                 dir.file("err"));
  const std::pair<int, std::string> frames[] = {{1, "ATI3\r"}, {2, "\r\nfollowed 8-bit \xe9\r\n"}};
  const std::string listed[] = {"ATI3\\r", "\\r\\nfollowed 8-bit \\xe9\\r\\n"};
  for (size_t k = 0; k < std::size(frames); ++k) {
    ASSERT_TRUE(run.line(frames[k].first).write(frames[k].second));
    ASSERT_TRUE(eventually(
        [&] {
          return read_file(dir.file("out")).value_or("").find(listed[k]) != std::string::npos;
        },
        default_timeout))
        << listed[k] << " not listed; tapdump wrote:\n"
        << read_file(dir.file("out")).value_or("") << read_file(dir.file("err")).value_or("");
    EXPECT_TRUE(run.prog().running());
  }
  std::string out = read_file(dir.file("out")).value_or("");
  EXPECT_TRUE(out.starts_with("1  0.000000  +0.000000  ATI3\\r\n2  ")) << out;
  EXPECT_TRUE(exited_with(run.stop(), 0));
  ::kill(follower.pid(), SIGINT);
  EXPECT_TRUE(killed_by(follower.wait(), SIGINT));
  EXPECT_EQ(read_file(dir.file("err")).value_or(""), "");
}

}  // namespace
}  // namespace e2e
