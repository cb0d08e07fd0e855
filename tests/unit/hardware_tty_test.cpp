// The host serial devices behind COM1 and COM2: the port map, the open check, the BIOS
// initialisation's settings and their restore at the end. Pseudo-terminals only.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "capture/rate.h"
#include "capture/ring.h"
#include "capture/sio.h"
#include "hardware/bus.h"
#include "hardware/machine.h"
#include "hardware/pc.h"
#include "testkit/gtest.h"
#include "testkit/journals.h"
#include "testkit/pty_pair.h"
#include "testkit/ring_waits.h"
#include "wire/host_tty.h"
#include "wire/journal.h"
#include "wire/line_termios.h"

using testkit::pty_pair;

namespace {

// Names only: the port map opens nothing, and no test opens these defaults.
TEST(PortMap, DefaultsToTheFirstTwoSerialPorts) {
  unsetenv("TWINTAP_COM1");
  unsetenv("TWINTAP_COM2");
  EXPECT_STREQ(hardware::port_map(1), "/dev/ttyS0");
  EXPECT_STREQ(hardware::port_map(2), "/dev/ttyS1");
  setenv("TWINTAP_COM1", "/dev/pts/77", 1);
  setenv("TWINTAP_COM2", "/dev/pts/78", 1);
  EXPECT_STREQ(hardware::port_map(1), "/dev/pts/77");
  EXPECT_STREQ(hardware::port_map(2), "/dev/pts/78");
  // An empty name is no name.
  setenv("TWINTAP_COM1", "", 1);
  setenv("TWINTAP_COM2", "", 1);
  EXPECT_STREQ(hardware::port_map(1), "/dev/ttyS0");
  EXPECT_STREQ(hardware::port_map(2), "/dev/ttyS1");
}

struct bad_port {
  const char* name;
  unsigned number;
  const char* path;
  int error;
};

void PrintTo(const bad_port& bad, std::ostream* os) {
  *os << "COM" << bad.number << " " << bad.path;
}

class PortCheck : public ::testing::TestWithParam<bad_port> {};

// Each case has a machine of its own on its paths: the default one latches the port map at
// its first use, so cases run one after the other in one process would share it.
TEST_P(PortCheck, GivesTheReasonOfTheCallThatFailed) {
  const bad_port& bad = GetParam();
  unsigned good_number = 3 - bad.number;
  pty_pair good;
  ASSERT_FALSE(good.path.empty());
  setenv(good_number == 1 ? "TWINTAP_COM1" : "TWINTAP_COM2", good.path.c_str(), 1);
  setenv(bad.number == 1 ? "TWINTAP_COM1" : "TWINTAP_COM2", bad.path, 1);
  hardware::machine pc(hardware::port_map(1), hardware::port_map(2));
  hardware::install(&pc);
  EXPECT_EQ(hardware::com_open(good_number), 0);
  int error = hardware::com_open(bad.number);
  EXPECT_EQ(error, bad.error) << std::strerror(error);
  EXPECT_STREQ(hardware::com_device(bad.number), bad.path);
  hardware::install(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Paths, PortCheck,
                         ::testing::Values(bad_port{"Missing", 1, "/nonexistent/twintap-com",
                                                    ENOENT},
                                           bad_port{"Directory", 1, "/tmp", EISDIR},
                                           bad_port{"NotATerminal", 1, "/dev/null", ENOTTY},
                                           bad_port{"Com2NotATerminal", 2, "/dev/null", ENOTTY}),
                         [](const auto& info) { return std::string(info.param.name); });

class HostTty : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(com1.path.empty());
    pc = std::make_unique<hardware::machine>(com1.path, com2.path);
    ASSERT_EQ(pc->open(1), 0);
    ASSERT_EQ(pc->open(2), 0);
  }
  pty_pair com1, com2;
  std::unique_ptr<hardware::machine> pc;
};

// The rate and format wait for the BIOS; what arrives meanwhile is kept as it came.
TEST_F(HostTty, OpeningKeepsTheLineFormatButTakesInputRaw) {
  pc.reset();
  pty_pair other;
  termios t = other.settings();
  cfsetospeed(&t, B1200);
  cfsetispeed(&t, B1200);
  t.c_cflag |= CSTOPB;
  ASSERT_EQ(tcsetattr(other.master, TCSANOW, &t), 0);
  hardware::machine run(other.path, com2.path);
  ASSERT_EQ(run.open(1), 0);
  termios now = other.settings();
  EXPECT_EQ(cfgetispeed(&now), B1200) << "still as found";
  EXPECT_TRUE(now.c_cflag & CSTOPB) << "still as found";
  EXPECT_EQ(now.c_lflag & (ICANON | ISIG | IEXTEN | ECHO | ECHONL), 0u);
  EXPECT_EQ(now.c_iflag & (IXON | IXOFF | IMAXBEL | ICRNL | ISTRIP | BRKINT), 0u);
}

