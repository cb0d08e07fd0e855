#include "hardware/pc.h"

#include <atomic>
#include <cstdlib>

#include "hardware/bus.h"
#include "hardware/machine.h"
#include "hardware/signals.h"

namespace hardware {
namespace {

std::atomic<bus*> current{nullptr};

// The PC itself, on the port map's devices. Made on first use; at exit its interrupt thread
// is stopped and joined and its devices are put back and closed.
std::atomic<machine*> made{nullptr};

void put_back_devices() {
  if (machine* m = made.load()) m->put_back_devices();
}

// A signal that ends the run skips the destructor; the devices' settings go back anyway.
// Once the machine is gone (a signal deferred to the exit), there is nothing to put back.
struct default_pc {
  machine pc{com_device(1), com_device(2)};
  default_pc() {
    on_signal_restore(put_back_devices);
    made.store(&pc);
  }
  ~default_pc() { made.store(nullptr); }
};

machine& default_machine() {
  static default_pc the_pc;
  return the_pc.pc;
}

}  // namespace

void install(bus* b) {
  current.store(b, std::memory_order_release);
}

bus& installed() {
  if (bus* b = current.load(std::memory_order_acquire)) return *b;
  return default_machine();
}

namespace {
// A handler talks to the machine that runs it, whatever is installed meanwhile.
bus& target() {
  if (bus* b = machine::interrupting()) return *b;
  return installed();
}
}  // namespace

int inp(unsigned port) {
  return target().read(static_cast<uint16_t>(port));
}

int outp(unsigned port, int value) {
  target().write(static_cast<uint16_t>(port), static_cast<uint8_t>(value));
  return value;
}

void _dos_setvect(unsigned vector, isr handler) {
  target().set_vector(static_cast<uint8_t>(vector), handler);
}

isr _dos_getvect(unsigned vector) {
  return target().get_vector(static_cast<uint8_t>(vector));
}

unsigned _bios_serialcom(unsigned service, unsigned port, unsigned data) {
  return target().serialcom(service, port, static_cast<uint8_t>(data));
}

const char* com_device(unsigned number) {
  const char* name = number == 1 ? "TWINTAP_COM1" : "TWINTAP_COM2";
  const char* path = std::getenv(name);
  if (path != nullptr && *path != '\0') return path;
  return number == 1 ? "/dev/ttyS0" : "/dev/ttyS1";
}

int com_open(unsigned number) {
  // A test's own bus has no host devices: there is nothing to open.
  if (auto* m = dynamic_cast<machine*>(&installed())) return m->open(number);
  return 0;
}

}  // namespace hardware
