/*
 * Answers Wireshark's extcap calls: it tells whether a command line is one, parses it into a call,
 * writes the sentences that describe the interface, the link type and the settings, and turns a
 * capture call into the arguments of a recording. The device list found under the two folders goes
 * into the settings text, and the paths ticked there come back through --chosen. A setting
 * therefore has to agree in the table of valued options, in parse and in config_text. parse and
 * capture_args return an empty string for success, otherwise the sentence to report.
 */
#include "recorder/extcap.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>
#include <string_view>

#include "pcapng/pcapng.h"

namespace recorder::extcap {

namespace {

// parse tests these by position (asked[0] is --extcap-interfaces, asked[3] is --capture), so a
// change of order here needs the same change there.
constexpr std::string_view flags[] = {"--extcap-interfaces", "--extcap-dlts", "--extcap-config",
                                      "--capture"};
// Options with a value: Wireshark's own, then the settings that config_text offers.
constexpr std::string_view valued[] = {"--extcap-interface",
                                       "--fifo",
                                       "--extcap-capture-filter",
                                       "--extcap-control-in",
                                       "--extcap-control-out",
                                       "--devices",
                                       "--rate",
                                       "--format",
                                       "--gap",
                                       "--chosen"};

// Only offered as defaults in the settings text: parse does not fill them in when the option is
// absent.
constexpr const char* default_rate = "9600";
constexpr const char* default_format = "8N1";

// What the settings cannot carry: --devices splits at blanks and commas, and a sentence's
// fields end at a brace.
bool carried(std::string_view path) {
  // Taken as unsigned char so that the bytes of a UTF-8 name, 0x80 and up, do not compare as
  // negative and count as blanks.
  return !path.empty() && std::none_of(path.begin(), path.end(), [](unsigned char c) {
    return c <= ' ' || c == ',' || c == '{' || c == '}' || c == '\\' || c == 0x7F;
  });
}

// A folder that cannot be opened gives an empty list, the same as an empty one. The names come in
// no particular order, so the callers sort them.
std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    ::closedir(d);
  }
  return names;
}

// ttyS2 before ttyS10: the name's digits at its end compared as a number.
bool device_order(const std::string& a, const std::string& b) {
  auto split = [](const std::string& s) {
    // For a name of digits alone find_last_not_of gives npos, and adding 1 wraps to 0: the whole
    // name is the number. A name with no digits at its end gets an empty number.
    size_t digits = s.find_last_not_of("0123456789") + 1;
    return std::make_pair(s.substr(0, digits), s.substr(digits));
  };
  auto [pa, na] = split(a);
  auto [pb, nb] = split(b);
  if (pa != pb) return pa < pb;
  // The shorter run of digits is the smaller number ("2" before "10"), and runs of equal length
  // compare as text, so no length can overflow.
  if (na.size() != nb.size()) return na.size() < nb.size();
  return na < nb;
}

// Empty when the file is missing or cannot be read, which serial_devices treats like type 0.
std::string first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

bool wanted(const std::vector<std::string>& args) {
  for (const std::string& word : args) {
    // Without an equals sign find gives npos and the whole word is kept; "--fifo=/tmp/x" is cut to
    // "--fifo".
    std::string_view name = std::string_view(word).substr(0, word.find('='));
    if (name.starts_with("--extcap-") || name == "--capture" || name == "--fifo") return true;
  }
  return false;
}