// A pseudo-terminal keeps eight data bits and no parity whatever it is told, so the word
// length and parity are seen in the format's decoding (hardware_models_test) only.
TEST_F(HostTty, BiosInitialisationSetsRateAndStopBitsInRawMode) {
  const struct {
    uint8_t data;
    speed_t speed;
    bool two_stop;
  } table[] = {
      {0x43, B300, false},  {0x63, B600, false},  {0x83, B1200, false}, {0xA3, B2400, false},
      {0xC3, B4800, false}, {0xE3, B9600, false}, {0x03, B110, false},  {0x23, B150, false},
      {0x4E, B300, true},   {0xA7, B2400, true},
  };
  termios two_before = com2.settings();
  for (const auto& row : table) {
    SCOPED_TRACE(int(row.data));
    pc->serialcom(0, 0, row.data);
    termios t = com1.settings();
    EXPECT_EQ(cfgetispeed(&t), row.speed);
    EXPECT_EQ(cfgetospeed(&t), row.speed);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, row.two_stop);
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), tcflag_t{CREAD | CLOCAL});
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ISTRIP | ICRNL | IGNBRK | BRKINT | IGNPAR), 0u);
    // A pseudo-terminal has no break nor bad byte to mark (a port's are marked, for the
    // journal): unmarked, its input takes the line discipline's raw path.
    EXPECT_EQ(t.c_iflag & (INPCK | PARMRK), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ISIG | IEXTEN | ECHO), 0u);
  }
  termios untouched = com2.settings();
  EXPECT_EQ(cfgetospeed(&untouched), cfgetospeed(&two_before)) << "BIOS port 0 is COM1 only";
  EXPECT_EQ(untouched.c_cflag, two_before.c_cflag) << "BIOS port 0 is COM1 only";
  pc->serialcom(0, 1, 0xE3);
  termios two = com2.settings();
  EXPECT_EQ(cfgetospeed(&two), B9600);
}

TEST_F(HostTty, SettingsAsFoundComeBackAtTheEnd) {
  pc.reset();
  termios fresh1 = com1.settings();  // as openpty made them, before any open
  pty_pair other;
  termios t = other.settings();
  t.c_lflag |= ECHO | ICANON;
  cfsetospeed(&t, B1200);
  cfsetispeed(&t, B1200);
  ASSERT_EQ(tcsetattr(other.master, TCSANOW, &t), 0);
  termios before = other.settings();
  {
    hardware::machine run(other.path, com1.path);
    ASSERT_EQ(run.open(1), 0);
    ASSERT_EQ(run.open(2), 0);
    run.serialcom(0, 0, 0xE3);
    run.serialcom(0, 1, 0x1A);
    termios programmed = other.settings();
    ASSERT_EQ(cfgetospeed(&programmed), B9600);
  }
  for (auto [now, was] :
       {std::pair{other.settings(), before}, std::pair{com1.settings(), fresh1}}) {
    EXPECT_EQ(now.c_iflag, was.c_iflag);
    EXPECT_EQ(now.c_oflag, was.c_oflag);
    EXPECT_EQ(now.c_cflag, was.c_cflag);
    EXPECT_EQ(now.c_lflag, was.c_lflag);
    EXPECT_EQ(cfgetospeed(&now), cfgetospeed(&was));
  }
}

TEST_F(HostTty, StatusWordIsLineStatusAndModemStatus) {
  // Nothing received, transmitter empty; a pseudo-terminal has no modem lines.
  EXPECT_EQ(pc->serialcom(0, 0, 0xE3), 0x6000u);
  pc->receive(1, 'x');
  unsigned status = 0;
  for (int i = 0; i < 200000 && !(status & 0x100); ++i) status = pc->serialcom(3, 0, 0);
  EXPECT_EQ(status, 0x6100u);
}

