// tapcap's command line: what each form sets, and what is refused with which kind of status.
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "recorder/options.h"
#include "testkit/process.h"

namespace {

// Takes the words by value and adds the program's name, so callers list only what follows it. The
// copy and the argv built from it are gone once this returns, yet the tests go on reading out, so
// nothing kept there may point into them.
recorder::parse_result parse(std::vector<std::string> words, recorder::options& out) {
  words.insert(words.begin(), "tapcap");
  return recorder::parse(static_cast<int>(words.size()), testkit::argv_of(words).data(), out);
}

TEST(TapcapOptions, EachFormSetsWhatItSays) {
  recorder::options o;
  auto r = parse({"--rate=19200", "--format", "7E2", "--gap", "20", "-wbus.pcapng", "-b",
                  "filesize:100", "-b", "files:5", "-a", "packets:9", "--give-up", "30", "-q",
                  "/dev/pts/3=BUS", "/dev/pts/4", "--", "-odd"},
                 o);
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(o.format, (wire::serial_format{19200, 7, 'E', 2}));
  EXPECT_EQ(o.gap, "20");
  EXPECT_EQ(o.output, "bus.pcapng");
  EXPECT_EQ(o.ring.filesize_kb, 100u);
  EXPECT_EQ(o.ring.files, 5u);
  EXPECT_EQ(o.stop.packets, 9u);
  EXPECT_EQ(o.give_up_s, 30u);
  EXPECT_TRUE(o.quiet);
  // Stops the test here on a wrong count, as indexing past the end of the vector below would be
  // undefined.
  ASSERT_EQ(o.lines.size(), 3u);
  // Named where given, else by place; after "--" a word beginning with "-" is a device.
  EXPECT_EQ(o.lines[0].name, "BUS");
  EXPECT_EQ(o.lines[0].device, "/dev/pts/3");
  // The place counts named devices too: BUS is first, so the first unnamed one is LINE2, not
  // LINE1. The "--" itself takes no place, which makes "-odd" the third.
  EXPECT_EQ(o.lines[1].name, "LINE2");
  EXPECT_EQ(o.lines[2].name, "LINE3");
  EXPECT_EQ(o.lines[2].device, "-odd");
}

TEST(TapcapOptions, DefaultsAreTwintapsJournal) {
  recorder::options o;
  ASSERT_EQ(parse({"/dev/pts/3"}, o).error, "");
  EXPECT_EQ(o.format, (wire::serial_format{9600, 8, 'N', 1}));
  EXPECT_EQ(o.gap, "");
  EXPECT_EQ(o.output, "");
  EXPECT_FALSE(o.ring_wanted());
  EXPECT_FALSE(o.give_up_s);
}

TEST(TapcapOptions, RefusedFormsSayWhyAndWhichStatus) {
  struct refused {
    std::vector<std::string> words;
    bool bad_value;  // a rate or format: status 3, else the usage's 1
  };
  // Most rows end in a device that parses on its own, so a missing device cannot be what refuses
  // them. "96OO" holds two letters O, not zeros. "files:2" is refused after -a although -b takes
  // "files:5" above. A number out of range for --gap is still a usage error.
  const refused cases[] = {
      {{}, false},
      {{"--rate", "49", "/dev/pts/3"}, true},
      {{"--rate", "4000001", "/dev/pts/3"}, true},
      {{"--rate", "96OO", "/dev/pts/3"}, true},
      {{"--format", "8X1", "/dev/pts/3"}, true},
      {{"--format", "4N1", "/dev/pts/3"}, true},
      {{"--format", "8N3", "/dev/pts/3"}, true},
      {{"--format", "8N", "/dev/pts/3"}, true},
      {{"--gap", "86400001", "/dev/pts/3"}, false},
      {{"--give-up", "0", "/dev/pts/3"}, false},
      {{"-b", "filesize", "/dev/pts/3"}, false},
      {{"-b", "filesize:-1", "/dev/pts/3"}, false},
      {{"-a", "bytes:3", "/dev/pts/3"}, false},
      {{"-a", "files:2", "/dev/pts/3"}, false},
      {{"-w", "-", "-b", "duration:5", "/dev/pts/3"}, false},
      {{"/dev/pts/3="}, false},
      {{"=NAME"}, false},
      {{"-w"}, false},
  };
  for (const refused& c : cases) {
    std::string label;
    for (const auto& w : c.words) label += w + " ";
    SCOPED_TRACE(label);
    recorder::options o;
    auto r = parse(c.words, o);
    EXPECT_NE(r.error, "");
    // The wording is left free, but is printed when the kind is wrong, to show which check refused
    // the row.
    EXPECT_EQ(r.bad_value, c.bad_value) << r.error;
  }
  std::vector<std::string> many;
  for (int k = 0; k < 65; ++k) many.push_back("/dev/pts/" + std::to_string(k));
  recorder::options o;
  EXPECT_NE(parse(many, o).error, "") << "65 lines";
  // Dropping the last of the 65 leaves exactly 64, so the two calls pin both sides of the limit.
  // The second gets new options, so that nothing left by the refused parse counts towards it.
  many.pop_back();
  recorder::options fresh;
  EXPECT_EQ(parse(many, fresh).error, "") << "64 lines";
}

}  // namespace
