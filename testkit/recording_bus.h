#pragma once
// A port bus that records what the code under test does to the PC, in order: each port
// access, vector set and BIOS call as a line of the log ("in 21", "out 3F9 01",
// "setvect 0C sioint1", "bios 0 0 E3"), and the port writes as pairs. The mask register
// reads back what was written to it; other ports read 0.
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "hardware/bus.h"

namespace testkit {

class recording_bus : public hardware::bus {
 public:
  uint8_t read(uint16_t port) override {
    note("in " + hex(port));
    return port == 0x21 ? mask : 0;
  }
  void write(uint16_t port, uint8_t value) override {
    note("out " + hex(port) + " " + hex(value));
    writes.emplace_back(port, value);
    if (port == 0x21) mask = value;
  }
  void set_vector(uint8_t vector, hardware::handler routine) override {
    note("setvect " + hex(vector) + " " + name_of(routine));
    vectors[vector] = routine;
  }
  hardware::handler get_vector(uint8_t vector) override { return vectors[vector]; }
  unsigned serialcom(unsigned service, unsigned port, uint8_t data) override {
    note("bios " + std::to_string(service) + " " + std::to_string(port) + " " + hex(data));
    return 0x6000;
  }

  static std::string hex(unsigned v) {
    char text[8];
    std::snprintf(text, sizeof text, "%02X", v);
    return text;
  }

  std::vector<std::string> log;
  std::vector<std::pair<uint16_t, uint8_t>> writes;
  uint8_t mask = 0xB8;
  std::map<uint8_t, hardware::handler> vectors;

 protected:
  // Each line of the log goes through here: a test may note more beside it.
  virtual void note(std::string what) { log.push_back(std::move(what)); }
  // A handler as the log names it.
  virtual std::string name_of(hardware::handler routine) { return routine ? "other" : "none"; }
};

}  // namespace testkit
