#pragma once
// A twintap run on a terminal with two pseudo-terminal lines, and readers of the capture
// screen by line colour.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testkit/program.h"

namespace testkit {

// The PC colours as the terminal shows them: PC blue (1) is ANSI colour 4, PC red (4) is
// ANSI colour 1, PC light grey (7) is ANSI colour 7.
inline constexpr int ansi_blue = 4;
inline constexpr int ansi_red = 1;
inline constexpr int ansi_light_grey = 7;
// The PC font's glyph for 0x7F.
inline constexpr char32_t house = U'\u2302';

// The banner for a first argument as typed, with the terminal's line ends.
std::string banner(std::string_view rate_text);
inline constexpr std::string_view prompt = "Hit any key to proceed . . . ";

// What the screen shows of each line, cells in reading order, blanks left out (the data
// that the capture tests send has no space).
struct shown_lines {
  std::string line1;  // the cells on blue
  std::string line2;  // the cells on red
  std::string other;  // written cells in any other colour
};
// mono: a terminal without colours, where line 1 is in normal video and line 2 in reverse.
shown_lines shown_by_line(const program& p, bool mono = false);

// Every cell blank.
bool screen_blank(const program& p);

// On a terminal larger than the 80 x 25 screen: every cell outside it as the terminal had
// it, no character and its own colours.
check nothing_outside_the_screen(const program& p);
// After the end, on a terminal taller than the screen: the shell's line feed on the screen's
// bottom row moves down, as the whole terminal scrolls again. Draws on the screen.
check scrolls_whole_terminal(program& p);

// The tagged bytes a line stores for what it received.
std::string tagged(int line, std::string_view bytes);

// Equal bytes, or where they first differ.
check same_bytes(const std::string& want, const std::string& got);

// Where the capture is drawn: on the alternate screen (a terminal that has one), on the
// normal screen (one that has none), or nowhere but in the plain stream (a terminal that
// cannot place the cursor). `drawn_at_once` is the alternate screen when a byte already
// waits at the start: it may be drawn in the very first frame, so the blank screen may never
// be seen.
enum class capture_screen { alternate, normal, plain, drawn_at_once };

// Lines that the caller holds (a link simulator's, or pseudo-terminals it writes itself):
// their device paths, for COM1 and COM2.
struct given_lines {
  std::string com1;
  std::string com2;
};

class capture_run {
 public:
  // twintap <rate> <file> with COM1 and COM2 on lines of its own; file defaults to a file in
  // a scratch directory. env as in launch: NAME=value entries, NAME alone unsets.
  explicit capture_run(std::string rate = "9600", std::string file = {}, int rows = 25,
                       int columns = 80, std::vector<std::string> extra_args = {},
                       std::vector<std::string> env = {});
  // twintap <rate> <file> on the caller's lines, which start() does not watch; limits as in
  // launch.
  capture_run(given_lines lines, std::string file, std::vector<std::string> env = {},
              std::vector<std::pair<int, unsigned long>> limits = {}, std::string rate = "9600");

  program& prog() { return *prog_; }
  // One of its own lines (not for given_lines).
  pty_line& line(int n) { return n == 1 ? *com1_ : *com2_; }
  const std::string& file() const { return file_; }
  const scratch_dir& dir() const { return dir_; }
  std::optional<std::string> file_bytes() const { return read_file(file_); }

  check wait_prompt();
  // The prompt, a key (F1), the blank capture screen and, on lines of its own, both receivers
  // running.
  check start(std::string_view key = key::f1, capture_screen screen = capture_screen::alternate);
  // F10 and the end; the terminal as it was before.
  exit_result stop();
  // The terminal as the program found it: modes, normal screen, cursor shown.
  check terminal_restored();

 private:
  scratch_dir dir_;
  std::optional<pty_line> com1_;
  std::optional<pty_line> com2_;
  std::string file_;
  std::unique_ptr<program> prog_;
};

}  // namespace testkit
