#pragma once
// What the operations of hardware/pc.h reach: the installed machine, or a test's own bus.
#include <cstdint>

#include "hardware/handler.h"

namespace hardware {

class bus {
 public:
  virtual ~bus() = default;
  virtual uint8_t read(uint16_t port) = 0;
  virtual void write(uint16_t port, uint8_t value) = 0;
  virtual void set_vector(uint8_t vector, handler routine) = 0;
  virtual handler get_vector(uint8_t vector) = 0;
  virtual unsigned serialcom(unsigned service, unsigned port, uint8_t data) = 0;
  // The host device that stands as COM1 or COM2 (number 1 or 2), and its open for the run:
  // 0 or the errno of the call that failed. A bus without host devices has nothing to open.
  virtual const char* device(unsigned) { return ""; }
  virtual int open(unsigned) { return 0; }
  // Whether the open device of COM1 or COM2 refuses a rate (bit 0) or a line format, the
  // line control register's low six bits (bit 1). A bus without host devices takes any.
  virtual int refuses(unsigned, unsigned, uint8_t) { return 0; }
};

// Routes the operations to b; nullptr gives them back to the default machine (the one on
// the port map's host devices, made on first use).
void install(bus* b);
bus& installed();

}  // namespace hardware
