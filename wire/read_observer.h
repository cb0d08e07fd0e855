#pragma once
// What sees every read of the host devices as it comes, before the UARTs take its bytes: the
// journal. The machine calls it from the interrupt side under its bus, one call at a time.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "wire/host_tty.h"

namespace wire {

// The host's wall-clock time in nanoseconds since the epoch: the time of a read or of a
// line's event, for the stand-in PC and tapcap alike.
uint64_t wall_clock_ns();

// The journal's notes of a line whose device went away and came back.
inline constexpr const char* lost_note = "line lost";
inline constexpr const char* back_note = "line back";

class read_observer {
 public:
  virtual ~read_observer() = default;
  // A line programmed with its device (the name of its interface), rate and format (a line
  // control register's low six bits; 0x03 is 8N1).
  virtual void line_programmed(unsigned number, const std::string& device, unsigned baud,
                               uint8_t format = 0x03) = 0;
  // One read of number's device at time_ns: size bytes, conditions (wire/host_tty.h)
  // marking all of them; held: the read ended a hold, so its bytes may have come any time
  // since the line's read before.
  virtual void put(unsigned number, uint64_t time_ns, const uint8_t* bytes, size_t size,
                   uint8_t conditions, bool held) = 0;
  // One read as host_tty::receive gave it: its bytes, each marked byte on its own with its
  // conditions, the runs between them plain.
  void put_read(unsigned number, uint64_t time_ns, const uint8_t* bytes, size_t count,
                const marked_byte* marks, size_t marked, bool held = false) {
    size_t from = 0;
    for (size_t m = 0; m < marked; ++m) {
      size_t at = marks[m].at;
      put(number, time_ns, bytes + from, at - from, 0, held);
      put(number, time_ns, bytes + at, 1, marks[m].conditions, held);
      from = at + 1;
    }
    put(number, time_ns, bytes + from, count - from, 0, held);
  }
  // An event of number's line at time_ns with no bytes: its device lost or back.
  virtual void line_event(unsigned number, uint64_t time_ns, const char* what) {
    (void)number, (void)time_ns, (void)what;
  }
  // The longest the reads of a line at baud in format may be held off without hiding a pause
  // that the observer keeps apart.
  virtual std::chrono::nanoseconds longest_read_hold(unsigned baud,
                                                     uint8_t format = 0x03) const = 0;
};

}  // namespace wire