// Fills out as the words are read, so after an error it may be partly set. Of a repeated option
// the last value holds.
std::string parse(const std::vector<std::string>& args, call& out) {
  bool asked[std::size(flags)] = {};
  bool version = false;
  std::string filter;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view word = args[i];
    size_t equals = word.find('=');
    std::string_view name = word.substr(0, equals);
    if (name == "--extcap-version") {
      version = true;  // Wireshark's own version may follow; it changes nothing here
      continue;
    }
    auto flag = std::find(std::begin(flags), std::end(flags), name);
    if (flag != std::end(flags)) {
      if (equals != std::string_view::npos) return std::string(name) + " takes no value";
      asked[flag - std::begin(flags)] = true;
      continue;
    }
    if (std::find(std::begin(valued), std::end(valued), name) == std::end(valued))
      return "Unknown option: " + std::string(word);
    std::string value;
    if (equals != std::string_view::npos) {
      value = std::string(word.substr(equals + 1));
    } else if (i + 1 < args.size()) {
      // The next word is the value whatever it looks like, even with leading dashes; stepping i
      // keeps the loop from reading it again as an option.
      value = args[++i];
    } else {
      return std::string(name) + " needs a value";
    }
    if (name == "--extcap-interface")
      out.interface = value;
    else if (name == "--fifo")
      out.fifo = value;
    else if (name == "--extcap-capture-filter")
      filter = value;
    else if (name == "--devices")
      out.devices = value;
    else if (name == "--rate")
      out.rate = value;
    else if (name == "--format")
      out.format = value;
    else if (name == "--gap")
      out.gap = value;
    else if (name == "--chosen")
      out.chosen = value;
    // The control pipes: there are no controls to read or set.
  }
  // Where several requests are given, the first in this order wins. The version counts only alone,
  // since it may accompany another request.
  if (asked[0])
    out.what = request::interfaces;
  else if (asked[1])
    out.what = request::dlts;
  else if (asked[2])
    out.what = request::config;
  else if (asked[3])
    out.what = request::capture;
  else if (version)
    out.what = request::version;
  else
    return "No extcap request: --extcap-interfaces, --extcap-dlts, --extcap-config or --capture";
  // Checked after the loop because the options may come in any order.
  if (out.what == request::dlts || out.what == request::config || out.what == request::capture) {
    if (out.interface.empty()) return "--extcap-interface is missing";
    if (out.interface != interface_name) return "No such interface: " + out.interface;
  }
  if (out.what == request::capture) {
    if (out.fifo.empty()) return "--capture needs --fifo";
    // A filter option with an empty value passes.
    if (!filter.empty())
      return "A capture filter does not apply: a packet is a serial line's bytes, not a frame";
  }
  return {};
}

std::string interfaces_text(const std::string& version) {
  return "extcap {version=" + version +
         "}{help=file:///usr/share/doc/twintap/README.md}\n"
         "interface {value=" +
         interface_name + "}{display=" + interface_display + "}\n";
}

std::string dlts_text() {
  return "dlt {number=" + std::to_string(pcapng::link_type) +
         "}{name=USER0}{display=Serial lines, a packet for each burst of one line}\n";
}

std::string config_text(const std::vector<device>& devices) {
  std::string text =
      "arg {number=0}{call=--devices}{display=Serial devices}{type=string}"
      "{tooltip=The lines to record, separated by blanks: DEVICE, or DEVICE=NAME to call the "
      "line NAME rather than LINE1, LINE2 and on}{default=}\n"
      "arg {number=1}{call=--chosen}{display=Devices present}{type=multicheck}"
      "{tooltip=The serial devices of this machine, found without opening any: those ticked are "
      "recorded after those of Serial devices}{default=}\n";
  // The path goes in unescaped, so a brace in it would end the field early; serial_devices leaves
  // such paths out by carried.
  for (const device& d : devices)
    text += "value {arg=1}{value=" + d.path + "}{display=" + d.display + "}{enabled=true}\n";
  text += std::string("arg {number=2}{call=--rate}{display=Rate}{type=unsigned}") +
          "{tooltip=Bits per second of every line}{range=50,4000000}{default=" + default_rate +
          "}\n";
  text += std::string("arg {number=3}{call=--format}{display=Format}{type=string}") +
          "{tooltip=Data bits (5 to 8), parity (N, O, E, M or S) and stop bits (1 or 2) of "
          "every line}{default=" +
          default_format + "}{validation=^[5-8][NOEMS][12]$}\n";
  // The default has to match the pattern, so auto_gap and the word written out in the pattern
  // change together.
  text += std::string("arg {number=4}{call=--gap}{display=Gap}{type=string}") +
          "{tooltip=Milliseconds of silence that end a line's packet; " + auto_gap +
          ": 3.5 character times at the rate}{default=" + auto_gap +
          "}{validation=^(auto|[0-9]+)$}\n";
  return text;
}

