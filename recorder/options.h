#pragma once
// tapcap's command line: the lines, their rate and format, where the journal goes, the ring
// of files and the conditions that stop the run.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wire/line_format.h"

namespace recorder {

struct line_option {
  std::string name;    // the interface's name before the device: LINEn unless given
  std::string device;  // as given: a /dev/serial/by-id/ name stays that name
};

// dumpcap's ring and stop conditions; 0 where not given.
struct ring_option {
  uint64_t filesize_kb = 0;
  uint64_t duration_s = 0;
  uint64_t interval_s = 0;
  uint64_t files = 0;
};
struct stop_option {
  uint64_t duration_s = 0;
  uint64_t packets = 0;
  uint64_t filesize_kb = 0;
  uint64_t files = 0;
};

struct options {
  wire::serial_format format{9600, 8, 'N', 1};
  std::string gap;     // empty: each line's own
  std::string output;  // empty: the default name; "-" standard output
  ring_option ring;
  stop_option stop;
  bool quiet = false;
  std::optional<uint64_t> give_up_s;  // none: a run whose lines are all gone waits for them
  std::vector<line_option> lines;

  bool ring_wanted() const {
    return ring.filesize_kb || ring.duration_s || ring.interval_s || ring.files;
  }
};

// What is wrong with a command line, in words, or empty for one that parsed. bad_value says
// whether it was a rate or format (status 3) rather than the usage (status 1).
struct parse_result {
  std::string error;
  bool bad_value = false;
};
parse_result parse(int argc, char** argv, options& out);

// "8N1": data bits 5 to 8, parity N, O, E, M or S, 1 or 2 stop bits.
bool read_format(const std::string& text, wire::serial_format& format);

extern const char usage_text[];

}  // namespace recorder
