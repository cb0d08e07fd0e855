#include "capture/sio.h"

#include "capture/ring.h"
#include "format/tagged.h"
#include "hardware/pc.h"

namespace capture {
namespace {

// The port table.
constexpr uint16_t dat1 = 0x3F8;   // COM1 receiver buffer
constexpr uint16_t ier1 = 0x3F9;   // COM1 interrupt enable
constexpr uint16_t mcr1 = 0x3FC;   // COM1 modem control
constexpr uint16_t dat2 = 0x2F8;   // COM2 receiver buffer
constexpr uint16_t ier2 = 0x2F9;   // COM2 interrupt enable
constexpr uint16_t mcr2 = 0x2FC;   // COM2 modem control
constexpr uint16_t lcr1 = 0x3FB;   // COM1 line control
constexpr uint16_t lcr2 = 0x2FB;   // COM2 line control
constexpr uint16_t picmsk = 0x21;  // 8259A mask register
constexpr uint16_t pictrl = 0x20;  // 8259A command register
constexpr uint16_t eoi = 0x20;     // non-specific end of interrupt

constexpr unsigned vector1 = 0x0C;  // IRQ4
constexpr unsigned vector2 = 0x0B;  // IRQ3
constexpr int irq_bits = 0x18;      // IRQ3 and IRQ4 in the mask

// What the run found, put back by sio_restore.
hardware::handler old_vector1 = nullptr;
hardware::handler old_vector2 = nullptr;
int old_mask = 0;

// From the line control register: with its top bit set the first two ports are the
// divisor's low and high bytes; an indexed register is written with its index at base + 7
// and its value at base + 5, the board's clock at indexes 0x80 to 0x83.
constexpr uint8_t dlab = 0x80;
constexpr uint8_t clock_index = 0x80;

void program_line(uint16_t lcr, const line_setting& s) {
  uint16_t base = lcr - 3;
  if (s.clock != 115200)
    for (int k = 0; k < 4; ++k) {
      hardware::outp(base + 7, clock_index + k);
      hardware::outp(base + 5, static_cast<uint8_t>(s.clock >> (8 * k)));
    }
  if (s.divisor != 0) {
    hardware::outp(lcr, dlab | s.line_control);
    hardware::outp(base, s.divisor & 0xFF);
    hardware::outp(base + 1, s.divisor >> 8);
  }
  hardware::outp(lcr, s.line_control);
}

}  // namespace

void sio_start(int16_t baud_rate, int32_t& m, const line_setting* beyond) {
  hardware::outp(ier1, 0);
  old_vector1 = hardware::_dos_getvect(vector1);
  hardware::_dos_setvect(vector1, sioint1);
  hardware::outp(ier2, 0);
  old_vector2 = hardware::_dos_getvect(vector2);
  hardware::_dos_setvect(vector2, sioint2);
  uint8_t data = static_cast<uint8_t>(baud_rate | 0x03);
  hardware::_bios_serialcom(0, 0, data);
  hardware::_bios_serialcom(0, 1, data);
  if (beyond != nullptr) {
    program_line(lcr1, *beyond);
    program_line(lcr2, *beyond);
  }
  ring_reset();
  m = 0;
  hardware::outp(mcr1, 0x0F);
  hardware::outp(mcr2, 0x0F);
  hardware::outp(ier1, 1);
  hardware::outp(ier2, 1);
  old_mask = hardware::inp(picmsk);
  hardware::outp(picmsk, old_mask & ~irq_bits);
}

// Each write takes the port bus, which the interrupt thread holds from a handler's entry to
// its return: the writes land between two handler runs, never inside one, so no handler's
// re-arm of IER can undo them. With OUT2 off and IER 0 a UART's request line is down, and the
// controller drops a request that was not yet taken, so no handler runs once sio_stop has
// returned. Taking the bus after the last handler run also makes every byte it stored
// visible to the write-out.
void sio_stop() {
  hardware::outp(mcr1, 0);
  hardware::outp(ier1, 0);
  hardware::outp(mcr2, 0);
  hardware::outp(ier2, 0);
}

void sio_restore() {
  hardware::outp(picmsk, (hardware::inp(picmsk) & ~irq_bits) | (old_mask & irq_bits));
  hardware::_dos_setvect(vector1, old_vector1);
  hardware::_dos_setvect(vector2, old_vector2);
}

void sioint1() {
  ring_put(format::tag_line1(static_cast<uint8_t>(hardware::inp(dat1))));
  hardware::outp(ier1, 1);
  hardware::outp(pictrl, eoi);
}

void sioint2() {
  ring_put(format::tag_line2(static_cast<uint8_t>(hardware::inp(dat2))));
  hardware::outp(ier2, 1);
  hardware::outp(pictrl, eoi);
}

}  // namespace capture
