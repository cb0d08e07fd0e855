// The receivers' set-up, stop and end-of-run restore against a bus that records every port
// access, vector set and BIOS call, and where the ring reset falls among them.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "capture/rate.h"
#include "capture/ring.h"
#include "capture/ring_probe.h"
#include "capture/sio.h"
#include "hardware/bus.h"
#include "testkit/recording_bus.h"

using testkit::recording_bus;

namespace {

void old_handler() {}

// The log with the ring and the shown count beside it, and the handlers by name.
class sio_bus : public recording_bus {
 public:
  explicit sio_bus(const int32_t& m) : m_(m) {}

 private:
  // The ring and the shown count are not on the bus: a change of either is logged where it
  // is first seen.
  void note(std::string what) override {
    uint16_t offset = capture::ring_store_offset();
    if (offset != offset_ || m_ != m_seen_) {
      log.push_back("ring " + std::to_string(offset) + " m " + std::to_string(m_));
      offset_ = offset;
      m_seen_ = m_;
    }
    log.push_back(std::move(what));
  }
  std::string name_of(hardware::handler h) override {
    if (h == capture::sioint1) return "sioint1";
    if (h == capture::sioint2) return "sioint2";
    if (h == old_handler) return "old";
    return h ? "other" : "none";
  }

  const int32_t& m_;
  uint16_t offset_ = 5;
  int32_t m_seen_ = 77;
};

// A fresh bus and a ring and count left over from before, so that their reset shows.
class SioStart : public ::testing::Test {
 protected:
  void fresh(uint8_t mask = 0xB8) {
    capture::ring_reset();
    for (int i = 0; i < 5; ++i) capture::ring_put(0x41);
    m = 77;
    bus = std::make_unique<sio_bus>(m);
    bus->mask = mask;
    bus->vectors[0x0B] = old_handler;
    bus->vectors[0x0C] = old_handler;
    hardware::install(bus.get());
  }
  void SetUp() override { fresh(); }
  void TearDown() override { hardware::install(nullptr); }

  int32_t m = 0;
  std::unique_ptr<sio_bus> bus;
};

std::vector<std::string> start_log(const std::string& data, const std::string& mask) {
  return {"out 3F9 00",       "setvect 0C sioint1", "out 2F9 00", "setvect 0B sioint2",
          "bios 0 0 " + data, "bios 0 1 " + data,   "ring 0 m 0", "out 3FC 0F",
          "out 2FC 0F",       "out 3F9 01",         "out 2F9 01", "in 21",
          "out 21 " + mask};
}

TEST_F(SioStart, ThirteenStepsInOrderForEveryRate) {
  const struct {
    int16_t rate;
    const char* data;
  } table[] = {{300, "43"}, {600, "63"}, {1200, "83"}, {2400, "A3"}, {4800, "C3"}, {9600, "E3"}};
  for (const auto& row : table) {
    SCOPED_TRACE(row.rate);
    fresh();
    capture::sio_start(capture::rate_bits(row.rate), m);
    EXPECT_EQ(bus->log, start_log(row.data, "A0"));
    EXPECT_EQ(m, 0);
    EXPECT_EQ(capture::ring_show_offset(), 0);
  }
}

// Beyond the BIOS: after both initialisations, each UART's clock where it is not the PC's
// (indexed registers 80-83 through base + 7 and base + 5), its divisor with the latch open
// where the BIOS could not set the rate, and its line format, COM1 first; then the thirteen
// steps go on as before.
TEST_F(SioStart, SettingsBeyondTheBiosAreWrittenToTheUartsAfterIt) {
  const struct {
    int32_t rate;
    const char* format;
    const char* bios;
    std::vector<std::string> com1;  // COM2's are the same at 2F8
  } table[] = {
      {9600, "8E1", "E3", {"out 3FB 1B"}},
      {300, "7O2", "43", {"out 3FB 0E"}},
      {19200, "8N1", "E3", {"out 3FB 83", "out 3F8 06", "out 3F9 00", "out 3FB 03"}},
      {110, "8N2", "E3", {"out 3FB 87", "out 3F8 17", "out 3F9 04", "out 3FB 07"}},
      {115200, "8E1", "E3", {"out 3FB 9B", "out 3F8 01", "out 3F9 00", "out 3FB 1B"}},
      {921600,
       "8M1",
       "E3",
       {"out 3FF 80", "out 3FD 00", "out 3FF 81", "out 3FD 10", "out 3FF 82", "out 3FD 0E",
        "out 3FF 83", "out 3FD 00", "out 3FB AB", "out 3F8 01", "out 3F9 00", "out 3FB 2B"}},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(std::to_string(row.rate) + " " + row.format);
    fresh();
    capture::line_setting setting;
    ASSERT_TRUE(capture::any_rate(row.rate, setting));
    ASSERT_TRUE(capture::read_format(row.format, setting.line_control));
    capture::sio_start(capture::setting_bits(setting), m, &setting);
    std::vector<std::string> want = start_log(row.bios, "A0");
    std::vector<std::string> lines = row.com1;
    for (const std::string& w : row.com1) lines.push_back(w.substr(0, 4) + "2F" + w.substr(6));
    want.insert(want.begin() + 6, lines.begin(), lines.end());
    EXPECT_EQ(bus->log, want);
  }
}

TEST_F(SioStart, MaskKeepsEveryBitButThreeAndFour) {
  for (unsigned before : {0xB8u, 0xFFu, 0x00u, 0x18u, 0xE7u, 0x5Au, 0x08u}) {
    SCOPED_TRACE(recording_bus::hex(before));
    fresh(static_cast<uint8_t>(before));
    capture::sio_start(0xE0, m);
    EXPECT_EQ(bus->log, start_log("E3", recording_bus::hex(before & 0xE7)));
  }
}

TEST_F(SioStart, StopWritesModemControlThenInterruptEnableLineOneFirst) {
  capture::sio_start(0xE0, m);
  bus->log.clear();
  capture::sio_stop();
  EXPECT_EQ(bus->log,
            (std::vector<std::string>{"out 3FC 00", "out 3F9 00", "out 2FC 00", "out 2F9 00"}));
}

TEST_F(SioStart, RestorePutsBackVectorsAndMaskBitsThreeAndFour) {
  for (unsigned before : {0xB8u, 0x00u, 0x08u, 0x10u, 0xF7u}) {
    SCOPED_TRACE(recording_bus::hex(before));
    fresh(static_cast<uint8_t>(before));
    capture::sio_start(0xE0, m);
    capture::sio_stop();
    bus->mask ^= 0x41;  // bits that changed during the run stay as they are now
    uint8_t now = bus->mask;
    capture::sio_restore();
    EXPECT_EQ(bus->mask, (now & 0xE7) | (before & 0x18));
    EXPECT_EQ(bus->vectors[0x0B], old_handler);
    EXPECT_EQ(bus->vectors[0x0C], old_handler);
  }
}

}  // namespace
