// twintap: captures both directions of an RS-232 link on COM1 and COM2 and shows them live;
// F10 writes what was shown to the capture file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "capture/loop.h"
#include "capture/rate.h"
#include "capture/ring.h"
#include "capture/sio.h"
#include "console/console.h"
#include "console/files.h"
#include "format/capture_file.h"
#include "hardware/pc.h"
#include "platform/exit_status.h"
#include "platform/halt_work.h"
#include "platform/start.h"

namespace {
std::FILE* capture_file = nullptr;
// What the capture loop's halt may do for the other threads: end the machine's holds that
// wait for the tick, and draw the frame the terminal owes. Not on main's stack: the way out,
// after main, takes the machine's part back.
platform::halt_work halt;

// The journal's last bytes written out: ok, or output_lost with the message when any were lost.
int journal_end() {
  int error = 0;
  uint64_t lost = hardware::journal_close(error);
  if (lost == 0 && error == 0) return platform::status::ok;
  std::printf("Failed to write journal file %s: %llu bytes lost (%s)\n", hardware::journal_name(),
              static_cast<unsigned long long>(lost),
              error ? std::strerror(error) : "it did not keep up with the lines");
  return platform::status::output_lost;
}

// The opt-ins beyond the PC's own rates and format: unset or empty, the PC's.
const char* setting(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

const char* parity_words(uint8_t line_control) {
  if (!(line_control & 0x08)) return "no-parity";
  switch (line_control & 0x30) {
    case 0x00:
      return "odd parity";
    case 0x10:
      return "even parity";
    case 0x20:
      return "mark parity";
    default:
      return "space parity";
  }
}
}  // namespace

int main(int argc, char** argv) {
  // A display that goes away shows nothing; the capture goes on.
  platform::start_process(platform::broken_pipe::reported);
  int16_t rate = 0;
  int16_t baud_rate = 0;
  int32_t m = 0;

  if (argc < 3) {
    std::printf("Protocol Analyser usage is: TWINTAP <baud_rate> <file_out.ext>\n");
    std::exit(platform::status::usage);
  }
  // Before the capture file: a journal that is the capture file by another name is refused
  // before either is emptied or made.
  if (wire::journal_refused refused = hardware::journal_open(argv[2])) {
    std::printf("Failed to open journal file %s: %s\n", hardware::journal_name(),
                wire::words_of(refused));
    std::exit(platform::status::short_of(refused.error) ? platform::status::no_resource
                                                        : platform::status::output_open);
  }
  capture_file = console::fopen(argv[2], format::capture_write_mode);
  if (capture_file == nullptr) {
    std::printf("Failed to open output file %s\n", argv[2]);
    std::exit(platform::status::output_open);
  }
  const char* rates = setting("TWINTAP_RATES");
  const char* format = setting("TWINTAP_FORMAT");
  capture::line_setting line;
  if (rates != nullptr && std::strcmp(rates, "any") != 0) {
    std::printf("Not a valid TWINTAP_RATES (any, or unset): %s\n", rates);
    std::exit(platform::status::bad_rate);
  }
  if (rates != nullptr) {
    int32_t wide = 0;
    if (capture::read_wide_rate(argv[1], wide) && capture::any_rate(wide, line))
      baud_rate = capture::setting_bits(line);
  } else if (capture::read_rate(argv[1], rate)) {
    baud_rate = capture::rate_bits(rate);
    line.rate = rate;
  }
  if (baud_rate == 0) {
    std::printf("Not a valid Baud rate!\n");
    std::exit(platform::status::bad_rate);
  }
  if (format != nullptr && !capture::read_format(format, line.line_control)) {
    std::printf("Not a valid line format: %s\n", format);
    std::exit(platform::status::bad_rate);
  }
  for (unsigned port = 1; port <= 2; ++port) {
    if (int err = hardware::com_open(port)) {
      std::printf("Failed to open serial port COM%u (%s): %s\n", port, hardware::com_device(port),
                  std::strerror(err));
      std::exit(platform::status::short_of(err) ? platform::status::no_resource
                                                : platform::status::port_open);
    }
  }
  // What the opt-ins ask for is tried on both devices now, and put back: a setting a device
  // cannot take ends the run before the banner.
  for (unsigned port = 1; (rates || format) && port <= 2; ++port) {
    int refused = hardware::com_refuses(port, static_cast<unsigned>(line.rate), line.line_control);
    if (refused & hardware::com_refuses_rate) {
      std::printf("Not a valid Baud rate!\n");
      std::exit(platform::status::bad_rate);
    }
    if (refused & hardware::com_refuses_format) {
      std::printf("Not a valid line format for COM%u (%s): %s\n", port, hardware::com_device(port),
                  format);
      std::exit(platform::status::bad_rate);
    }
  }
  const bool own = capture::pc_own(line);
  console::note_terminal_size();
  hardware::serve_at_halt(halt);
  console::draw_at_halt(halt);
  platform::halt_with(&halt);
  if (own)
    std::printf(
        "\nPROTOCOL ANALYSER using COM1 and COM2:\n\n%s Baud, 8 bits no-parity, or 7 bits odd or "
        "even parity, and 1 stop bit.\n          (Use function key 'F10' to exit)\n\n"
        "Hit any key to proceed . . . ",
        argv[1]);
  else
    std::printf(
        "\nPROTOCOL ANALYSER using COM1 and COM2:\n\n%ld Baud, %d bits %s, and %d stop bit%s.\n"
        "          (Use function key 'F10' to exit)\n\nHit any key to proceed . . . ",
        static_cast<long>(line.rate), 5 + (line.line_control & 0x03),
        parity_words(line.line_control), (line.line_control & 0x04) ? 2 : 1,
        (line.line_control & 0x04) ? "s" : "");
  console::getch();
  capture::screen_start();
  capture::sio_start(baud_rate, m, own ? nullptr : &line);
  capture::capture_loop(m);
  bool written = capture::ring_write(capture_file, m);
  written &= console::fclose(capture_file) == 0;
  capture::sio_restore();
  // 0: the terminal took nothing for a while and was given up, its loss reported.
  bool shown = console::_setvideomode(-1) != 0;
  // The screen showed traffic that the file cannot hold: say so, the status stays.
  if (uint64_t lapped = capture::ring_never_shown(); lapped != 0) {
    std::fprintf(stderr,
                 "\n%llu characters were never shown: the display fell a whole ring behind, and "
                 "the capture file holds only what was shown\n",
                 static_cast<unsigned long long>(lapped));
    std::fflush(stderr);
  }
  // A line whose device went away during the run: said once, the status stays.
  for (unsigned number = 1; number <= 2; ++number) {
    bool back = false;
    unsigned lost = hardware::com_lost(number, back);
    if (lost == 0) continue;
    if (back || lost > 1)
      std::fprintf(stderr, "COM%u (%s) was lost %u time%s and %s\n", number,
                   hardware::com_device(number), lost, lost == 1 ? "" : "s",
                   back ? "came back" : "did not come back");
    else
      std::fprintf(stderr, "COM%u (%s) was lost and did not come back\n", number,
                   hardware::com_device(number));
    std::fflush(stderr);
  }
  if (!written) std::printf("Failed to write output file %s\n", argv[2]);
  // The journal's loss is reported after the capture's, whichever failed.
  int journal = journal_end();
  return written && shown ? journal : platform::status::output_lost;
}
