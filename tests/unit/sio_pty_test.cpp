// The receivers through real pseudo-terminals standing as COM1 and COM2: what is written to
// a master arrives in the ring as the line's tagged bytes.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/ring.h"
#include "capture/sio.h"
#include "format/tagged.h"
#include "hardware/bus.h"
#include "hardware/machine.h"
#include "hardware/machine_probe.h"
#include "hardware/pc.h"
#include "platform/cpu.h"
#include "platform/cpu_probe.h"
#include "platform/halt_work.h"
#include "testkit/files.h"
#include "testkit/gtest.h"
#include "testkit/pty_pair.h"
#include "testkit/ring_waits.h"
#include "wire/host_tty.h"
#include "wire/journal.h"

using testkit::pty_pair;

namespace {

using namespace std::chrono_literals;
using testkit::eventually;
using testkit::ring_bytes;
using testkit::stored;

// The data of one line's bytes, in ring order.
std::string line_data(const std::vector<uint8_t>& ring, int line) {
  std::string data;
  for (uint8_t t : ring) {
    if (format::line_of(t) == line) data.push_back(static_cast<char>(format::data_of(t)));
  }
  return data;
}

// Bytes written to the line's master that the interrupt side has not read: the slave stays
// open, and its input queue holds them.
int unread(const pty_pair& line) {
  int n = -1;
  ioctl(line.slave, FIONREAD, &n);
  return n;
}

class SioPty : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(com1.path.empty());
    ASSERT_FALSE(com2.path.empty());
  }
  void TearDown() override {
    hardware::install(nullptr);
    pc.reset();
    platform::halt_with(nullptr);
  }
  template <typename M = hardware::machine>
  void open_lines(bool keep_slaves = false, wire::host_calls calls = {}) {
    pc = std::make_unique<M>(com1.path, com2.path, calls);
    ASSERT_EQ(pc->open(1), 0);
    ASSERT_EQ(pc->open(2), 0);
    if (!keep_slaves) {
      com1.drop_slave();
      com2.drop_slave();
    }
    hardware::install(pc.get());
    // As twintap's main lends it: a halted foreground ends the holds that wait for the tick.
    pc->serve_at_halt(halt);
    platform::halt_with(&halt);
  }
  void start() {
    open_lines();
    capture::sio_start(0xE0, m);
  }
  // The lines with their slaves kept open, so that their input queues show what the
  // interrupt side has not read; the journal when one is named; the handlers started, and
  // holds an hour long, which only the other line's byte (or the journal) ends. Line 1's
  // first byte is read at once.
  void start_holding(const std::string& journal = {}, const char* gap = nullptr) {
    open_lines(true);
    if (!journal.empty()) {
      ASSERT_FALSE(journal_.open(journal.c_str(), nullptr, gap));
      pc->observe(&journal_);
    }
    capture::sio_start(0xE0, m);
    pc->set_read_hold(std::chrono::hours(1));
    com1.put("a");
    ASSERT_TRUE(stored(1)) << "the first byte after a quiet spell waits for nothing";
  }

  pty_pair com1, com2;
  platform::halt_work halt;
  wire::journal journal_;  // outlives the machine that it observes
  std::unique_ptr<hardware::machine> pc;
  int32_t m = -1;
};

TEST_F(SioPty, BytesArriveTaggedEachLineInOrder) {
  start();
  std::string one, two;
  for (int i = 0; i < 300; ++i) {
    one.push_back(static_cast<char>(i % 128));
    two.push_back(static_cast<char>((i * 7 + 3) % 128));
  }
  std::thread writer([&] { com1.put(one); });
  com2.put(two);
  writer.join();
  ASSERT_TRUE(stored(600));
  std::vector<uint8_t> ring = ring_bytes();
  ASSERT_EQ(ring.size(), 600u);
  EXPECT_EQ(line_data(ring, 1), one);
  EXPECT_EQ(line_data(ring, 2), two);
}

