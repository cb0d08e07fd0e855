// tapcap's side of Wireshark's extcap interface: the command lines Wireshark gives, the
// sentences it reads back, the devices offered without opening any, and a capture made into
// tapcap's own command line.
#include "recorder/extcap.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "recorder/options.h"
#include "testkit/files.h"
#include "testkit/process.h"

namespace {

namespace extcap = recorder::extcap;
using words = std::vector<std::string>;

// The option that decides can stand anywhere and carry a joined value: --rate 9600 --capture is
// Wireshark's because of --capture, though its first word is also one of tapcap's own options.
TEST(Extcap, WiresharksCommandLinesAreToldFromAUsers) {
  EXPECT_TRUE(extcap::wanted({"--extcap-interfaces"}));
  EXPECT_TRUE(extcap::wanted({"--extcap-version=4.0"}));
  EXPECT_TRUE(extcap::wanted({"--rate", "9600", "--capture"}));
  EXPECT_TRUE(extcap::wanted({"--fifo=/tmp/f"}));
  // tapcap's own options share --rate, --format and --gap with the settings.
  EXPECT_FALSE(extcap::wanted({"--rate", "9600", "--format=8E1", "--gap", "5", "/dev/pts/3"}));
  EXPECT_FALSE(extcap::wanted({"-w", "-", "--", "/dev/pts/3"}));
}

TEST(Extcap, ReadsWiresharksRequests) {
  // A row names what its command line sets. The strings left out default to empty, so the row also
  // checks that parse leaves those fields of the call empty.
  struct row {
    words args;
    extcap::request what;
    std::string interface = "", fifo = "", devices = "", chosen = "", rate = "", format = "",
                gap = "";
  };
  // The rows mix the two ways of giving a value, as the next word and joined with =, since both
  // must read the same. The devices value holds a space and is still one word here; parse hands it
  // on unsplit, and capture_args takes it apart later.
  const row rows[] = {
      {{"--extcap-interfaces", "--extcap-version=4.0"}, extcap::request::interfaces},
      {{"--extcap-version"}, extcap::request::version},
      {{"--extcap-interface", "tapcap", "--extcap-dlts"}, extcap::request::dlts, "tapcap"},
      {{"--extcap-config", "--extcap-interface=tapcap"}, extcap::request::config, "tapcap"},
      {{"--capture", "--extcap-interface", "tapcap", "--fifo", "/tmp/wireshark_extcap_1",
        "--devices", "/dev/pts/3 /dev/pts/4=PLC", "--chosen", "/dev/pts/90,/dev/pts/91", "--rate",
        "19200", "--format=7E1", "--gap", "auto"},
       extcap::request::capture,
       "tapcap",
       "/tmp/wireshark_extcap_1",
       "/dev/pts/3 /dev/pts/4=PLC",
       "/dev/pts/90,/dev/pts/91",
       "19200",
       "7E1",
       "auto"},
      // An empty filter is no filter.
      {{"--capture", "--extcap-interface=tapcap", "--fifo=/f", "--extcap-capture-filter", ""},
       extcap::request::capture,
       "tapcap",
       "/f"},
  };
  for (const row& r : rows) {
    // A fresh call for each row, so that a field set by one row cannot make a later one pass or
    // fail.
    extcap::call c;
    std::string error = extcap::parse(r.args, c);
    SCOPED_TRACE(r.args[0]);
    EXPECT_EQ(error, "");
    EXPECT_EQ(c.what, r.what);
    EXPECT_EQ(c.interface, r.interface);
    EXPECT_EQ(c.fifo, r.fifo);
    EXPECT_EQ(c.devices, r.devices);
    EXPECT_EQ(c.chosen, r.chosen);
    EXPECT_EQ(c.rate, r.rate);
    EXPECT_EQ(c.format, r.format);
    EXPECT_EQ(c.gap, r.gap);
  }
}

TEST(Extcap, RefusesCommandLinesItCannotServe) {
  // Each message is compared whole, so a change of wording in parse has to be made here too. The
  // last row has a valid option but none that names a request, which is a different error from an
  // unknown option.
  const std::pair<words, std::string> rows[] = {
      {{"--extcap-dlts"}, "--extcap-interface is missing"},
      {{"--extcap-config", "--extcap-interface", "eth0"}, "No such interface: eth0"},
      {{"--capture", "--extcap-interface", "tapcap"}, "--capture needs --fifo"},
      {{"--capture", "--extcap-interface", "tapcap", "--fifo", "/f", "--extcap-capture-filter",
        "port 80"},
       "A capture filter does not apply: a packet is a serial line's bytes, not a frame"},
      {{"--capture", "--extcap-interface", "tapcap", "--fifo"}, "--fifo needs a value"},
      {{"--extcap-config=yes", "--extcap-interface", "tapcap"}, "--extcap-config takes no value"},
      {{"--extcap-interfaces", "--baud", "9600"}, "Unknown option: --baud"},
      {{"--fifo", "/f"},
       "No extcap request: --extcap-interfaces, --extcap-dlts, --extcap-config or --capture"},
  };
  for (const auto& [args, message] : rows) {
    extcap::call c;
    EXPECT_EQ(extcap::parse(args, c), message) << args[0];
  }
}

// A sentence's fields by name: "arg {number=0}{call=--rate}" as {"": "arg", "number": "0", ...}.
std::map<std::string, std::string> fields(const std::string& sentence) {
  std::map<std::string, std::string> out;
  // The sentence's kind goes under the empty name, which the pattern below cannot produce because
  // it wants at least one letter. Without a space, find gives npos and the whole sentence is the
  // kind.
  out[""] = sentence.substr(0, sentence.find(' '));
  // A value may be empty, so {default=} gives a field that is present with no text. A value cannot
  // hold a brace: such a field would not match and would be missing from the map.
  static const std::regex field(R"(\{([a-z]+)=([^{}]*)\})");
  for (std::sregex_iterator it(sentence.begin(), sentence.end(), field), end; it != end; ++it)
    out[(*it)[1]] = (*it)[2];
  return out;
}

// Keeps the sentences in the order of the text, which the numbering check on the arg sentences
// depends on. Empty text gives an empty list.
std::vector<std::map<std::string, std::string>> sentences(const std::string& text) {
  std::vector<std::map<std::string, std::string>> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    EXPECT_NE(end, std::string::npos) << "a sentence without its line end";
    out.push_back(fields(text.substr(at, end - at)));
    at = end + 1;
  }
  return out;
}

