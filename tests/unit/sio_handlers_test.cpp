// The receivers' handlers on the stand-in PC, with bytes put on the lines' receive side:
// tagging, the controller's priority and mask, and the stop racing a handler.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/ring.h"
#include "capture/ring_probe.h"
#include "capture/sio.h"
#include "format/tagged.h"
#include "hardware/bus.h"
#include "hardware/machine.h"
#include "hardware/pc.h"
#include "testkit/ring_waits.h"

namespace {

using namespace std::chrono_literals;
using testkit::eventually;
using testkit::ring_bytes;
using testkit::stored;

// Bit 0 of the line status register at base + 5 says a received byte is waiting. Reading it does
// not consume the byte, so a test can poll it and leave the interrupt request standing.
bool data_ready(unsigned base) {
  return hardware::inp(base + 5) & 0x01;
}

uint8_t requests() {
  hardware::outp(0x20, 0x0A);
  return static_cast<uint8_t>(hardware::inp(0x20));
}

class SioHandlers : public ::testing::Test {
 protected:
  void SetUp() override { hardware::install(&pc); }
  void TearDown() override { hardware::install(nullptr); }
  void start() { capture::sio_start(0xE0, m); }

  hardware::machine pc;
  // Starts at -1 so that a test can see sio_start set it to 0.
  int32_t m = -1;
};

TEST_F(SioHandlers, TagTheLine) {
  start();
  const struct {
    unsigned line;
    uint8_t received;
    uint8_t tagged;
  } table[] = {{1, 0x41, 0x41}, {2, 0x41, 0xC1}, {1, 0xC1, 0x41},
               {2, 0xC1, 0xC1}, {1, 0x00, 0x00}, {2, 0x7F, 0xFF}};
  std::vector<uint8_t> want;
  for (const auto& row : table) {
    pc.receive(row.line, row.received);
    want.push_back(row.tagged);
    // Waiting for each byte before sending the next fixes the order across the two lines.
    ASSERT_TRUE(stored(want.size()));
  }
  EXPECT_EQ(ring_bytes(), want);
  EXPECT_EQ(m, 0);
}

TEST_F(SioHandlers, Irq3IsServedBeforeIrq4WhenBothWait) {
  start();
  hardware::outp(0x21, hardware::inp(0x21) | 0x18);
  pc.receive(1, 'a');
  pc.receive(2, 'b');
  // Both bytes must have reached their UARTs before the mask is lifted, or one request could be
  // served alone and the priority would not be tested.
  ASSERT_TRUE(eventually([] { return data_ready(0x3F8) && data_ready(0x2F8); }));
  EXPECT_EQ(requests() & 0x18, 0x18);
  EXPECT_EQ(capture::ring_stored(), 0u);
  // One write clears bits 3 and 4 together, so the controller finds both requests pending and has
  // to choose.
  hardware::outp(0x21, hardware::inp(0x21) & 0xE7);
  ASSERT_TRUE(stored(2));
  EXPECT_EQ(ring_bytes(), (std::vector<uint8_t>{'b' | 0x80, 'a'}));
}

TEST_F(SioHandlers, BytesOfBothLinesGoToTheRingInTheOrderTheyArrived) {
  start();
  // Both lines held at the controller: the first byte of each waits in its UART, the rest
  // in the host's buffers, however fast the interrupt side is.
  hardware::outp(0x21, hardware::inp(0x21) | 0x18);
  std::vector<uint8_t> want = {'A' | 0x80, 'a'};  // both waiting at once: IRQ3 first
  for (int i = 0; i < 12; ++i) {
    pc.receive(1, static_cast<uint8_t>('a' + i));
    pc.receive(2, static_cast<uint8_t>('A' + i));
    if (i > 0) want.insert(want.end(), {uint8_t('a' + i), uint8_t(('A' + i) | 0x80)});
  }
  ASSERT_TRUE(eventually([] { return data_ready(0x3F8) && data_ready(0x2F8); }));
  hardware::outp(0x21, hardware::inp(0x21) & 0xE7);
  ASSERT_TRUE(stored(want.size()));
  EXPECT_EQ(ring_bytes(), want);
}

TEST_F(SioHandlers, RequestsAreHeldWhileMaskedAndTheOtherLineGoesOn) {
  start();
  hardware::outp(0x21, hardware::inp(0x21) | 0x10);  // IRQ4, line 1
  pc.receive(1, 'x');
  ASSERT_TRUE(eventually([] { return data_ready(0x3F8); }));
  EXPECT_EQ(requests() & 0x18, 0x10);
  pc.receive(2, 'y');
  ASSERT_TRUE(stored(1));
  pc.receive(1, 'z');  // waits behind 'x' in the host's buffer
  hardware::outp(0x21, hardware::inp(0x21) & 0xEF);
  ASSERT_TRUE(stored(3));
  EXPECT_EQ(ring_bytes(), (std::vector<uint8_t>{'y' | 0x80, 'x', 'z'}));
}

TEST_F(SioHandlers, RequestWithdrawnBeforeItIsServedIsNotDelivered) {
  start();
  hardware::outp(0x21, hardware::inp(0x21) | 0x10);
  pc.receive(1, 'x');
  ASSERT_TRUE(eventually([] { return data_ready(0x3F8); }));
  EXPECT_EQ(hardware::inp(0x3F8), 'x');  // read away: the UART's request drops
  EXPECT_EQ(requests() & 0x10, 0);
  hardware::outp(0x21, hardware::inp(0x21) & 0xEF);
  pc.receive(1, 'z');
  ASSERT_TRUE(stored(1));
  EXPECT_EQ(ring_bytes(), std::vector<uint8_t>{'z'});
}

// Starting the capture must not discard a byte already in a UART: 'F' and 'G' arrive before
// sio_start and still have to reach the ring.
TEST_F(SioHandlers, ByteWaitingWhenItsInterruptIsEnabledIsTheLinesFirst) {
  pc.receive(1, 'F');
  pc.receive(2, 'G');
  ASSERT_TRUE(eventually([] { return data_ready(0x3F8) && data_ready(0x2F8); }));
  start();
  pc.receive(1, 's');
  ASSERT_TRUE(stored(3));
  pc.receive(2, 't');
  ASSERT_TRUE(stored(4));
  std::vector<uint8_t> line1, line2;
  // The order between the lines is not fixed here, so the tagged bytes are split by line and only
  // the order within each is compared.
  for (uint8_t t : ring_bytes()) (format::line_of(t) == 1 ? line1 : line2).push_back(t);
  EXPECT_EQ(line1, (std::vector<uint8_t>{'F', 's'}));
  EXPECT_EQ(line2, (std::vector<uint8_t>{'G' | 0x80, 't' | 0x80}));
}

// A machine that stops its handler at its first port access until the foreground has
// begun sio_stop, and logs where each access lands.
class logging_machine : public hardware::machine {
 public:
  logging_machine() { route_handlers_through_bus(); }
  // shutdown() is called here because the overrides and the log are gone by the time the base
  // destructor runs, and a handler thread may still be using them.
  ~logging_machine() override { shutdown(); }
  uint8_t read(uint16_t port) override {
    bool handler = std::this_thread::get_id() != foreground;
    // The exchange lets only the first handler access pause; later ones go straight through.
    if (handler && !paused.exchange(true)) {
      in_handler = true;
      // Give a stop that does not wait for the handler every chance to land inside it.
      eventually([this] { return stop_begun.load(); });
      // A stop that waits for the handler cannot finish while the handler is held here, so this
      // wait needs a time limit or the two would block each other for good.
      auto until = std::chrono::steady_clock::now() + 200ms;
      while (!stop_done && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    }
    uint8_t value = machine::read(port);
    // Noted after the access is done, so an access that is held up appears in the log where it
    // took effect.
    note((handler ? "handler in " : "in ") + std::to_string(port));
    return value;
  }
  void write(uint16_t port, uint8_t value) override {
    bool handler = std::this_thread::get_id() != foreground;
    // Set before the write is passed on, so the paused handler is released even if that write has
    // to wait for it.
    if (!handler && in_handler) stop_begun = true;
    machine::write(port, value);
    note((handler ? "handler out " : "out ") + std::to_string(port) + " " + std::to_string(value));
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(log_mutex);
    return log;
  }

  // Any other thread counts as a handler, so the machine must be built on the thread that calls
  // sio_stop.
  std::thread::id foreground = std::this_thread::get_id();
  std::atomic<bool> paused{false}, in_handler{false}, stop_begun{false}, stop_done{false};

 private:
  void note(std::string what) {
    std::lock_guard lock(log_mutex);
    log.push_back(std::move(what));
  }
  std::mutex log_mutex;
  std::vector<std::string> log;
};

TEST(SioStop, IssuedWhileAHandlerRunsLandsAfterIt) {
  logging_machine pc;
  hardware::install(&pc);
  int32_t m = 0;
  capture::sio_start(0xE0, m);
  pc.receive(1, 'A');
  ASSERT_TRUE(eventually([&] { return pc.in_handler.load(); }));
  // The handler is paused before its first access is noted, so this count covers the setup alone,
  // and erasing that many entries keeps all the handler did.
  size_t before = pc.taken().size();
  capture::sio_stop();
  pc.stop_done = true;

  std::vector<std::string> log = pc.taken();
  log.erase(log.begin(), log.begin() + static_cast<long>(before));
  EXPECT_EQ(log,
            (std::vector<std::string>{"handler in 1016", "handler out 1017 1", "handler out 32 32",
                                      "out 1020 0", "out 1017 0", "out 764 0", "out 761 0"}));
  EXPECT_EQ(hardware::inp(0x3F9), 0) << "the handler's re-arm did not undo the stop";
  // Everything the handler stored is there, and no handler runs any more.
  EXPECT_EQ(capture::ring_stored(), 1u);
  pc.receive(1, 'B');
  pc.receive(2, 'C');
  // The bytes still reach the UARTs, which shows that the unchanged ring count comes from the stop
  // and not from bytes that never arrived.
  ASSERT_TRUE(eventually([] { return data_ready(0x3F8) && data_ready(0x2F8); }));
  EXPECT_EQ(capture::ring_stored(), 1u);
  EXPECT_EQ(ring_bytes(), std::vector<uint8_t>{'A'});
  hardware::install(nullptr);
}

// A handler's port accesses go straight to the devices, except on a machine that routes them
// through its bus (read and write, as the foreground's go). Both ways must read the same
// values and leave the same state, whatever registers a handler touches.
namespace script_run {

struct access {
  bool out;
  uint16_t port;
  uint8_t value = 0;
};
// Points at the caller's list, which must outlive the handler's run.
const std::vector<access>* script = nullptr;
std::vector<int> reads;
std::atomic<int> runs{0};

void handler() {
  for (const access& a : *script) {
    if (a.out)
      hardware::outp(a.port, a.value);
    else
      reads.push_back(hardware::inp(a.port));
  }
  // Counted last, so once the foreground sees 1 in this atomic, the plain vector of reads is
  // complete and may be copied.
  ++runs;
}

class routed_machine : public hardware::machine {
 public:
  routed_machine() { route_handlers_through_bus(); }
  ~routed_machine() override { shutdown(); }
};

struct outcome {
  std::vector<int> reads;
  std::vector<int> state;  // the registers afterwards, as the foreground reads them
};

// COM1's receive interrupt enabled, one byte received: the script runs once, as its handler.
outcome run_on(hardware::machine& pc, const std::vector<access>& accesses) {
  hardware::install(&pc);
  script = &accesses;
  reads.clear();
  runs = 0;
  // Vector 0x0C is IRQ4. It is set before the interrupt is enabled and unmasked, so the first
  // request already finds this handler.
  hardware::_dos_setvect(0x0C, handler);
  hardware::outp(0x3FC, 0x0F);
  hardware::outp(0x3F9, 0x01);
  hardware::outp(0x21, hardware::inp(0x21) & ~0x10);
  pc.receive(1, 'x');
  outcome o;
  // On a timeout the state stays empty, which the caller checks for; otherwise two runs that both
  // failed would compare as equal.
  if (!eventually([] { return runs.load() == 1; })) return o;
  o.reads = reads;
  // Register 0 is left out because reading it would take a received byte.
  for (uint16_t base : {0x3F8, 0x2F8})
    for (uint16_t reg = 1; reg < 8; ++reg) o.state.push_back(hardware::inp(base + reg));
  o.state.push_back(hardware::inp(0x21));
  // 0x0A selects the controller's request register and 0x0B its in-service register for the read
  // that follows.
  for (uint8_t ocw3 : {0x0A, 0x0B}) {
    hardware::outp(0x20, ocw3);
    o.state.push_back(hardware::inp(0x20));
  }
  hardware::install(nullptr);
  return o;
}

}  // namespace script_run

TEST(HandlerPorts, StraightToTheDevicesAsThroughTheBus) {
  using A = script_run::access;
  const A rbr{false, 0x3F8}, eoi{true, 0x20, 0x20};
  const struct {
    const char* what;
    std::vector<A> accesses;
    std::vector<int> reads;
  } table[] = {
      {"the receiver's own", {rbr, {true, 0x3F9, 1}, eoi}, {'x'}},
      {"status around the read",
       {{false, 0x3FD}, {false, 0x3FA}, rbr, {false, 0x3FD}, {false, 0x3FA}, eoi},
       {0x61, 0x04, 'x', 0x60, 0x01}},
      {"modem control, OUT2 off and on",
       {{true, 0x3FC, 0x0B}, {false, 0x3FC}, {true, 0x3FC, 0x0F}, rbr, eoi},
       {0x0B, 'x'}},
      {"the controller's registers and a specific EOI",
       {{true, 0x20, 0x0B},
        {false, 0x20},
        {true, 0x20, 0x0A},
        {false, 0x20},
        {false, 0x21},
        {true, 0x20, 0x64},
        {true, 0x20, 0x0B},
        {false, 0x20}},
       {0x10, 0x00, 0xA8, 0x00}},
      {"interrupt enable off and on",
       {{true, 0x3F9, 0},
        {false, 0x3FA},
        {false, 0x3F9},
        {true, 0x3F9, 0xFF},
        {false, 0x3F9},
        rbr,
        eoi},
       {0x01, 0x00, 0x0F, 'x'}},
      {"the other UART, scratch, line control and nothing at all",
       {{false, 0x2FD},
        {true, 0x2FF, 0x5A},
        {false, 0x2FF},
        {true, 0x3FB, 0x1B},
        {false, 0x3FB},
        {false, 0x40},
        {true, 0x40, 1},
        {false, 0x3FE},
        {true, 0x3F8, 0x41},
        rbr,
        eoi},
       {0x60, 0x5A, 0x1B, 0xFF, 0x00, 'x'}},
      // With the latch open the first two ports are the divisor's; the byte waits behind it.
      {"the divisor latch, opened and closed",
       {{true, 0x3FB, 0x83},
        {true, 0x3F8, 0x0C},
        {true, 0x3F9, 0x00},
        {false, 0x3F8},
        {false, 0x3F9},
        {true, 0x3FB, 0x03},
        {false, 0x3F9},
        rbr,
        eoi},
       {0x0C, 0x00, 0x01, 'x'}},
      {"everything masked from inside", {{true, 0x21, 0xFF}, {false, 0x21}, rbr, eoi}, {0xFF, 'x'}},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.what);
    script_run::outcome direct, routed;
    {
      hardware::machine pc;
      direct = script_run::run_on(pc, row.accesses);
    }
    {
      script_run::routed_machine pc;
      routed = script_run::run_on(pc, row.accesses);
    }
    EXPECT_EQ(direct.reads, row.reads);
    EXPECT_EQ(direct.reads, routed.reads);
    ASSERT_FALSE(direct.state.empty());
    EXPECT_EQ(direct.state, routed.state);
  }
}

}  // namespace