// A device with modem lines, as host_tty's modem requests reach it: a pseudo-terminal has
// none.
int lines = 0;
int with_lines(int, unsigned long request, int* bits) {
  switch (request) {
    case TIOCMGET:
      *bits = lines;
      return 0;
    case TIOCMSET:
      lines = *bits;
      return 0;
    case TIOCMBIS:
      lines |= *bits;
      return 0;
    case TIOCMBIC:
      lines &= ~*bits;
      return 0;
  }
  errno = EINVAL;
  return -1;
}

int refused = 0;
int without_lines(int, unsigned long, int*) {
  ++refused;
  errno = EINVAL;
  return -1;
}

// DTR and RTS as found at the open come back by either way out: the close, and the put-back
// of an ending that runs no destructor.
TEST(HostTtyModemLines, AsFoundAtTheOpenComeBackAtTheEnd) {
  const int found = TIOCM_DTR | TIOCM_CTS | TIOCM_CD;
  for (bool put_back : {false, true}) {
    SCOPED_TRACE(put_back ? "put back" : "closed");
    pty_pair line;
    lines = found;
    wire::host_tty tty({.modem = with_lines});
    ASSERT_EQ(tty.open(line.path), 0);
    EXPECT_EQ(lines, TIOCM_CTS | TIOCM_CD) << "nothing asserted before the capture";
    tty.set_modem_lines(false, true);
    EXPECT_EQ(lines, TIOCM_RTS | TIOCM_CTS | TIOCM_CD);
    EXPECT_EQ(tty.modem_status(), 0x90);
    if (put_back)
      tty.put_back();
    else
      tty.close();
    EXPECT_EQ(lines, found);
  }
}

TEST(HostTtyModemLines, ADeviceThatRefusesThemIsNoFault) {
  pty_pair line;
  termios before = line.settings();
  wire::host_tty tty({.modem = without_lines});
  ASSERT_EQ(tty.open(line.path), 0);
  tty.set_modem_lines(true, true);
  EXPECT_EQ(tty.modem_status(), 0);
  tty.close();
  EXPECT_GT(refused, 0);
  termios after = line.settings();
  EXPECT_EQ(after.c_lflag, before.c_lflag) << "the settings put back all the same";
  EXPECT_EQ(after.c_iflag, before.c_iflag) << "the settings put back all the same";
}

}  // namespace