// Paced like two 9600-baud lines taking turns, a few character times apart. Each byte is
// written once the one before it is in, so a loaded machine cannot turn this into a race
// (the order of bytes that wait together is SioHandlers' test).
TEST_F(SioPty, BytesWrittenByTurnsArriveByTurns) {
  start();
  std::string want;
  for (int i = 0; i < 16; ++i) {
    for (const pty_pair* line : {&com1, &com2}) {
      char c = static_cast<char>(line == &com1 ? 'a' + i : 'A' + i);
      line->put(std::string(1, c));
      want.push_back(static_cast<char>(line == &com1 ? c : c | 0x80));
      std::this_thread::sleep_for(2ms);
      ASSERT_TRUE(stored(want.size()));
    }
  }
  std::vector<uint8_t> ring = ring_bytes();
  EXPECT_EQ(std::string(ring.begin(), ring.end()), want);
}

// The halted foreground is woken for bytes that come right after the one it was woken for,
// and for the last of a burst, though the interrupt side holds back wake-ups while bytes keep
// coming. A lost wake-up leaves the foreground halted with bytes in the ring.
TEST_F(SioPty, AHaltedForegroundIsWokenForEveryBurstToItsLastByte) {
  start();
  std::atomic<size_t> taken{0};
  std::atomic<bool> done{false};
  std::thread foreground([&] {
    while (!done.load()) {
      uint32_t seen = platform::hlt_arm();
      bool any = false;
      for (uint8_t t; capture::ring_take(t); any = true) taken.fetch_add(1);
      if (!any && !done.load()) platform::hlt(seen);
    }
  });
  struct ender {
    std::atomic<bool>& done;
    std::thread& thread;
    ~ender() {
      done.store(true);
      platform::wake();
      thread.join();
    }
  } end{done, foreground};
  auto halted_with = [&](size_t n) {
    return eventually([&] { return taken.load() == n && platform::halted(); });
  };
  ASSERT_TRUE(halted_with(0));
  size_t sent = 0;
  for (int burst = 0; burst < 20; ++burst) {
    // One byte wakes the halted foreground; those right behind it come within the window
    // of that wake-up, each once the one before it is in the ring.
    for (int k = 0; k < 1 + burst % 4; ++k) {
      (k % 2 ? com2 : com1).put("x");
      ++sent;
      ASSERT_TRUE(stored(sent));
    }
    ASSERT_TRUE(halted_with(sent))
        << "burst " << burst << ": " << taken.load() << " of " << sent << " taken";
  }
}

// After a short read a line's next wait is held off, so that what comes behind it is read in
// one go; the first byte after a quiet spell is read at once, the other line's first byte
// ends the hold, and the held line's bytes, which came first, are taken first.
TEST_F(SioPty, AHeldLineIsReadAtTheOtherLinesByteAndFirst) {
  ASSERT_NO_FATAL_FAILURE(start_holding());
  com1.put("bc");
  ASSERT_TRUE(eventually([&] { return unread(com1) == 2; })) << "line 1 is held";
  com2.put("X");
  ASSERT_TRUE(stored(4));
  std::vector<uint8_t> ring = ring_bytes();
  EXPECT_EQ(std::string(ring.begin(), ring.end()), "abc\xD8");

  // A hold to the frame's tick ends by itself, and brings what came in it, though an hour's
  // hold came before it. Line 2 is quiet a few characters first, so that line 1's byte is one
  // alone: that silence is the case, not a wait for a result.
  pc->set_read_hold(hardware::machine::until_tick);
  std::this_thread::sleep_for(5ms);
  com1.put("d");
  ASSERT_TRUE(stored(5));
  com1.put("e");
  ASSERT_TRUE(stored(6));
  ring = ring_bytes();
  EXPECT_EQ(std::string(ring.begin(), ring.end()), "de");
}

// The line whose byte ended the hold of a line that streamed alone takes the turn, as a
// response follows its request: it is held at once. When the other line goes on, its byte
// ends that hold in turn, and then neither line is held while both speak.
TEST_F(SioPty, TheLineThatEndsAHoldTakesTheTurn) {
  ASSERT_NO_FATAL_FAILURE(start_holding());
  com1.put("b");
  ASSERT_TRUE(eventually([&] { return unread(com1) == 1; })) << "line 1 is held";
  com2.put("X");
  ASSERT_TRUE(stored(3));
  com2.put("YZ");
  ASSERT_TRUE(eventually([&] { return unread(com2) == 2; })) << "line 2 took the turn";
  com1.put("c");
  ASSERT_TRUE(stored(6));
  com1.put("d");
  ASSERT_TRUE(stored(7)) << "line 1 is not held while line 2 spoke last";
  std::vector<uint8_t> ring = ring_bytes();
  EXPECT_EQ(std::string(ring.begin(), ring.end()),
            "ab\xD8\xD9\xDA"
            "cd");
}