// Lists the by-id links first, then the remaining ttys by plain name, so a device with a usable
// link is not shown again under its tty name.
std::vector<device> serial_devices(const std::string& dev, const std::string& sys) {
  std::vector<device> found;
  std::set<std::string> named;  // the devices that a by-id link names
  std::string by_id = dev + "/serial/by-id";
  std::vector<std::string> links = entries(by_id);
  std::sort(links.begin(), links.end());
  for (const std::string& name : links) {
    std::string path = by_id + "/" + name;
    char target[4096];
    // readlink writes no terminating zero, so the length it returns sets the end of the target. An
    // entry that is not a link fails here and is passed over.
    ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0 || !carried(path)) continue;
    std::string to(target, static_cast<size_t>(n));
    // "../../ttyUSB0" gives "ttyUSB0", the form in which the sys folder names it.
    std::string base = to.substr(to.find_last_of('/') + 1);
    // Reached only for links that were kept: a device whose link path cannot be carried still
    // appears below under its plain name.
    named.insert(base);
    found.push_back({path, name + " (" + base + ")"});
  }
  std::vector<std::string> ttys = entries(sys);
  std::sort(ttys.begin(), ttys.end(), device_order);
  for (const std::string& name : ttys) {
    struct stat st;
    std::string node = sys + "/" + name;
    // Virtual terminals, pseudo-terminals and the console have no device behind them.
    if (::lstat((node + "/device").c_str(), &st) != 0) continue;
    // A legacy port that the kernel reserves whether a UART answers there or not: type 0.
    if (name.starts_with("ttyS")) {
      std::string type = first_line(node + "/type");
      if (type.empty() || type == "0") continue;
    }
    std::string path = dev + "/" + name;
    if (named.count(name) || !carried(path)) continue;
    // The kernel may list a tty that has no node in dev. stat looks at the node without opening
    // it, as opening a serial port can change its modem lines.
    if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
    found.push_back({path, name});
  }
  return found;
}

// On an error args is left as it was; on success its old content is replaced.
std::string capture_args(const call& c, const std::string& output, std::vector<std::string>& args) {
  std::vector<std::string> lines;
  // The ticked devices come as one value, separated by commas.
  for (const std::string* list : {&c.devices, &c.chosen}) {
    size_t at = 0;
    while ((at = list->find_first_not_of(" \t\n,", at)) != std::string::npos) {
      // In "/dev/ttyS0, /dev/ttyS1" the first word runs from 0 to 10 and the next starts at 12.
      // For the last word end is npos: substr takes the rest, and the next search from npos ends
      // the loop.
      size_t end = list->find_first_of(" \t\n,", at);
      lines.push_back(list->substr(at, end - at));
      at = end;
    }
  }
  if (lines.empty())
    return "No serial device to record: give them in Serial devices or tick them in Devices "
           "present";
  args = {"-q"};
  // An empty setting is left out rather than passed as an empty value, and so is the automatic
  // gap.
  if (!c.rate.empty()) args.insert(args.end(), {"--rate", c.rate});
  if (!c.format.empty()) args.insert(args.end(), {"--format", c.format});
  if (!c.gap.empty() && c.gap != auto_gap) args.insert(args.end(), {"--gap", c.gap});
  // The "--" ends the options, so a device word that begins with a dash is not read as one.
  args.insert(args.end(), {"-w", output, "--"});
  args.insert(args.end(), lines.begin(), lines.end());
  return {};
}

}  // namespace recorder::extcap