namespace {

// What a real port's driver delivers under PARMRK, decoded: the UART's bytes (a break as
// 0x00, a bad byte as it came, a doubled 0xFF as one) and which bytes were marked. Each
// input is also fed split at every place, as reads may cut a mark anywhere, and decoded
// into a buffer of its own and in place, as the host device's reads are.
TEST(MarkedInput, DecodesBreaksBadBytesAndDoubledFFAcrossReads) {
  using namespace wire::condition;
  const struct {
    const char* name;
    std::string raw;
    std::string bytes;
    std::vector<std::pair<size_t, uint8_t>> marks;
  } table[] = {
      {"plain", "AT\r\n", "AT\r\n", {}},
      {"data 0xFF",
       "a\xff\xff"
       "b",
       "a\xff"
       "b",
       {}},
      {"two 0xFF", "\xff\xff\xff\xff", "\xff\xff", {}},
      {"break", std::string("x\xff\0\0y", 5), std::string("x\0y", 3), {{1, line_break}}},
      {"bad byte", std::string("\xff\0Q", 3), "Q", {{0, bad_byte}}},
      {"bad 0xFF", std::string("\xff\0\xff", 3), "\xff", {{0, bad_byte}}},
      {"all of them",
       std::string("\xff\xff\xff\0\0\xff\0\x7f\0", 9),
       std::string("\xff\0\x7f\0", 4),
       {{1, line_break}, {2, bad_byte}}},
      {"text around a break",
       std::string("hello\xff\0\0world", 13),
       std::string("hello\0world", 11),
       {{5, line_break}}},
      // Never sent by the driver: the byte after a lone \377 is kept as a bad one.
      {"lone 0xFF", "a\xffXb", "aXb", {{1, bad_byte}}},
  };
  for (const auto& row : table) {
    for (size_t cut = 0; cut <= row.raw.size() * 2 + 1; ++cut) {
      bool in_place = cut > row.raw.size();
      size_t at = in_place ? cut - row.raw.size() - 1 : cut;
      SCOPED_TRACE(std::string(row.name) + ", cut at " + std::to_string(at) +
                   (in_place ? ", in place" : ""));
      wire::marked_input input;
      std::string got;
      std::vector<std::pair<size_t, uint8_t>> marks;
      for (auto [from, to] : {std::pair{size_t{0}, at}, std::pair{at, row.raw.size()}}) {
        uint8_t in[16];
        uint8_t separate[16];
        std::memcpy(in, row.raw.data() + from, to - from);
        uint8_t* out = in_place ? in : separate;
        wire::marked_byte m[16];
        size_t marked = 0;
        size_t n = input.decode(in, to - from, out, m, marked);
        for (size_t k = 0; k < marked; ++k)
          marks.emplace_back(got.size() + m[k].at, m[k].conditions);
        got.append(reinterpret_cast<const char*>(out), n);
      }
      EXPECT_EQ(got, row.bytes);
      EXPECT_EQ(marks, row.marks);
    }
  }
}

// A pseudo-terminal marks nothing: every value comes through whole, once, unmarked, 0xFF
// as any other.
TEST(MarkedInput, PseudoTerminalInputStaysExact) {
  pty_pair line;
  wire::host_tty tty;
  ASSERT_EQ(tty.open(line.path), 0);
  ASSERT_EQ(tty.initialise({9600, 8, 'N', 1}), 0);
  std::string sent;
  for (int round = 0; round < 4; ++round)
    for (int v = 0; v < 256; ++v) sent += static_cast<char>(v);
  line.put(sent);
  std::string got;
  size_t marks_seen = 0;
  while (got.size() < sent.size()) {
    uint8_t out[2048];
    wire::marked_byte marks[2048 / 2 + 2];
    size_t count = 0, marked = 0;
    ssize_t n = tty.receive(out, sizeof out, count, marks, marked);
    if (n < 0 && errno == EAGAIN) {
      pollfd in{tty.fd(), POLLIN, 0};
      ASSERT_GT(::poll(&in, 1, 10000), 0) << "the rest never came";
      continue;
    }
    ASSERT_GT(n, 0);
    got.append(reinterpret_cast<const char*>(out), count);
    marks_seen += marked;
  }
  EXPECT_EQ(got, sent);
  EXPECT_EQ(marks_seen, 0u);
}

// What a real port delivers under PARMRK, through the host-tty seam, as far as the machine
// takes it: the UART receives what an 8250 would (a break as 0x00, a bad byte as it came, a
// data 0xFF once), and the journal keeps each marked byte as a packet of its own, named; an
// overrun the driver counted marks the first byte read after it.
// Both stand-ins are set before the machine's interrupt thread starts, and only that thread
// reads after the lines are programmed.
std::string marked_delivery;  // what the stand-in read gives instead of the device's byte
std::atomic<int> overrun_looks{0};

// None at each line's programming (the count to go by), one counted before the first read.
long long overrun_count(int) {
  return overrun_looks.fetch_add(1) < 2 ? 0 : 1;
}

ssize_t marked_read(int fd, void* buf, size_t size) {
  if (marked_delivery.empty()) return ::read(fd, buf, size);
  char taken[64];
  ssize_t n = ::read(fd, taken, sizeof taken);
  if (n <= 0) return n;
  size_t k = std::min(size, marked_delivery.size());
  std::memcpy(buf, marked_delivery.data(), k);
  marked_delivery.erase(0, k);
  return static_cast<ssize_t>(k);
}

TEST(MarkedInput, ReachesTheUartAsAn8250AndTheJournalWithItsCondition) {
  pty_pair com1, com2;
  char dir_pattern[] = "/tmp/twintap-marks-XXXXXX";
  std::string journal = std::string(::mkdtemp(dir_pattern)) + "/journal.pcapng";
  marked_delivery = std::string(
      "A\xff\xff"
      "B\xff\0\0"
      "C\xff\0Q",
      11);
  wire::journal observer;  // outlives the machine that it observes
  hardware::machine pc(com1.path, com2.path, {.read = marked_read, .overruns = overrun_count});
  ASSERT_EQ(pc.open(1), 0);
  ASSERT_EQ(pc.open(2), 0);
  hardware::install(&pc);
  ASSERT_FALSE(observer.open(journal.c_str(), nullptr, "1000"));
  pc.observe(&observer);
  int32_t m = 0;
  capture::sio_start(0xE0, m);
  com1.put("x");
  ASSERT_TRUE(testkit::stored(6));
  capture::sio_stop();
  std::string data;
  for (uint8_t t : testkit::ring_bytes()) data += static_cast<char>(t);
  // Line 1's tag leaves a byte's lower seven bits: 0xFF is stored as 0x7F.
  EXPECT_EQ(data, std::string("A\x7f"
                              "B\0"
                              "CQ",
                              6));
  int error;
  pc.observe(nullptr);
  EXPECT_EQ(observer.close(error), 0u);
  pc.shutdown();
  hardware::install(nullptr);

  testkit::journal_reading read = testkit::read_journal(journal);
  EXPECT_EQ(read.error, "");
  using row = std::pair<std::string, std::string>;
  std::vector<row> packets;
  for (const testkit::journal_packet& k : read.packets) packets.emplace_back(k.bytes, k.comment);
  EXPECT_EQ(packets, (std::vector<row>{{"A", "overrun"},
                                       {"\xff"
                                        "B",
                                        ""},
                                       {std::string(1, '\0'), "break"},
                                       {"C", ""},
                                       {"Q", "framing or parity error"}}));
  ::unlink(journal.c_str());
}

// What the devices are handed, seen where it is handed over: a pseudo-terminal keeps the
// rate but forces eight data bits and no parity, so the format is seen only here.
struct handed {
  int fd;
  wire::line_termios t;
};
std::vector<handed> handed_over;
// A device that refuses what real ones do: above max_rate it falls back to 9600 (as the
// 8250 driver does), stick parity it drops, and five data bits it refuses outright.
uint32_t max_rate = 0;
int device_settings(int fd, bool set, wire::line_termios& t) {
  if (!set) return wire::get_line_termios(fd, t);
  handed_over.push_back({fd, t});
  wire::line_termios kept = t;
  if (max_rate != 0) {
    if ((t.cflag & CSIZE) == CS5) {
      errno = EINVAL;
      return -1;
    }
    if (wire::line_speed(t) > max_rate) wire::set_line_speed(kept, 9600);
    kept.cflag &= ~static_cast<uint32_t>(CMSPAR);
  }
  return wire::set_line_termios(fd, kept);
}

constexpr uint32_t format_flags = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB;

class LineSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(com1.path.empty());
    handed_over.clear();
    max_rate = 0;
    calls.settings = device_settings;
  }
  void TearDown() override {
    hardware::install(nullptr);
    pc.reset();
  }
  void open_lines() {
    pc = std::make_unique<hardware::machine>(com1.path, com2.path, calls);
    ASSERT_EQ(pc->open(1), 0);
    ASSERT_EQ(pc->open(2), 0);
    hardware::install(pc.get());
  }
  // The last settings handed to a line's device.
  const wire::line_termios* last_handed(const pty_pair& line) const {
    struct stat want;
    if (fstat(line.slave, &want) != 0) return nullptr;
    for (auto k = handed_over.rbegin(); k != handed_over.rend(); ++k) {
      struct stat st;
      if (fstat(k->fd, &st) == 0 && st.st_rdev == want.st_rdev) return &k->t;
    }
    return nullptr;
  }
  static uint32_t pty_speed(const pty_pair& line) {
    wire::line_termios t;
    return wire::get_line_termios(line.slave, t) == 0 ? wire::line_speed(t) : 0;
  }

  pty_pair com1, com2;
  wire::host_calls calls;
  std::unique_ptr<hardware::machine> pc;
  int32_t m = 0;
};

