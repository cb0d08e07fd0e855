#include "hardware/pc.h"

#include <atomic>
#include <cstdlib>

#include "hardware/bus.h"
#include "hardware/machine.h"
#include "platform/lasting.h"
#include "platform/signals.h"

namespace hardware {
namespace {

std::atomic<bus*> current{nullptr};

// The PC itself, on the port map's devices, made on first use and never destroyed: whichever
// thread ends the process, the way out stops its interrupt thread and puts its devices back.
std::atomic<machine*> made{nullptr};

// The run's journal, observing the machine that was installed at its open; made at the open
// and never destroyed, since the way out writes it out.
std::atomic<wire::journal*> run_journal{nullptr};
std::atomic<machine*> observed{nullptr};

void put_back_devices() {
  if (machine* m = made.load()) {
    m->shutdown();
    m->put_back_devices();
  }
  // Written completely however the process ends, after the ports, whose putting back cannot
  // wait for a journal's reader.
  int error;
  journal_close(error);
}

machine& default_machine() {
  static machine* const pc = [] {
    platform::signals_init();
    static platform::lasting<machine> own(port_map(1), port_map(2));
    machine* m = &*own;
    made.store(m);
    platform::on_way_out(put_back_devices);
    return m;
  }();
  return *pc;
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

int port_in(unsigned port) {
  if (machine* m = machine::interrupting()) return m->handler_read(static_cast<uint16_t>(port));
  return installed().read(static_cast<uint16_t>(port));
}

int port_out(unsigned port, int value) {
  if (machine* m = machine::interrupting())
    m->handler_write(static_cast<uint16_t>(port), static_cast<uint8_t>(value));
  else
    installed().write(static_cast<uint16_t>(port), static_cast<uint8_t>(value));
  return value;
}

void _dos_setvect(unsigned vector, handler routine) {
  target().set_vector(static_cast<uint8_t>(vector), routine);
}

handler _dos_getvect(unsigned vector) {
  return target().get_vector(static_cast<uint8_t>(vector));
}

unsigned _bios_serialcom(unsigned service, unsigned port, unsigned data) {
  return target().serialcom(service, port, static_cast<uint8_t>(data));
}

const char* port_map(unsigned number) {
  const char* name = number == 1 ? "TWINTAP_COM1" : "TWINTAP_COM2";
  const char* path = std::getenv(name);
  if (path != nullptr && *path != '\0') return path;
  return number == 1 ? "/dev/ttyS0" : "/dev/ttyS1";
}

const char* com_device(unsigned number) {
  return installed().device(number);
}

int com_open(unsigned number) {
  return installed().open(number);
}

void serve_at_halt(platform::halt_work& work) {
  // The machine installed, as every other call here: a test's bus has no ticks to lend.
  if (auto* m = dynamic_cast<machine*>(&installed())) m->serve_at_halt(work);
}

int com_refuses(unsigned number, unsigned baud, uint8_t line_control) {
  return installed().refuses(number, baud, line_control);
}

unsigned com_lost(unsigned number, bool& back) {
  back = false;
  auto* m = dynamic_cast<machine*>(&installed());
  return m ? m->lost(number, back) : 0;
}

}  // namespace hardware

namespace hardware {

const char* journal_name() {
  const char* name = std::getenv("TWINTAP_JOURNAL");
  return name && *name ? name : nullptr;
}

wire::journal_refused journal_open(const char* capture_name) {
  const char* name = journal_name();
  if (name == nullptr) return {};
  // A bus without host devices has no reads to journal.
  auto* m = dynamic_cast<machine*>(&installed());
  if (m == nullptr) return {};
  static platform::lasting<wire::journal> own;
  if (wire::journal_refused refused = own->open(name, capture_name, std::getenv("TWINTAP_GAP")))
    return refused;
  run_journal.store(&*own);
  m->observe(&*own);
  observed.store(m);
  return {};
}

uint64_t journal_close(int& error) {
  error = 0;
  // The reads stop going to it first.
  if (machine* m = observed.exchange(nullptr)) m->observe(nullptr);
  wire::journal* j = run_journal.load();
  return j ? j->close(error) : 0;
}

}  // namespace hardware
