#pragma once
// The two serial line receivers: line 1 on COM1 (IRQ4), line 2 on COM2 (IRQ3).
#include <cstdint>

#include "capture/rate.h"

namespace capture {

// Programs both UARTs for the rate bits (8 data bits, no parity, 1 stop bit), and then for
// beyond where it is given: its clock, divisor and line format, written to the UARTs
// as PC programs did. Then resets the ring and the shown count m, and enables their
// interrupts: capturing begins.
void sio_start(int16_t baud_rate, int32_t& m, const line_setting* beyond = nullptr);

// Silences both UARTs: no handler runs after it returns.
void sio_stop();

// At the end of the run: the interrupt vectors and the controller's mask bits for IRQ3 and
// IRQ4 as they were before sio_start.
void sio_restore();

// The interrupt handlers of COM1 and COM2.
void sioint1();
void sioint2();

}  // namespace capture