// The program writes the UARTs' registers; each device gets the rate and format they say,
// raw, the parity checked and a bad byte marked where the input is marked (a real port's).
TEST_F(LineSettings, EachDeviceGetsWhatItsUartsRegistersSay) {
  const struct {
    int32_t rate;
    const char* format;
    uint32_t flags;
  } table[] = {
      {9600, "8N1", CS8},
      {9600, "7E1", CS7 | PARENB},
      {19200, "8E1", CS8 | PARENB},
      {38400, "8O1", CS8 | PARENB | PARODD},
      {57600, "8N2", CS8 | CSTOPB},
      {115200, "7M1", CS7 | PARENB | PARODD | CMSPAR},
      {110, "5S2", CS5 | PARENB | CMSPAR | CSTOPB},
      {230400, "6N1", CS6},
      {921600, "8E1", CS8 | PARENB},
      {250000, "8N1", CS8},
      {3000000, "8O2", CS8 | PARENB | PARODD | CSTOPB},
  };
  // Marked as a real port's input is.
  calls.read = [](int fd, void* buf, size_t n) { return ::read(fd, buf, n); };
  for (const auto& row : table) {
    SCOPED_TRACE(std::to_string(row.rate) + " " + row.format);
    handed_over.clear();
    open_lines();
    capture::line_setting setting;
    ASSERT_TRUE(capture::any_rate(row.rate, setting));
    ASSERT_TRUE(capture::read_format(row.format, setting.line_control));
    capture::sio_start(capture::setting_bits(setting), m, &setting);
    for (const pty_pair* line : {&com1, &com2}) {
      const wire::line_termios* t = last_handed(*line);
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(wire::line_speed(*t), static_cast<uint32_t>(row.rate));
      EXPECT_EQ(t->ispeed, static_cast<uint32_t>(row.rate));
      EXPECT_EQ(t->cflag & format_flags, row.flags);
      EXPECT_EQ(t->cflag & (CREAD | CLOCAL | CRTSCTS), uint32_t{CREAD | CLOCAL});
      EXPECT_EQ(t->iflag & (INPCK | PARMRK | IGNPAR | ISTRIP), uint32_t{INPCK | PARMRK});
      EXPECT_EQ(t->lflag & (ICANON | ISIG | ECHO), 0u);
      // What the pseudo-terminal kept: the rate.
      EXPECT_EQ(pty_speed(*line), static_cast<uint32_t>(row.rate));
    }
    capture::sio_stop();
    capture::sio_restore();
    hardware::install(nullptr);
    pc.reset();
  }
}