TEST(Extcap, NamesItsInterfaceAndTheJournalsLinkType) {
  EXPECT_EQ(extcap::interfaces_text("1.2.3"),
            "extcap {version=1.2.3}{help=file:///usr/share/doc/twintap/README.md}\n"
            "interface {value=tapcap}{display=serial lines}\n");
  auto dlts = sentences(extcap::dlts_text());
  // An assertion that stops the test, because the lines below index the first sentence.
  ASSERT_EQ(dlts.size(), 1u);
  EXPECT_EQ(dlts[0][""], "dlt");
  EXPECT_EQ(dlts[0]["number"], "147");  // LINKTYPE_USER0, the journal's
  EXPECT_EQ(dlts[0]["name"], "USER0");
}

TEST(Extcap, OffersEverySettingWithItsTypeDefaultAndHelp) {
  std::vector<extcap::device> devices = {
      {"/dev/serial/by-id/usb-FTDI_FT232R-if00-port0", "usb-FTDI_FT232R-if00-port0 (ttyUSB0)"},
      {"/dev/pts/92", "pts/92"}};
  auto all = sentences(extcap::config_text(devices));
  struct expected {
    std::string call, type, default_value;
  };
  // In the order config_text must write them: an entry's index is also the number its sentence has
  // to carry, so --devices is 0 and --gap is 4.
  const expected args[] = {{"--devices", "string", ""},
                           {"--chosen", "multicheck", ""},
                           {"--rate", "unsigned", "9600"},
                           {"--format", "string", "8N1"},
                           {"--gap", "string", "auto"}};
  std::map<std::string, std::string> number_of;  // call: number
  size_t k = 0;
  // Not const, because operator[] on a map adds an empty string for a name that is missing. A
  // missing field therefore reads as empty text, and whether it was there has to be asked with
  // count before it is read.
  for (auto& s : all) {
    if (s[""] != "arg") continue;
    // Stops at an argument beyond the table, before args[k] would read past its end.
    ASSERT_LT(k, std::size(args));
    SCOPED_TRACE(args[k].call);
    EXPECT_EQ(s["number"], std::to_string(k));
    EXPECT_EQ(s["call"], args[k].call);
    EXPECT_EQ(s["type"], args[k].type);
    // Tells a default left out from an empty one: --devices and --chosen must have the field, with
    // nothing in it.
    ASSERT_TRUE(s.count("default"));
    EXPECT_EQ(s["default"], args[k].default_value);
    EXPECT_GE(s["tooltip"].size(), 20u);
    EXPECT_FALSE(s["display"].empty());
    number_of[s["call"]] = s["number"];
    ++k;
  }
  // The loop catches an argument too many; this catches one too few.
  EXPECT_EQ(k, std::size(args));
  // Each device present is a choice of --chosen, its value the path tapcap opens.
  std::vector<std::pair<std::string, std::string>> values;
  // A second pass, so that number_of is complete wherever the value sentences stand. They refer to
  // their argument by number, not by name: --chosen is the second argument, so each must say
  // arg=1.
  for (auto& s : all)
    if (s[""] == "value") {
      EXPECT_EQ(s["arg"], number_of["--chosen"]);
      values.emplace_back(s["value"], s["display"]);
    }
  ASSERT_EQ(values.size(), devices.size());
  for (size_t i = 0; i < devices.size(); ++i) {
    EXPECT_EQ(values[i].first, devices[i].path);
    EXPECT_EQ(values[i].second, devices[i].display);
  }
  // The validations Wireshark applies take what tapcap takes, the defaults first.
  for (auto& s : all) {
    // Asked with count, since reading the field first would add it to the map.
    if (!s.count("validation")) continue;
    std::regex valid(s["validation"]);
    // regex_match wants the whole text to fit, so the pattern needs no anchors, and "8N1 " with
    // its trailing space or "auto5" below must fail.
    EXPECT_TRUE(std::regex_match(s["default"], valid)) << s["call"];
    if (s["call"] == "--format") {
      for (const char* text : {"8N1", "7E2", "5M1", "8S2"}) {
        EXPECT_TRUE(std::regex_match(text, valid)) << text;
        wire::serial_format f{};
        // The same texts go through tapcap's own reader, so the pattern cannot let through one of
        // these that the capture would then refuse. The result in f is not looked at.
        EXPECT_TRUE(recorder::read_format(text, f)) << text;
      }
      for (const char* text : {"9N1", "8X1", "8N3", "8N", "8N1 "})
        EXPECT_FALSE(std::regex_match(text, valid)) << text;
    }
    if (s["call"] == "--gap") {
      for (const char* text : {"auto", "0", "250"}) EXPECT_TRUE(std::regex_match(text, valid));
      for (const char* text : {"", "-1", "2.5", "auto5"})
        EXPECT_FALSE(std::regex_match(text, valid)) << text;
    }
  }
}