// While both lines stream, one is held and the other's bytes end its hold, each taking the
// held line's bytes first. At 110 baud two characters are 182 ms: the steps below keep both
// lines streaming.
TEST_F(SioPty, WhileBothLinesStreamTheOthersByteEndsTheHold) {
  open_lines(true);
  capture::sio_start(0x03, m);
  pc->set_read_hold(std::chrono::hours(1));
  com1.put("a");
  ASSERT_TRUE(stored(1));
  com2.put("X");
  ASSERT_TRUE(stored(2)) << "line 2's byte ends line 1's hold";
  com1.put("b");
  ASSERT_TRUE(stored(3)) << "line 1's byte ends line 2's";
  com2.put("Y");
  ASSERT_TRUE(eventually([&] { return unread(com2) == 1; })) << "line 2 held while both stream";
  com1.put("c");
  ASSERT_TRUE(stored(5));
  std::vector<uint8_t> ring = ring_bytes();
  EXPECT_EQ(std::string(ring.begin(), ring.end()),
            "a\xD8"
            "b\xD9"
            "c");
}

// While a journal is written, half its gap bounds a hold however long it would be, so that
// the journal's times show a pause; once it is closed, the hold is as long as before.
TEST_F(SioPty, AJournalBoundsTheHoldWhileItIsWritten) {
  testkit::scratch_dir dir;
  ASSERT_NO_FATAL_FAILURE(start_holding(dir.file("journal.pcapng"), "20"));
  com1.put("bc");
  ASSERT_TRUE(stored(3)) << "the hold ended within half the gap";
  int error = 0;
  pc->observe(nullptr);
  EXPECT_EQ(journal_.close(error), 0u);
  com1.put("d");
  ASSERT_TRUE(stored(4));
  com1.put("ef");
  ASSERT_TRUE(eventually([&] { return unread(com1) == 2; })) << "held for the hour again";
  com2.put("X");
  ASSERT_TRUE(stored(7));
  std::vector<uint8_t> ring = ring_bytes();
  EXPECT_EQ(std::string(ring.begin(), ring.end()), "abcdef\xD8");
}

