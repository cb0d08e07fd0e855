// The journal's buffer and writer: what is put reaches the file in order and whole at the
// close; what finds the buffer full or cannot be written is counted, never written twice.
#include "hardware/journal.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "gtest/gtest.h"

namespace {

// Each case runs in a process of its own, so the environment and the journal are its own.
struct scratch {
  std::string dir;
  scratch() {
    char pattern[] = "/tmp/twintap-journal-XXXXXX";
    dir = ::mkdtemp(pattern);
  }
  ~scratch() { std::system(("rm -rf '" + dir + "'").c_str()); }
  std::string file(const char* name) const { return dir + "/" + name; }
};

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void name_journal(const std::string& path) {
  ::setenv("TWINTAP_JOURNAL", path.c_str(), 1);
}

uint8_t byte_at(size_t i) {
  return static_cast<uint8_t>(i * 7 + i / 251);
}

TEST(Journal, WithoutANameNothingIsOpenedOrCounted) {
  ::unsetenv("TWINTAP_JOURNAL");
  EXPECT_EQ(hardware::journal_name(), nullptr);
  EXPECT_EQ(hardware::journal_open(nullptr), 0);
  hardware::journal_put(0x41);
  int error = -1;
  EXPECT_EQ(hardware::journal_close(error), 0u);
  EXPECT_EQ(error, 0);
  ::setenv("TWINTAP_JOURNAL", "", 1);
  EXPECT_EQ(hardware::journal_name(), nullptr);
}

TEST(Journal, AppendsEveryByteInOrderAndClosesWhole) {
  scratch s;
  std::string path = s.file("journal.bin");
  std::ofstream(path, std::ios::binary) << "earlier";
  name_journal(path);
  ASSERT_EQ(hardware::journal_open(nullptr), 0);
  std::string want = "earlier";
  // A megabyte: the buffer holds it all even if the writer never ran meanwhile.
  for (size_t i = 0; i < 1000000; ++i) {
    hardware::journal_put(byte_at(i));
    want += static_cast<char>(byte_at(i));
  }
  int error = -1;
  EXPECT_EQ(hardware::journal_close(error), 0u);
  EXPECT_EQ(error, 0);
  EXPECT_TRUE(contents(path) == want) << contents(path).size() << " bytes of " << want.size();
  // A second close, as the way out makes after the program's own, changes nothing.
  EXPECT_EQ(hardware::journal_close(error), 0u);
  hardware::journal_put(0x41);
  EXPECT_EQ(contents(path).size(), want.size());
}

TEST(Journal, CannotBeOpenedGivesTheReason) {
  scratch s;
  name_journal(s.file("missing/journal.bin"));
  EXPECT_EQ(hardware::journal_open(nullptr), ENOENT);
  name_journal(s.dir);
  EXPECT_EQ(hardware::journal_open(nullptr), EISDIR);
  // A FIFO that nobody reads fails at once instead of waiting for a reader.
  std::string fifo = s.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  name_journal(fifo);
  EXPECT_EQ(hardware::journal_open(nullptr), ENXIO);
  // The capture file, by its own name and by another.
  std::string capture = s.file("cap.bin");
  std::FILE* f = std::fopen(capture.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  name_journal(capture);
  EXPECT_EQ(hardware::journal_open(f), EEXIST);
  name_journal(s.dir + "/./cap.bin");
  EXPECT_EQ(hardware::journal_open(f), EEXIST);
  std::fclose(f);
  EXPECT_EQ(contents(capture), "");
}

TEST(Journal, FailedWritesCountEveryByteAsLost) {
  name_journal("/dev/full");
  ASSERT_EQ(hardware::journal_open(nullptr), 0);
  for (size_t i = 0; i < 5000; ++i) hardware::journal_put(byte_at(i));
  int error = 0;
  EXPECT_EQ(hardware::journal_close(error), 5000u);
  EXPECT_EQ(error, ENOSPC);
}

// A reader that does not keep up: the writer stalls on a full pipe, the buffer fills, and
// what finds it full is lost. Every byte is either read or counted.
TEST(Journal, ABufferThatFillsLosesTheRestAndCountsIt) {
  scratch s;
  std::string path = s.file("fifo");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  name_journal(path);
  ASSERT_EQ(hardware::journal_open(nullptr), 0);
  constexpr size_t total = (size_t{8} << 20);  // twice the buffer, and a pipe holds far less
  for (size_t i = 0; i < total; ++i) hardware::journal_put(static_cast<uint8_t>(i & 0x7F));

  // Read all there is while the journal closes, then the end of the pipe.
  ::fcntl(reader, F_SETFL, 0);
  std::string got;
  std::thread drain([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(reader, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  int error = -1;
  uint64_t lost = hardware::journal_close(error);
  drain.join();
  ::close(reader);
  EXPECT_GT(lost, 0u);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(got.size() + lost, total);
  // Nothing is lost before the buffer has filled once: the first megabyte comes whole.
  ASSERT_GE(got.size(), size_t{1} << 20);
  size_t i = 0;
  while (i < (size_t{1} << 20) && got[i] == static_cast<char>(i & 0x7F)) ++i;
  EXPECT_EQ(i, size_t{1} << 20) << "first difference at byte " << i;
}

}  // namespace