// A tree as sysfs and /dev would show it, device nodes standing in as links to /dev/null.
struct device_tree {
  // Declared before dev and sys, whose initialisers call it: members are initialised in the order
  // they are declared.
  testkit::scratch_dir dir;
  std::string dev = dir.file("dev");
  std::string sys = dir.file("sys");

  device_tree() {
    ::mkdir(dev.c_str(), 0755);
    ::mkdir((dev + "/serial").c_str(), 0755);
    ::mkdir((dev + "/serial/by-id").c_str(), 0755);
    ::mkdir(sys.c_str(), 0755);
  }
  // A tty sysfs knows of: with a device behind it or not, a UART type for ttyS, a node in dev.
  void tty(const std::string& name, bool device, const char* type, bool node) {
    std::string at = sys + "/" + name;
    ::mkdir(at.c_str(), 0755);
    // A real directory stands in for sysfs's link to the device. Without it the name is a terminal
    // with no hardware behind it, as tty3 and ptmx are below.
    if (device) ::mkdir((at + "/device").c_str(), 0755);
    if (type) testkit::write_file(at + "/type", std::string(type) + "\n");
    if (node) {
      EXPECT_EQ(::symlink("/dev/null", (dev + "/" + name).c_str()), 0);
    }
  }
  // The target is stored as given and resolved from the directory of the link: ../../ttyUSB1 in
  // dev/serial/by-id leads to dev/ttyUSB1.
  void by_id(const std::string& name, const std::string& target) {
    EXPECT_EQ(::symlink(target.c_str(), (dev + "/serial/by-id/" + name).c_str()), 0);
  }
};

