#pragma once
// tapcap as a capture source of Wireshark (its extcap interface): Wireshark asks for the
// interface, its link type and its settings, then starts a capture with a FIFO to write the
// journal into. Here the questions are read and answered; a capture becomes an ordinary
// tapcap command line with the FIFO as its output.
#include <string>
#include <vector>

namespace recorder::extcap {

// The one interface, as Wireshark lists it.
inline constexpr const char* interface_name = "tapcap";
inline constexpr const char* interface_display = "serial lines";

enum class request { interfaces, dlts, config, capture, version };

struct call {
  request what = request::interfaces;
  std::string interface;  // --extcap-interface
  std::string fifo;       // --fifo
  // The settings, as Wireshark passes them; empty where not passed.
  std::string devices;  // blanks between them
  std::string chosen;   // of the devices present, commas between them
  std::string rate;
  std::string format;
  std::string gap;
};

// A serial device offered in the settings: its path and what the choice shows.
struct device {
  std::string path;
  std::string display;
};

// Whether a command line is Wireshark's rather than a user's: it names one of the extcap
// options.
bool wanted(const std::vector<std::string>& args);
// Reads Wireshark's command line: what is wrong with it, in words, or empty.
std::string parse(const std::vector<std::string>& args, call& out);

std::string interfaces_text(const std::string& version);
std::string dlts_text();
std::string config_text(const std::vector<device>& devices);

// The serial devices present, found by their names alone: no device is opened. First the
// links of serial/by-id under dev, then the other serial devices that sys (the tty class of
// sysfs) knows of, without those that a link already names. A path that the settings could
// not carry (blanks, commas, braces) is left out.
std::vector<device> serial_devices(const std::string& dev = "/dev",
                                   const std::string& sys = "/sys/class/tty");

// tapcap's command line (after its name) for a capture into output: what is wrong with the
// settings, in words, or empty.
std::string capture_args(const call& c, const std::string& output, std::vector<std::string>& args);

// The value that stands for "the gap of each line's rate".
inline constexpr const char* auto_gap = "auto";

}  // namespace recorder::extcap
