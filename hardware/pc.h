#pragma once
// The operations of the stand-in PC that the capture program calls, by their classic names.
// They reach the machine that is installed (hardware/machine.h); by default the one whose
// COM1 and COM2 are the host devices of the port map.
#include <cstdint>

#include "hardware/handler.h"
#include "hardware/ports.h"
#include "platform/halt_work.h"
#include "wire/journal.h"

namespace hardware {

// Byte-wide port I/O. A running handler's accesses reach the devices inline; the rest go
// through the installed machine.
int port_in(unsigned port);
int port_out(unsigned port, int value);
[[gnu::always_inline]] inline int inp(unsigned port) {
  if (const port_devices* d = handler_devices) return d->read(static_cast<uint16_t>(port));
  return port_in(port);
}
[[gnu::always_inline]] inline int outp(unsigned port, int value) {
  if (const port_devices* d = handler_devices;
      d && d->write(static_cast<uint16_t>(port), static_cast<uint8_t>(value)))
    return value;
  return port_out(port, value);
}

// The interrupt vector table (INT 21h functions 25h and 35h).
void _dos_setvect(unsigned vector, handler routine);
handler _dos_getvect(unsigned vector);

// PC BIOS serial services (INT 14h); service 0 initialises BIOS port 0 (COM1) or 1 (COM2)
// with the initialisation byte data. Returns the port status.
unsigned _bios_serialcom(unsigned service, unsigned port, unsigned data);

// The port map, as in the PC's BIOS data area: the host device that stands as COM1 or COM2
// (number 1 or 2), TWINTAP_COM1 and TWINTAP_COM2, defaulting to /dev/ttyS0 and /dev/ttyS1.
// The default machine takes it at its first use.
const char* port_map(unsigned number);

// The installed machine's device of COM1 or COM2.
const char* com_device(unsigned number);

// Opens the device of COM1 or COM2 for the run without programming it. 0 when it is open
// and a terminal device, else the errno of the call that failed (ENOTTY for a device that
// is not a terminal).
int com_open(unsigned number);

// The default machine's reads and handlers held for the tick, lent to what a halted foreground
// may do (platform/halt_work.h): the foreground's halt ends those holds, and the interrupt
// thread sleeps on.
void serve_at_halt(platform::halt_work& work);

// Whether the device of COM1 or COM2, open, takes baud and the line format line_control (the
// UART's line control register's low six bits): 0, else com_refuses_rate and
// com_refuses_format for what it does not. Its settings are left as they were.
constexpr int com_refuses_rate = 1;
constexpr int com_refuses_format = 2;
int com_refuses(unsigned number, unsigned baud, uint8_t line_control);

// How many times the installed machine's COM1 or COM2 device went away during the run (0 for
// none, or a bus without host devices), back: whether it is there again.
unsigned com_lost(unsigned number, bool& back);

// The journal (wire/journal.h): the file that TWINTAP_JOURNAL names, nullptr when it is
// unset or empty; its open for the run, with TWINTAP_GAP's gap, before the capture file
// capture_name is opened, as an observer of the installed machine's reads (nothing refused,
// or why; nothing to do without a name); and its close, the bytes lost.
const char* journal_name();
wire::journal_refused journal_open(const char* capture_name);
uint64_t journal_close(int& error);

}  // namespace hardware
