/*
 * Turns the words of a command line into an options value in one pass from left to right. Each
 * word is tried against the flags in turn, value_of taking a flag's value from the same word or
 * the next; what no flag takes is an unknown option or a line. A bad value returns at once with a
 * message, while checks that need the whole command line come after the loop. A repeated flag
 * keeps its last value, for -b and -a key by key, and after an error out may be partly filled.
 */
#include "recorder/options.h"

#include <charconv>
#include <cstring>
#include <string_view>

#include "wire/journal.h"

namespace recorder {

const char usage_text[] =
    "Usage: tapcap [--rate N] [--format 8N1] [--gap MS] [-w FILE|-] [-b KEY:VALUE]...\n"
    "              [-a KEY:VALUE]... [--give-up S] [-q] DEVICE[=NAME]...\n"
    "  -b filesize:KB | duration:S | interval:S | files:N   a ring of files\n"
    "  -a duration:S | packets:N | filesize:KB | files:N    stop the run\n";

namespace {

// The text has to be digits to its end: 12k, +5, -5 and a number beyond 64 bits are refused.
bool read_number(std::string_view text, uint64_t& value) {
  if (text.empty()) return false;
  auto [at, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && at == text.data() + text.size();
}

// KEY:VALUE of one of keys, VALUE a whole number above 0.
bool read_pair(std::string_view text, std::string_view& key, uint64_t& value) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  // key is a view into text, so it holds only while the caller's string does. A second colon fails
  // as part of the number: files:3:4 leaves 3:4.
  key = text.substr(0, colon);
  return read_number(text.substr(colon + 1), value) && value > 0;
}

}  // namespace

bool read_format(const std::string& text, wire::serial_format& format) {
  if (text.size() != 3) return false;
  char data = text[0], parity = text[1], stop = text[2];
  if (data < '5' || data > '8' || (stop != '1' && stop != '2')) return false;
  // strchr also finds the terminating zero, so a zero character as parity is refused by itself.
  // format is changed only after every check has passed.
  if (std::strchr("NOEMS", parity) == nullptr || parity == '\0') return false;
  format.data_bits = data - '0';
  format.parity = parity;
  format.stop_bits = stop - '0';
  return true;
}

parse_result parse(int argc, char** argv, options& out) {
  // Moves i on only when the value is the next word. A flag without its value gives false, and the
  // word falls through to the unknown options.
  auto value_of = [&](int& i, std::string_view flag, std::string& value) {
    std::string_view word = argv[i];
    if (word.size() > flag.size() && word.starts_with(flag)) {
      // --rate=N and -wFILE, as getopt takes them; --rate9600 is no --rate
      bool long_flag = flag.starts_with("--");
      if (long_flag && word[flag.size()] != '=') return false;
      // long_flag counts as 1 to skip the equals sign: --rate=9600 is cut at 7, -wFILE at 2.
      value = std::string(word.substr(flag.size() + long_flag));
      return true;
    }
    if (word != flag || i + 1 >= argc) return false;
    value = argv[++i];
    return true;
  };
  bool options_end = false;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    std::string value;
    if (!options_end && word == "--") {
      // From here on each word is a line, even one that begins with a dash.
      options_end = true;
    } else if (!options_end && word == "-q") {
      out.quiet = true;
    } else if (!options_end && (word.starts_with("--rate") && value_of(i, "--rate", value))) {
      uint64_t baud = 0;
      if (!read_number(value, baud) || baud < 50 || baud > 4000000)
        return {"Not a valid rate: " + value, true};
      out.format.baud = static_cast<unsigned>(baud);
    } else if (!options_end && word.starts_with("--format") && value_of(i, "--format", value)) {
      if (!read_format(value, out.format)) return {"Not a valid line format: " + value, true};
    } else if (!options_end && word.starts_with("--gap") && value_of(i, "--gap", value)) {
      uint64_t ms = 0;
      if (!read_number(value, ms) || ms > wire::journal::longest_gap_ms)
        return {"Not a valid gap: " + value + " (milliseconds, at most a day)"};
      // Kept as text, since empty means not given; 0 is a valid gap.
      out.gap = value;
    } else if (!options_end && word.starts_with("--give-up") && value_of(i, "--give-up", value)) {
      uint64_t s = 0;
      if (!read_number(value, s) || s == 0) return {"Not a valid --give-up: " + value};
      out.give_up_s = s;
    } else if (!options_end && word.starts_with("-w") && value_of(i, "-w", value)) {
      if (value.empty()) return {"-w needs a file"};
      out.output = value;
    } else if (!options_end && word.starts_with("-b") && value_of(i, "-b", value)) {
      std::string_view key;
      uint64_t n = 0;
      if (!read_pair(value, key, n)) return {"Not a valid -b: " + value};
      if (key == "filesize")
        out.ring.filesize_kb = n;
      else if (key == "duration")
        out.ring.duration_s = n;
      else if (key == "interval")
        out.ring.interval_s = n;
      else if (key == "files")
        out.ring.files = n;
      else
        return {"Not a valid -b: " + value};
    } else if (!options_end && word.starts_with("-a") && value_of(i, "-a", value)) {
      std::string_view key;
      uint64_t n = 0;
      if (!read_pair(value, key, n)) return {"Not a valid -a: " + value};
      if (key == "duration")
        out.stop.duration_s = n;
      else if (key == "packets")
        out.stop.packets = n;
      else if (key == "filesize")
        out.stop.filesize_kb = n;
      else if (key == "files")
        out.stop.files = n;
      else
        return {"Not a valid -a: " + value};
    } else if (!options_end && word.size() > 1 && word[0] == '-') {
      return {"Unknown option: " + word};
    } else {
      line_option line;
      // Splits at the first equals sign: /dev/ttyS0=A=B is device /dev/ttyS0 with the name A=B.
      // Without a name the line's place counts, so an unnamed line after a named one is LINE2.
      size_t equals = word.find('=');
      line.device = word.substr(0, equals);
      line.name = equals == std::string::npos ? "LINE" + std::to_string(out.lines.size() + 1)
                                              : word.substr(equals + 1);
      if (line.device.empty() || line.name.empty()) return {"Not a valid line: " + word};
      out.lines.push_back(std::move(line));
    }
  }
  if (out.lines.empty()) return {"No line to record"};
  if (out.lines.size() > wire::journal::max_lines)
    return {"More lines than " + std::to_string(wire::journal::max_lines)};
  if (out.output == "-" && out.ring_wanted()) return {"A ring of files needs -w FILE, not -"};
  // files tells how many, not when the next begins, so one of the three switch conditions of -b
  // must be there; -a filesize is not one.
  if ((out.ring.files || out.stop.files) && !out.ring.filesize_kb && !out.ring.duration_s &&
      !out.ring.interval_s)
    return {"files: needs -b filesize, duration or interval"};
  return {};
}

}  // namespace recorder
