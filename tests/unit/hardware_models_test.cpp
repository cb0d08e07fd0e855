// The device models on their own: registers poked, interrupt lines watched.
#include <gtest/gtest.h>

#include <vector>

#include "hardware/bios_serial.h"
#include "hardware/pic.h"
#include "hardware/uart.h"

namespace {

// Stands in for the controller's input. It keeps the present level and also every call to set in
// order, so a test can count the changes as well as see where the line ended.
class recording_line : public hardware::irq_line {
 public:
  void set(bool high) override {
    level = high;
    edges.push_back(high);
  }
  bool level = false;
  std::vector<bool> edges;
};

using hardware::uart;

TEST(Uart, InterruptOutputNeedsByteEnableAndOut2) {
  // The line goes high only with a byte waiting, IER bit 0 set and MCR bit 3 (OUT2) set. 0x07 has
  // every low MCR bit but OUT2, 0x0E every enable but the receive one, and 0xF1 shows that the
  // upper IER bits don't matter.
  const struct {
    bool byte;
    uint8_t ier;
    uint8_t mcr;
    bool high;
  } table[] = {
      {true, 0x01, 0x0F, true},  {true, 0x01, 0x08, true},  {false, 0x01, 0x0F, false},
      {true, 0x00, 0x0F, false}, {true, 0x01, 0x07, false}, {true, 0x0E, 0x0F, false},
      {true, 0xF1, 0x08, true},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(testing::Message()
                 << row.byte << " ier " << int(row.ier) << " mcr " << int(row.mcr));
    recording_line irq;
    uart u(irq);
    u.write(uart::mcr, row.mcr);
    u.write(uart::ier, row.ier);
    if (row.byte) u.receive(0x41);
    EXPECT_EQ(irq.level, row.high);
    EXPECT_EQ(u.irq_level(), row.high);
    // OUT2 gates the line, not the identification: with MCR 0x07 the line stays low while IIR
    // still reads 0x04, received data. 0x01 means nothing is pending.
    EXPECT_EQ(u.read(uart::iir), (row.ier & 1) && row.byte ? 0x04 : 0x01);
  }
}

TEST(Uart, ReadingTheReceiverBufferDropsTheRequest) {
  recording_line irq;
  uart u(irq);
  u.write(uart::mcr, 0x0F);
  u.write(uart::ier, 0x01);
  EXPECT_EQ(u.read(uart::lsr) & uart::lsr_dr, 0);
  u.receive(0xC1);
  EXPECT_EQ(u.read(uart::lsr) & uart::lsr_dr, uart::lsr_dr);
  EXPECT_EQ(u.read(uart::rbr), 0xC1);
  EXPECT_FALSE(irq.level);
  EXPECT_EQ(u.read(uart::lsr) & uart::lsr_dr, 0);
  // Re-arming IER with the buffer empty raises nothing; the next byte does.
  u.write(uart::ier, 0x01);
  EXPECT_FALSE(irq.level);
  u.receive(0x42);
  // Three entries also mean that the register writes, which left the level as it was, made no call
  // to set.
  EXPECT_EQ(irq.edges, (std::vector<bool>{true, false, true}));
}

TEST(Uart, OnlyListens) {
  recording_line irq;
  uart u(irq);
  u.receive(0x55);
  u.write(uart::rbr, 0xAA);  // the transmitter holding register
  EXPECT_EQ(u.read(uart::rbr), 0x55);
  EXPECT_EQ(u.read(uart::lsr) & 0x60, 0x60) << "transmitter always empty";
  u.write(uart::ier, 0xFF);
  u.write(uart::mcr, 0xFF);
  // Only implemented bits read back: four in IER, five in MCR.
  EXPECT_EQ(u.read(uart::ier), 0x0F);
  EXPECT_EQ(u.read(uart::mcr), 0x1F);
}

class Pic : public ::testing::Test {
 protected:
  hardware::pic p;
  void unmask_all() { p.write(0x21, 0x00); }
  // Port 0x20 reads whichever register was selected last, so this and isr() select theirs before
  // each read.
  uint8_t irr() {
    p.write(0x20, 0x0A);
    return p.read(0x20);
  }
  uint8_t isr() {
    p.write(0x20, 0x0B);
    return p.read(0x20);
  }
};

TEST_F(Pic, StartsWithTheSerialPortsMasked) {
  EXPECT_EQ(p.read(0x21) & 0x18, 0x18);
}

TEST_F(Pic, RisingEdgeLatchesAndFallingWithdraws) {
  unmask_all();
  p.input(4).set(true);
  EXPECT_EQ(p.pending(), 4);
  p.input(4).set(false);
  EXPECT_EQ(p.pending(), -1) << "a request whose line dropped is not delivered";
  EXPECT_EQ(irr(), 0);
  // A level held high after the acknowledge asks for nothing more: it takes a new edge.
  p.input(4).set(true);
  p.acknowledge(p.pending());
  // Without this end of interrupt, IRQ4 would still be in service, and that alone could explain
  // the -1 below.
  p.write(0x20, 0x20);
  EXPECT_EQ(p.pending(), -1);
  p.input(4).set(false);
  p.input(4).set(true);
  EXPECT_EQ(p.pending(), 4);
}

TEST_F(Pic, Irq3BeforeIrq4AndNothingBelowOneInService) {
  unmask_all();
  p.input(4).set(true);
  p.input(3).set(true);
  EXPECT_EQ(p.pending(), 3);
  p.acknowledge(3);
  EXPECT_EQ(isr(), 0x08);
  EXPECT_EQ(irr(), 0x10);
  EXPECT_EQ(p.pending(), -1) << "IRQ4 waits while IRQ3 is in service";
  p.write(0x20, 0x20);  // non-specific EOI
  EXPECT_EQ(isr(), 0);
  EXPECT_EQ(p.pending(), 4);
}

TEST_F(Pic, NonSpecificEoiEndsTheHighestInService) {
  unmask_all();
  p.input(5).set(true);
  p.acknowledge(5);
  p.input(3).set(true);
  p.acknowledge(3);  // a higher priority one may come in on top
  // 0x28 is bit 5 for IRQ5 plus bit 3 for IRQ3. The non-specific EOI clears bit 3, the higher
  // priority, and leaves 0x20.
  EXPECT_EQ(isr(), 0x28);
  p.write(0x20, 0x20);
  EXPECT_EQ(isr(), 0x20);
  p.write(0x20, 0x65);  // specific EOI for 5
  EXPECT_EQ(isr(), 0x00);
}

TEST_F(Pic, MaskedRequestsAreHeldUntilUnmasked) {
  p.write(0x21, 0xFF);
  p.input(3).set(true);
  p.input(4).set(true);
  EXPECT_EQ(p.pending(), -1);
  EXPECT_EQ(irr(), 0x18);
  // A clear mask bit lets a request through: 0xF7 opens IRQ3 alone, 0xE7 below opens IRQ3 and
  // IRQ4.
  p.write(0x21, 0xF7);
  EXPECT_EQ(p.pending(), 3);
  p.acknowledge(3);
  p.write(0x20, 0x20);
  EXPECT_EQ(p.pending(), -1) << "IRQ4 still masked";
  p.write(0x21, 0xE7);
  EXPECT_EQ(p.pending(), 4);
  EXPECT_EQ(p.read(0x21), 0xE7);
}

// A UART wired to the controller's input raises and withdraws its request as one on a line.
TEST(PcUart, DrivesItsControllerInput) {
  hardware::pic p;
  hardware::pc_uart u({p, 4});
  p.write(0x21, 0x00);
  u.write(uart::mcr, 0x08);
  u.write(uart::ier, 0x01);
  u.receive(0x41);
  EXPECT_EQ(p.pending(), 4);
  // Taking the byte lowers the UART's line, which withdraws the request though nothing
  // acknowledged it.
  EXPECT_EQ(u.read(uart::rbr), 0x41);
  EXPECT_EQ(p.pending(), -1);
}

TEST(BiosSerial, InitialisationByte) {
  using wire::serial_format;
  const struct {
    uint8_t data;
    serial_format format;
  } table[] = {
      {0x03, {110, 8, 'N', 1}},  {0x23, {150, 8, 'N', 1}},  {0x43, {300, 8, 'N', 1}},
      {0x63, {600, 8, 'N', 1}},  {0x83, {1200, 8, 'N', 1}}, {0xA3, {2400, 8, 'N', 1}},
      {0xC3, {4800, 8, 'N', 1}}, {0xE3, {9600, 8, 'N', 1}}, {0x1A, {110, 7, 'E', 1}},
      {0x4E, {300, 7, 'O', 2}},  {0xA0, {2400, 5, 'N', 1}}, {0x45, {300, 6, 'N', 2}},
      {0x90, {1200, 5, 'N', 1}}, {0xFF, {9600, 8, 'E', 2}},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(int(row.data));
    EXPECT_EQ(hardware::serial_init_format(row.data), row.format);
  }
}

// Every format a line control register's low six bits give is the register it came from.
TEST(BiosSerial, LineControlOfAFormatIsTheRegisterItCameFrom) {
  for (unsigned lcr = 0; lcr < 0x40; ++lcr) {
    // Stick parity without parity is no format of its own: bits 4 and 5 count only with 3.
    if ((lcr & 0x08) == 0 && (lcr & 0x30) != 0) continue;
    SCOPED_TRACE(lcr);
    wire::serial_format f = wire::line_control_format(9600, static_cast<uint8_t>(lcr));
    EXPECT_EQ(wire::format_line_control(f), lcr);
  }
}

}  // namespace