// The links under by-id come first, by link name, then the devices that no listed link names, by
// their own name. Numbers sort as numbers, so ttyS2 stands before ttyS10, and a device listed by
// its link is not repeated.
TEST(Extcap, ListsTheSerialDevicesPresentWithoutOpeningAny) {
  device_tree t;
  t.tty("ttyUSB0", true, nullptr, true);
  t.tty("ttyUSB1", true, nullptr, true);
  t.tty("ttyACM0", true, nullptr, true);
  t.tty("ttyS0", true, "4", true);
  t.tty("ttyS1", true, "0", true);  // reserved, no UART
  t.tty("ttyS2", true, "4", true);
  t.tty("ttyS10", true, "4", true);
  t.tty("ttyUSB7", true, nullptr, false);  // sysfs has it, /dev not (yet)
  t.tty("tty3", false, nullptr, true);     // a virtual terminal
  t.tty("ptmx", false, nullptr, true);
  // The two links cross over the tty numbers, so sorting by the tty behind them would give another
  // order than sorting by link name.
  t.by_id("usb-FTDI_FT232R_A1-if00-port0", "../../ttyUSB1");
  t.by_id("usb-Prolific_2303-if00-port0", "../../ttyUSB0");
  t.by_id("usb-odd,name-if00", "../../ttyACM0");  // --chosen could not carry the comma
  // A device whose open would wait for ever: a listing that opened it would not end.
  ASSERT_EQ(::mkfifo((t.dev + "/ttyACM9").c_str(), 0600), 0);
  // This one has no entry in the sysfs tree: the link and its target in dev are enough for it to
  // be listed.
  t.by_id("usb-Stuck-if00", "../../ttyACM9");

  std::vector<extcap::device> found = extcap::serial_devices(t.dev, t.sys);
  // As pairs, so that one comparison covers paths, displays, order and count together.
  std::vector<std::pair<std::string, std::string>> got;
  for (const extcap::device& d : found) got.emplace_back(d.path, d.display);
  const std::string id = t.dev + "/serial/by-id/";
  std::vector<std::pair<std::string, std::string>> want = {
      {id + "usb-FTDI_FT232R_A1-if00-port0", "usb-FTDI_FT232R_A1-if00-port0 (ttyUSB1)"},
      {id + "usb-Prolific_2303-if00-port0", "usb-Prolific_2303-if00-port0 (ttyUSB0)"},
      {id + "usb-Stuck-if00", "usb-Stuck-if00 (ttyACM9)"},
      // ttyACM0 is named by a link it leaves out, so it stands by its own name.
      {t.dev + "/ttyACM0", "ttyACM0"},
      {t.dev + "/ttyS0", "ttyS0"},
      {t.dev + "/ttyS2", "ttyS2"},
      {t.dev + "/ttyS10", "ttyS10"},
  };
  EXPECT_EQ(got, want);
}

// Neither directory is made here, unlike in device_tree: a missing directory has to give an empty
// list, not an error.
TEST(Extcap, ListsNothingWhereThereIsNothing) {
  testkit::scratch_dir empty;
  EXPECT_TRUE(extcap::serial_devices(empty.file("dev"), empty.file("sys")).empty());
}

// A capture request built directly, without parse, so that the tests below depend on capture_args
// alone. Only the settings vary; the interface and the fifo are fixed.
extcap::call capture(std::string devices, std::string chosen, std::string rate, std::string format,
                     std::string gap) {
  extcap::call c;
  c.what = extcap::request::capture;
  c.interface = "tapcap";
  c.fifo = "/tmp/fifo";
  c.devices = std::move(devices);
  c.chosen = std::move(chosen);
  c.rate = std::move(rate);
  c.format = std::move(format);
  c.gap = std::move(gap);
  return c;
}

