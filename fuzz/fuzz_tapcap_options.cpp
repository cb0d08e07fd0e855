// tapcap's command line as its main reads it: Wireshark's when it names an extcap option,
// made into tapcap's own for a capture, else the user's. A command line that parses keeps the
// limits it names (rate, format, gap, lines, the ring and its stops), written out again in
// canonical words it parses to the same options, and its long options are the names or
// NAME=VALUE; a capture Wireshark asks for records its settings as given, into its FIFO.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "recorder/extcap.h"
#include "recorder/options.h"
#include "wire/journal.h"

namespace {

[[noreturn]] void fail(const char* what, const std::vector<std::string>& words) {
  std::fprintf(stderr, "fuzz_tapcap_options: %s for", what);
  for (const std::string& w : words) std::fprintf(stderr, " \"%s\"", w.c_str());
  std::fprintf(stderr, "\n");
  std::abort();
}

// Each word a string of its own, as main receives them, so that a read past one is seen.
recorder::parse_result parse(const std::vector<std::string>& words, recorder::options& out) {
  std::vector<std::unique_ptr<char[]>> held;
  std::vector<char*> argv;
  for (const std::string& w : words) {
    held.push_back(std::make_unique<char[]>(w.size() + 1));
    std::memcpy(held.back().get(), w.c_str(), w.size() + 1);
    argv.push_back(held.back().get());
  }
  argv.push_back(nullptr);
  return recorder::parse(static_cast<int>(words.size()), argv.data(), out);
}

bool digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string format_text(const wire::serial_format& f) {
  return std::to_string(f.data_bits) + f.parity + std::to_string(f.stop_bits);
}

// The words that say what options holds, each option once and the lines after "--".
std::vector<std::string> canonical(const recorder::options& o) {
  std::vector<std::string> w = {"tapcap", "--rate", std::to_string(o.format.baud), "--format",
                                format_text(o.format)};
  if (!o.gap.empty()) w.insert(w.end(), {"--gap", o.gap});
  if (!o.output.empty()) w.insert(w.end(), {"-w", o.output});
  auto pair = [&](const char* flag, const char* key, uint64_t n) {
    if (n) w.insert(w.end(), {flag, std::string(key) + ":" + std::to_string(n)});
  };
  pair("-b", "filesize", o.ring.filesize_kb);
  pair("-b", "duration", o.ring.duration_s);
  pair("-b", "interval", o.ring.interval_s);
  pair("-b", "files", o.ring.files);
  pair("-a", "duration", o.stop.duration_s);
  pair("-a", "packets", o.stop.packets);
  pair("-a", "filesize", o.stop.filesize_kb);
  pair("-a", "files", o.stop.files);
  if (o.give_up_s) w.insert(w.end(), {"--give-up", std::to_string(*o.give_up_s)});
  if (o.quiet) w.push_back("-q");
  w.push_back("--");
  for (const recorder::line_option& l : o.lines) w.push_back(l.device + "=" + l.name);
  return w;
}

bool same(const recorder::options& a, const recorder::options& b) {
  auto line_eq = [](const recorder::line_option& x, const recorder::line_option& y) {
    return x.name == y.name && x.device == y.device;
  };
  return a.format == b.format && a.gap == b.gap && a.output == b.output &&
         a.ring.filesize_kb == b.ring.filesize_kb && a.ring.duration_s == b.ring.duration_s &&
         a.ring.interval_s == b.ring.interval_s && a.ring.files == b.ring.files &&
         a.stop.duration_s == b.stop.duration_s && a.stop.packets == b.stop.packets &&
         a.stop.filesize_kb == b.stop.filesize_kb && a.stop.files == b.stop.files &&
         a.quiet == b.quiet && a.give_up_s == b.give_up_s &&
         std::equal(a.lines.begin(), a.lines.end(), b.lines.begin(), b.lines.end(), line_eq);
}

void check_parsed(const std::vector<std::string>& words, const recorder::options& o) {
  if (o.lines.empty() || o.lines.size() > wire::journal::max_lines)
    fail("lines outside 1 to the journal's", words);
  for (const recorder::line_option& l : o.lines)
    if (l.device.empty() || l.name.empty() || l.device.find('=') != std::string::npos)
      fail("a line without its device or name", words);
  if (o.format.baud < 50 || o.format.baud > 4000000) fail("a rate outside 50 to 4000000", words);
  const std::string f = format_text(o.format);
  if (f.size() != 3 || f[0] < '5' || f[0] > '8' || !std::strchr("NOEMS", f[1]) || f[1] == '\0' ||
      (f[2] != '1' && f[2] != '2'))
    fail("no line format", words);
  if (!o.gap.empty() &&
      (!digits(o.gap) || std::strtoull(o.gap.c_str(), nullptr, 10) > wire::journal::longest_gap_ms))
    fail("a gap outside a day", words);
  if (o.give_up_s && *o.give_up_s == 0) fail("give up at once", words);
  if (o.output == "-" && o.ring_wanted()) fail("a ring on standard output", words);
  if ((o.ring.files || o.stop.files) && !o.ring.filesize_kb && !o.ring.duration_s &&
      !o.ring.interval_s)
    fail("files without a ring's switch", words);

  // Before "--" a word beginning with "--" is one of the long options, alone or NAME=VALUE.
  static const std::string longs[] = {"--rate", "--format", "--gap", "--give-up"};
  for (size_t i = 1; i < words.size() && words[i] != "--"; ++i) {
    const std::string& w = words[i];
    if (w == "-w" || w == "-b" || w == "-a") ++i;  // its value, whatever it begins with
    if (!w.starts_with("--")) continue;
    bool named = std::any_of(std::begin(longs), std::end(longs), [&](const std::string& n) {
      return w == n || w.starts_with(n + "=");
    });
    if (!named) fail("a long option taken by another name", words);
    if (w.find('=') == std::string::npos) ++i;  // its value
  }

  recorder::options again;
  std::vector<std::string> written = canonical(o);
  recorder::parse_result r = parse(written, again);
  if (!r.error.empty()) fail(("canonical words refused: " + r.error).c_str(), written);
  if (!same(o, again)) fail("canonical words parse otherwise", written);
}

// Wireshark's settings tokenised as it passes them: blanks, tabs, line feeds and commas.
std::vector<std::string> tokens(const std::string& list) {
  std::vector<std::string> out;
  std::string word;
  for (char c : list + ' ') {
    if (c == ' ' || c == '\t' || c == '\n' || c == ',') {
      if (!word.empty()) out.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  return out;
}

void check_capture(const std::vector<std::string>& words, const recorder::extcap::call& c,
                   const recorder::options& o) {
  if (o.output != c.fifo || !o.quiet) fail("a capture not quietly into the FIFO", words);
  if (!c.rate.empty() &&
      (!digits(c.rate) || std::strtoull(c.rate.c_str(), nullptr, 10) != o.format.baud))
    fail("not the rate asked for", words);
  if (c.rate.empty() && o.format.baud != 9600) fail("not the default rate", words);
  if (format_text(o.format) != (c.format.empty() ? "8N1" : c.format))
    fail("not the format asked for", words);
  if (o.gap != (c.gap == recorder::extcap::auto_gap ? "" : c.gap))
    fail("not the gap asked for", words);
  std::vector<std::string> want = tokens(c.devices), chosen = tokens(c.chosen);
  want.insert(want.end(), chosen.begin(), chosen.end());
  if (want.size() != o.lines.size()) fail("not the devices asked for", words);
  for (size_t k = 0; k < want.size(); ++k) {
    size_t equals = want[k].find('=');
    std::string name =
        equals == std::string::npos ? "LINE" + std::to_string(k + 1) : want[k].substr(equals + 1);
    if (o.lines[k].device != want[k].substr(0, equals) || o.lines[k].name != name)
      fail("a device or its name not as asked", words);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The words after the program's name, each ended by a zero byte.
  std::vector<std::string> words{"tapcap"};
  std::string input(reinterpret_cast<const char*>(data), size);
  for (size_t at = 0; at < input.size();) {
    size_t end = std::min(input.find('\0', at), input.size());
    words.push_back(input.substr(at, end - at));
    at = end + 1;
  }

  std::vector<std::string> args(words.begin() + 1, words.end());
  namespace extcap = recorder::extcap;
  extcap::call call;
  bool from_wireshark = extcap::wanted(args);
  if (from_wireshark) {
    std::string error = extcap::parse(args, call);
    if (!error.empty() || call.what != extcap::request::capture) return 0;
    if (call.fifo.empty()) fail("a capture without its FIFO", words);
    if (!extcap::capture_args(call, call.fifo, args).empty()) return 0;
    args.insert(args.begin(), "tapcap");
  } else {
    args = words;
  }
  recorder::options o;
  recorder::parse_result r = parse(args, o);
  if (!r.error.empty()) {
    if (r.bad_value && !r.error.starts_with("Not a valid rate: ") &&
        !r.error.starts_with("Not a valid line format: "))
      fail("a value's status for another refusal", args);
    return 0;
  }
  check_parsed(args, o);
  if (from_wireshark) check_capture(words, call, o);
  return 0;
}