// A divisor takes effect as its latch closes, not while its bytes are written one at a time;
// writing the format the line has already sets nothing again.
TEST_F(LineSettings, TheDivisorTakesEffectAsItsLatchCloses) {
  open_lines();
  handed_over.clear();  // the opens' raw input
  hardware::_bios_serialcom(0, 0, 0xE3);
  ASSERT_EQ(pty_speed(com1), 9600u);
  size_t sets = handed_over.size();
  hardware::outp(0x3FB, 0x83);
  hardware::outp(0x3F8, 0x06);
  hardware::outp(0x3F9, 0x00);
  EXPECT_EQ(handed_over.size(), sets) << "the latch is open";
  EXPECT_EQ(hardware::inp(0x3F8), 0x06);
  hardware::outp(0x3FB, 0x03);
  EXPECT_EQ(handed_over.size(), sets + 1);
  EXPECT_EQ(pty_speed(com1), 19200u);
  hardware::outp(0x3FB, 0x03);
  EXPECT_EQ(handed_over.size(), sets + 1) << "nothing changed";
  // The format alone, and the board's clock with divisor 1.
  hardware::outp(0x3FB, 0x1B);
  ASSERT_EQ(handed_over.size(), sets + 2);
  EXPECT_EQ(handed_over.back().t.cflag & format_flags, uint32_t{CS8 | PARENB});
  for (int k = 0; k < 4; ++k) {
    hardware::outp(0x3FF, 0x80 + k);
    hardware::outp(0x3FD, (460800 >> (8 * k)) & 0xFF);
  }
  hardware::outp(0x3FB, 0x9B);
  hardware::outp(0x3F8, 0x01);
  hardware::outp(0x3FB, 0x1B);
  EXPECT_EQ(pty_speed(com1), 460800u);
  EXPECT_EQ(last_handed(com2), nullptr) << "COM2 untouched";
}

// Before the banner each setting is tried and read back, and the device left as it was.
TEST_F(LineSettings, RefusalsAreWhatTheDeviceDidNotKeep) {
  max_rate = 921600;
  open_lines();
  handed_over.clear();  // the opens' raw input
  wire::line_termios before;
  ASSERT_EQ(wire::get_line_termios(com1.slave, before), 0);
  const struct {
    unsigned rate;
    uint8_t line_control;
    int refused;
  } table[] = {
      {9600, 0x03, 0},
      {115200, 0x1B, 0},
      {921600, 0x07, 0},
      {1000000, 0x03, hardware::com_refuses_rate},
      {9600, 0x2B, hardware::com_refuses_format},
      {9600, 0x00, hardware::com_refuses_format},
      {1000000, 0x3B, hardware::com_refuses_rate | hardware::com_refuses_format},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(std::to_string(row.rate) + " " + std::to_string(row.line_control));
    EXPECT_EQ(hardware::com_refuses(1, row.rate, row.line_control), row.refused);
    wire::line_termios now;
    ASSERT_EQ(wire::get_line_termios(com1.slave, now), 0);
    EXPECT_EQ(wire::line_speed(now), wire::line_speed(before));
    EXPECT_EQ(now.cflag, before.cflag);
    EXPECT_EQ(now.lflag, before.lflag);
  }
  EXPECT_EQ(last_handed(com2), nullptr) << "COM1's alone";
}

}  // namespace