TEST(Extcap, MakesACaptureTapcapsOwnCommandLine) {
  struct row {
    extcap::call c;
    words args;
  };
  // The typed devices are split at white space and come first, then the ticked ones, split at
  // commas. A gap of auto is left out of the command line while 35 is passed on, and the -- keeps
  // the devices apart from the options.
  const row rows[] = {
      {capture("/dev/pts/3 /dev/pts/4", "", "9600", "8N1", "auto"),
       {"-q", "--rate", "9600", "--format", "8N1", "-w", "/tmp/fifo", "--", "/dev/pts/3",
        "/dev/pts/4"}},
      {capture("  /dev/pts/3=PLC\t", "/dev/pts/90,/dev/serial/by-id/usb-x", "19200", "7E1", "35"),
       {"-q", "--rate", "19200", "--format", "7E1", "--gap", "35", "-w", "/tmp/fifo", "--",
        "/dev/pts/3=PLC", "/dev/pts/90", "/dev/serial/by-id/usb-x"}},
      // Settings Wireshark left out are tapcap's defaults.
      {capture("", "/dev/pts/90", "", "", ""), {"-q", "-w", "/tmp/fifo", "--", "/dev/pts/90"}},
  };
  for (const row& r : rows) {
    words args;
    EXPECT_EQ(extcap::capture_args(r.c, r.c.fifo, args), "");
    EXPECT_EQ(args, r.args);
  }
  words args;
  // A comma between blanks names no device, so this text counts as empty. With nothing ticked
  // either, the capture is refused with a message that uses the names of the two settings.
  EXPECT_EQ(extcap::capture_args(capture(" , ", "", "9600", "8N1", "auto"), "/f", args),
            "No serial device to record: give them in Serial devices or tick them in Devices "
            "present");
}

// What tapcap's own parser makes of the command line: the settings arrive as given.
TEST(Extcap, TapcapReadsTheCaptureAsItsSettingsSay) {
  words args;
  ASSERT_EQ(
      extcap::capture_args(capture("-odd=PLC /dev/pts/4", "/dev/pts/90", "19200", "7E2", "40"),
                           "/tmp/wireshark_extcap_tapcap1", args),
      "");
  // The parser takes a main-style argument list, whose first entry is the program's name;
  // capture_args writes only what follows it.
  args.insert(args.begin(), "tapcap");
  recorder::options opt;
  recorder::parse_result parsed =
      recorder::parse(static_cast<int>(args.size()), testkit::argv_of(args).data(), opt);
  ASSERT_EQ(parsed.error, "");
  EXPECT_TRUE(opt.quiet);
  EXPECT_EQ(opt.output, "/tmp/wireshark_extcap_tapcap1");
  // The rate and the format arrive as separate options and end up in one serial format: 19200 is
  // the baud, and 7E2 gives the 7, the E and the 2 checked below.
  EXPECT_EQ(opt.format.baud, 19200u);
  EXPECT_EQ(opt.format.data_bits, 7);
  EXPECT_EQ(opt.format.parity, 'E');
  EXPECT_EQ(opt.format.stop_bits, 2);
  EXPECT_EQ(opt.gap, "40");
  // Stops here on a wrong count, since the checks below index three lines.
  ASSERT_EQ(opt.lines.size(), 3u);
  // A device that looks like an option is still a device.
  EXPECT_EQ(opt.lines[0].device, "-odd");
  EXPECT_EQ(opt.lines[0].name, "PLC");
  EXPECT_EQ(opt.lines[1].device, "/dev/pts/4");
  // A device without =name is named by its place among all the lines, counted from 1. The named
  // first line counts too, so this one is LINE2 and not LINE1.
  EXPECT_EQ(opt.lines[1].name, "LINE2");
  EXPECT_EQ(opt.lines[2].device, "/dev/pts/90");
  EXPECT_EQ(opt.lines[2].name, "LINE3");
}

}  // namespace
