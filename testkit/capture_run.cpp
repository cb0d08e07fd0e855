/*
 * Runs twintap on a terminal and reads what it leaves on the screen, in the terminal's modes and
 * in byte strings. A capture_run launches the program in its constructor, start() takes it past
 * the prompt into the capture, stop() presses F10 and returns the exit result, and
 * terminal_restored() then looks at what is left. The free functions read a program's cells or
 * compare bytes and keep no state of their own. Most results are check values, so a caller can
 * stop at the first failure and show its message.
 */
#include "testkit/capture_run.h"

namespace testkit {

std::string banner(std::string_view rate_text) {
  return "\r\nPROTOCOL ANALYSER using COM1 and COM2:\r\n\r\n" + std::string(rate_text) +
         " Baud, 8 bits no-parity, or 7 bits odd or even parity, and 1 stop bit.\r\n"
         "          (Use function key 'F10' to exit)\r\n\r\n" +
         std::string(prompt);
}

shown_lines shown_by_line(const program& p, bool mono) {
  shown_lines s;
  for (int r = 0, rows = p.rows(); r < rows; ++r)
    for (int c = 0, cols = p.columns(); c < cols; ++c) {
      cell_info cell = p.cell(r, c);
      // A cell that was not written (codepoint 0) and a written space count alike as blank.
      if (cell.codepoint == 0 || cell.codepoint == U' ') continue;
      std::string ch = utf8(cell.codepoint);
      bool no_colour = cell.fg.is_default() && cell.bg.is_default();
      // With mono a cell must have both default colours to belong to a line, and reverse video
      // alone decides which; a coloured cell goes to other. Without mono only the background
      // decides.
      if (mono ? no_colour && !cell.reverse : cell.bg.is_index(ansi_blue))
        s.line1 += ch;
      else if (mono ? no_colour && cell.reverse : cell.bg.is_index(ansi_red))
        s.line2 += ch;
      else
        s.other += ch;
    }
  return s;
}

bool screen_blank(const program& p) {
  return p.screen_run().find_first_not_of(' ') == std::string::npos;
}

check nothing_outside_the_screen(const program& p) {
  // Columns start at 80 on rows 0 to 24 and at 0 below them. On 30 rows by 100 columns, row 24 is
  // checked from column 80 and row 25 from column 0; on 25 by 80 no cell is checked and the result
  // is a pass.
  for (int r = 0, rows = p.rows(); r < rows; ++r)
    for (int c = r < 25 ? 80 : 0, cols = p.columns(); c < cols; ++c) {
      cell_info cell = p.cell(r, c);
      if ((cell.codepoint != 0 && cell.codepoint != U' ') || !cell.bg.is_default() ||
          !cell.fg.is_default())
        return check::fail() << "cell " << r << "," << c << " outside the screen has "
                             << (cell.codepoint > U' ' ? utf8(cell.codepoint) : "no character")
                             << " on " << cell.bg << " in " << cell.fg;
    }
  return check::pass();
}

check scrolls_whole_terminal(program& p) {
  // The escape sequence counts rows from 1 and cursor() from 0: row 25 here is cursor row 24, and
  // the line feed has to take it to 25. Where a scroll region still ends at that row, the cursor
  // stays on 24.
  p.shell_writes("\x1b[25;1H\n");
  if (p.cursor().row == 25) return check::pass();
  return check::fail() << "a line feed on row 25 left the cursor on row " << p.cursor().row + 1;
}

std::string tagged(int line, std::string_view bytes) {
  std::string out;
  for (unsigned char b : bytes) out += static_cast<char>(line == 1 ? b & 0x7F : b | 0x80);
  return out;
}

check same_bytes(const std::string& want, const std::string& got) {
  if (want == got) return check::pass();
  // Stops at the first difference or at the end of the shorter string: "ab" against "abc" gives
  // byte 2, wanted end, got 99.
  size_t i = 0;
  while (i < want.size() && i < got.size() && want[i] == got[i]) ++i;
  auto at = [&](const std::string& s) {
    return i < s.size() ? std::to_string(static_cast<unsigned char>(s[i])) : std::string("end");
  };
  return check::fail() << "lengths " << want.size() << " and " << got.size()
                       << ", first difference at byte " << i << ": wanted " << at(want) << ", got "
                       << at(got);
}

// The initialiser of file_ uses dir_, which works because dir_ is declared before it. prog_ is
// declared last and so is destroyed first, while its lines and scratch directory still exist.
capture_run::capture_run(std::string rate, std::string file, int rows, int columns,
                         std::vector<std::string> extra_args, std::vector<std::string> env)
    : file_(file.empty() ? dir_.file("cap.bin") : std::move(file)) {
  // The lines must be open before the launch, since their device paths are handed to it.
  com1_.emplace();
  com2_.emplace();
  launch how;
  how.args = {std::move(rate), file_};
  how.args.insert(how.args.end(), extra_args.begin(), extra_args.end());
  how.rows = rows;
  how.columns = columns;
  how.com1 = com1_->path();
  how.com2 = com2_->path();
  how.env = std::move(env);
  prog_ = std::make_unique<program>(binary("twintap"), how);
}

capture_run::capture_run(given_lines lines, std::string file, std::vector<std::string> env,
                         std::vector<std::pair<int, unsigned long>> limits, std::string rate)
    : file_(std::move(file)) {
  launch how;
  how.args = {std::move(rate), file_};
  how.com1 = std::move(lines.com1);
  how.com2 = std::move(lines.com2);
  how.env = std::move(env);
  how.limits = std::move(limits);
  prog_ = std::make_unique<program>(binary("twintap"), how);
}

check capture_run::wait_prompt() {
  // The prompt ends the banner (on row 6 of a terminal as wide as the screen); the cursor
  // waits behind its last space.
  return prog_->wait_for(
      [&] {
        // The row is compared without the prompt's last space, but the cursor stands behind it: 28
        // characters and the space make column 29, counted from 0.
        position at = prog_->cursor();
        return prog_->row_text(at.row) == "Hit any key to proceed . . ." && at.column == 29;
      },
      default_timeout, "the prompt");
}

check capture_run::start(std::string_view key, capture_screen screen) {
  if (auto r = wait_prompt(); !r) return r;
  prog_->send(key);
  // With plain neither branch is taken: nothing on the screen is waited for after the key, only
  // the receivers.
  if (screen == capture_screen::drawn_at_once) {
    if (auto r = prog_->wait_for([&] { return prog_->alt_screen(); }, default_timeout,
                                 "the capture screen");
        !r)
      return r;
  } else if (screen != capture_screen::plain) {
    bool alternate = screen == capture_screen::alternate;
    if (auto r = prog_->wait_for(
            [&] { return prog_->alt_screen() == alternate && screen_blank(*prog_); },
            default_timeout, "the blank capture screen");
        !r)
      return r;
  }
  // The constructors fill both lines or neither, so testing com1_ is enough.
  if (!com1_) return check::pass();
  // The BIOS initialisation takes what a line holds, then programs it: from then on every
  // byte sent is captured.
  return prog_->wait_until(
      [&] {
        return com1_->programmed() && com2_->programmed() && com1_->pending() == 0 &&
               com2_->pending() == 0;
      },
      default_timeout, "both receivers programmed");
}

exit_result capture_run::stop() {
  prog_->send(key::f10);
  return prog_->wait_exit();
}

check capture_run::terminal_restored() {
  if (auto r = same_modes(prog_->termios_before(), prog_->termios_now()); !r) return r;
  if (prog_->alt_screen()) return check::fail() << "still on the alternate screen";
  if (!prog_->cursor_visible()) return check::fail() << "the cursor is hidden";
  return check::pass();
}

}  // namespace testkit