// A device whose reads come a block at a time, as a fast line's do: each read waits until
// the line discipline has a block for it, or the line has gone quiet, and takes a block.
constexpr int fast_read_block = 2048;
ssize_t read_in_blocks(int fd, void* buf, size_t size) {
  for (int quiet = 0; quiet < 200; ++quiet) {
    int n = 0;
    if (ioctl(fd, FIONREAD, &n) != 0 || n >= fast_read_block) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return ::read(fd, buf, std::min<size_t>(size, fast_read_block));
}

// Notes the threads that read a receiver buffer: the handlers' reads come through the bus.
class reader_noting_machine : public hardware::machine {
 public:
  reader_noting_machine(std::string a, std::string b, wire::host_calls calls)
      : machine(std::move(a), std::move(b), calls) {
    route_handlers_through_bus();
  }
  ~reader_noting_machine() override { shutdown(); }
  uint8_t read(uint16_t port) override {
    if (port == 0x3F8 || port == 0x2F8) {
      std::lock_guard hold(lock_);
      last_reader_ = std::this_thread::get_id();
    }
    return machine::read(port);
  }
  std::thread::id last_reader() {
    std::lock_guard hold(lock_);
    return last_reader_;
  }

 private:
  std::mutex lock_;
  std::thread::id last_reader_;
};

// A hold that ends on the frame's tick is ended by the halted foreground, which wakes a little
// after the tick anyway: its handlers run on the foreground's thread, and the interrupt thread
// sleeps on while one line streams. The bytes are whole and in order all the same.
TEST_F(SioPty, TheHaltedForegroundEndsAHoldOnTheTick) {
  open_lines<reader_noting_machine>();
  auto& noting = static_cast<reader_noting_machine&>(*pc);
  capture::sio_start(0xE0, m);
  pc->set_read_hold(hardware::machine::until_tick);
  std::mutex taken_lock;
  std::string taken;
  std::atomic<bool> done{false};
  std::thread foreground([&] {
    while (!done.load()) {
      uint32_t seen = platform::hlt_arm();
      bool any = false;
      for (uint8_t t; capture::ring_take(t); any = true) {
        std::lock_guard hold(taken_lock);
        taken.push_back(static_cast<char>(t));
      }
      if (!any && !done.load()) platform::hlt(seen);
    }
  });
  const std::thread::id foreground_id = foreground.get_id();
  auto taken_size = [&] {
    std::lock_guard hold(taken_lock);
    return taken.size();
  };
  // The line streams alone, a byte every two milliseconds, until a read came on the foreground:
  // one is enough, and a loaded machine may take a few frames to fall into step.
  std::string sent;
  bool on_foreground = false;
  for (int k = 0; k < 1000 && !on_foreground; ++k) {
    sent.push_back(static_cast<char>('a' + k % 26));
    com1.put(sent.substr(sent.size() - 1));
    std::this_thread::sleep_for(2ms);
    on_foreground = noting.last_reader() == foreground_id;
  }
  EXPECT_TRUE(eventually([&] { return taken_size() == sent.size(); }));
  done.store(true);
  platform::wake();
  foreground.join();
  EXPECT_TRUE(on_foreground) << "every hold was ended by the interrupt thread";
  EXPECT_EQ(taken, sent);
}

// A line that streams alone faster than a hold should wait for is read on at once: held
// after each block, it would be read at a block a hold.
TEST_F(SioPty, ALineThatBringsBlocksIsNotHeld) {
  open_lines(true, {.read = read_in_blocks});
  capture::sio_start(0xE0, m);
  pc->set_read_hold(std::chrono::hours(1));
  constexpr size_t flood = 4 * fast_read_block;
  std::thread writer([&] { com1.put(std::string(flood, 'f')); });
  bool all = stored(flood);
  // Line 2's byte ends any hold, so that the writer gets its flood out either way.
  if (!all) com2.put("X");
  writer.join();
  ASSERT_TRUE(all) << "held for the hour after a block";
  com1.put("z");
  ASSERT_TRUE(stored(flood + 1)) << "the line quiet again, its next byte is read at once";
}

TEST_F(SioPty, AFloodOnOneLineDoesNotHoldBackTheOther) {
  // The slaves stay open for a look at line 2's input queue.
  open_lines(true);
  capture::sio_start(0xE0, m);
  constexpr size_t flood = 256 * 1024;
  std::thread writer([&] { com1.put(std::string(flood, 'f')); });
  ASSERT_TRUE(stored(8192)) << "the flood is under way";
  com2.put("X");
  // Take bytes as the capture loop would, counting the flood's bytes before line 2's. The
  // host hands a pseudo-terminal's input to its line discipline on a worker of its own, which
  // a loaded machine can keep from line 2's byte for some milliseconds while line 1's bytes
  // keep coming: what was stored before the byte was seen waiting to be read does not count.
  size_t before = 0;
  uint64_t waiting_at = 0;
  bool waiting = false, seen = false;
  ASSERT_TRUE(eventually([&] {
    if (!waiting && unread(com2) > 0) {
      waiting = true;
      waiting_at = capture::ring_stored();
    }
    for (uint8_t t; capture::ring_take(t);) {
      if (format::line_of(t) == 2) seen = true;
      if (seen) return true;
      ++before;
    }
    return false;
  }));
  writer.join();
  // The flood still had most of its bytes to go when line 2's byte came through: at most
  // what the host buffered when it was readable was ahead of it.
  EXPECT_LT(before - std::min<uint64_t>(before, waiting_at), flood / 2);
}

// Even parity in bit 7 for mode 'E', odd for 'O'.
std::string with_parity(const std::string& text, char mode) {
  std::string out;
  for (char c : text) {
    int ones = __builtin_popcount(static_cast<unsigned char>(c) & 0x7F);
    bool bit = mode == 'E' ? ones % 2 == 1 : ones % 2 == 0;
    out.push_back(static_cast<char>((c & 0x7F) | (bit ? 0x80 : 0)));
  }
  return out;
}

TEST_F(SioPty, SevenBitTextWithEvenOrOddParityCapturesAlike) {
  start();
  // Control characters a terminal device would act on (interrupt, end of file, flow
  // control, line ends) pass as data too.
  const std::string text = std::string("AT&F\r\nOK\x03\x04\x11\x13\x1A\x7F~ 09azAZ", 22) + "\r";
  const struct { char one, two; } rounds[] = {{'E', 'O'}, {'O', 'E'}};
  uint64_t total = 0;
  for (const auto& round : rounds) {
    SCOPED_TRACE(std::string(1, round.one) + round.two);
    com1.put(with_parity(text, round.one));
    com2.put(with_parity(text, round.two));
    total += 2 * text.size();
    ASSERT_TRUE(stored(total));
    std::vector<uint8_t> ring = ring_bytes();
    EXPECT_EQ(line_data(ring, 1), text);
    EXPECT_EQ(line_data(ring, 2), text);
  }
}

TEST_F(SioPty, ALineThatGoesAwayLeavesTheOtherWorkingAndTheThreadAtRest) {
  start();
  com1.put("ab");
  com2.put("cd");
  ASSERT_TRUE(stored(4));
  com1.close_master();
  ASSERT_TRUE(eventually([&] { return !hardware::machine_probe::line_alive(*pc, 1); }));
  EXPECT_TRUE(hardware::machine_probe::line_alive(*pc, 2));
  com2.put("ef");
  ASSERT_TRUE(stored(6));
  std::vector<uint8_t> ring = ring_bytes();
  EXPECT_EQ(line_data(ring, 1), "ab");
  EXPECT_EQ(line_data(ring, 2), "cdef");

  // Nothing happens from here on: the interrupt thread must not come back for the dead
  // device, only to try its path again. A thread that did would wake for it at every wait,
  // hundreds of times in 200 ms. Beside the tries: the hold after line 2's last read ending,
  // a try woken and not yet counted when either count is read, and a few more under TSan on
  // a loaded machine (seen: two).
  uint64_t looks = hardware::machine_probe::looks(*pc);
  uint64_t wakeups = hardware::machine_probe::wakeups(*pc);
  std::this_thread::sleep_for(200ms);
  uint64_t woken = hardware::machine_probe::wakeups(*pc);
  EXPECT_LE(woken, wakeups + 6 + (hardware::machine_probe::looks(*pc) - looks));
}

// A line opened by a pseudo-terminal's own path is not looked for there once it has gone: the
// number, once free, goes to the next terminal opened, a session or another program's line.
TEST_F(SioPty, APseudoTerminalGoneByItsOwnPathIsNotLookedForAgain) {
  start();
  com1.put("ab");
  ASSERT_TRUE(stored(2));
  uint64_t looks = hardware::machine_probe::looks(*pc);
  com1.close_master();
  ASSERT_TRUE(eventually([&] { return !hardware::machine_probe::line_alive(*pc, 1); }));
  // Three look periods: a line that could come back would have been tried in them.
  std::this_thread::sleep_for(3 * 200ms);
  EXPECT_EQ(hardware::machine_probe::looks(*pc), looks);
  com2.put("cd");
  ASSERT_TRUE(stored(4));
}

// Every modem-line request a machine made, in order.
struct modem_call {
  unsigned long request;
  int bits;
};
std::mutex modem_mutex;
std::vector<modem_call> modem_calls;
int record_modem(int, unsigned long request, int* bits) {
  std::lock_guard lock(modem_mutex);
  if (request == TIOCMGET) *bits = 0;
  modem_calls.push_back({request, *bits});
  return 0;
}
// DTR and RTS as the requests from the from'th on left them, from both low.
int modem_lines_after(size_t from) {
  std::lock_guard lock(modem_mutex);
  int lines = 0;
  for (size_t k = from; k < modem_calls.size(); ++k) {
    const modem_call& c = modem_calls[k];
    if (c.request == TIOCMSET) lines = c.bits;
    if (c.request == TIOCMBIS) lines |= c.bits;
    if (c.request == TIOCMBIC) lines &= ~c.bits;
  }
  return lines & (TIOCM_DTR | TIOCM_RTS);
}

// COM1 by a name whose device goes away and another takes its place: the new one is set up
// as the UART's registers say, DTR and RTS raised as they were, and read on.
TEST_F(SioPty, ALostLineIsTakenUpAgainAsItsRegistersSay) {
  testkit::scratch_dir d;
  const std::string link = d.file("com1");
  ASSERT_EQ(::symlink(com1.path.c_str(), link.c_str()), 0);
  pc = std::make_unique<hardware::machine>(link, com2.path, wire::host_calls{record_modem});
  ASSERT_EQ(pc->open(1), 0);
  ASSERT_EQ(pc->open(2), 0);
  com1.drop_slave();
  com2.drop_slave();
  hardware::install(pc.get());
  pc->serve_at_halt(halt);
  platform::halt_with(&halt);
  capture::sio_start(0xA0, m);  // 2400 baud
  com1.put("ab");
  ASSERT_TRUE(stored(2));
  const termios was = com1.settings();
  ASSERT_EQ(cfgetospeed(&was), B2400);

  pty_pair com3;
  size_t calls_before = [] {
    std::lock_guard lock(modem_mutex);
    return modem_calls.size();
  }();
  com1.close_master();
  ASSERT_TRUE(eventually([&] { return !hardware::machine_probe::line_alive(*pc, 1); }));
  const std::string fresh = link + ".new";
  ASSERT_EQ(::symlink(com3.path.c_str(), fresh.c_str()), 0);
  ASSERT_EQ(::rename(fresh.c_str(), link.c_str()), 0);
  ASSERT_TRUE(eventually([&] { return hardware::machine_probe::line_alive(*pc, 1); }));
  com3.drop_slave();
  const termios now = com3.settings();
  EXPECT_EQ(cfgetospeed(&now), B2400);
  EXPECT_EQ(now.c_cflag & (CSIZE | PARENB | CSTOPB | CLOCAL | CREAD),
            was.c_cflag & (CSIZE | PARENB | CSTOPB | CLOCAL | CREAD));
  EXPECT_EQ(now.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(modem_lines_after(calls_before), TIOCM_DTR | TIOCM_RTS);

  com3.put("cd");
  com2.put("ef");
  ASSERT_TRUE(stored(6));
  std::vector<uint8_t> ring = ring_bytes();
  EXPECT_EQ(line_data(ring, 1), "abcd");
  EXPECT_EQ(line_data(ring, 2), "ef");
}

// Sends a byte on each line after the BIOS has initialised them and before their interrupts
// are enabled (at sio_start's first modem control write).
class early_byte_machine : public hardware::machine {
 public:
  early_byte_machine(std::string a, std::string b, wire::host_calls calls)
      : machine(std::move(a), std::move(b), calls) {}
  ~early_byte_machine() override { shutdown(); }
  void write(uint16_t port, uint8_t value) override {
    if (port == 0x3FC && value == 0x0F && before_enable) {
      before_enable();
      before_enable = nullptr;
    }
    machine::write(port, value);
  }
  std::function<void()> before_enable;
};

// Of what waited in a device at the BIOS initialisation, the last byte is in the receiver
// buffer, the line's first byte of the capture, the ones before it overrun; bytes that come
// after the initialisation follow it.
TEST_F(SioPty, TheLastByteWaitingAtTheInitialisationIsTheFirstCaptured) {
  open_lines<early_byte_machine>();
  com1.put("junk");
  com2.put("junk\r");  // input raw from the open: the carriage return stays one
  static_cast<early_byte_machine&>(*pc).before_enable = [this] {
    // Both in their UARTs' receiver buffers, with the interrupts still off.
    EXPECT_EQ(hardware::inp(0x3FD) & hardware::inp(0x2FD) & 1, 1);
    EXPECT_EQ(capture::ring_stored(), 0u);
    com1.put("F");
    com2.put("G");
  };
  capture::sio_start(0xE0, m);
  com1.put("ab");
  com2.put("cd");
  ASSERT_TRUE(stored(8));
  std::vector<uint8_t> ring = ring_bytes();
  EXPECT_EQ(line_data(ring, 1), "kFab");
  EXPECT_EQ(line_data(ring, 2), "\rGcd");
}

TEST_F(SioPty, ALineWithNothingWaitingStartsWithItsFirstByte) {
  open_lines();
  com2.put("z");
  capture::sio_start(0xE0, m);
  ASSERT_TRUE(stored(1));
  com1.put("a");
  ASSERT_TRUE(stored(2));
  std::vector<uint8_t> ring = ring_bytes();
  EXPECT_EQ(line_data(ring, 1), "a");
  EXPECT_EQ(line_data(ring, 2), "z");
}

}  // namespace
