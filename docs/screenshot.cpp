// screenshot: draws the README's picture of the live screen from a real run.
//
//   cmake -B build -DTWINTAP_SCREENSHOT=ON   (a build with the tests has it already)
//   cmake --build build --target screenshot && build/bin/screenshot docs/live-screen.svg
//
// It starts linksim's conversation (a terminal talking to a modem), runs the real twintap on
// it on an 80 x 25 pseudo-terminal, waits until three whole exchanges are on the screen,
// reads the cells back through libvterm and writes them as an SVG in the PC's colours. Then
// F10 ends the capture and the simulator is stopped. It takes a minute and a half: the
// conversation goes at a person's typing speed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "testkit/capture_run.h"
#include "testkit/link_run.h"
#include "testkit/program.h"

namespace {

using namespace std::chrono_literals;

constexpr int rows = 25;
constexpr int columns = 80;
constexpr int cell_width = 9;  // the VGA text font's cell
constexpr int cell_height = 16;
constexpr int baseline = 12;

// The screen is read in the pause after the third exchange has ended on it: about half of
// the screen, in both colours.
constexpr std::string_view exchange_end = "NO CARRIER^M^J";
constexpr int exchanges = 3;
constexpr auto deadline = 300s;

int count_of(std::string_view text, std::string_view what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The PC's 16 text colours, in the terminal's (ANSI) order, as a VGA shows them.
constexpr const char* ansi_to_pc[16] = {
    "#000000", "#AA0000", "#00AA00", "#AA5500", "#0000AA", "#AA00AA", "#00AAAA", "#AAAAAA",
    "#555555", "#FF5555", "#55FF55", "#FFFF55", "#5555FF", "#FF55FF", "#55FFFF", "#FFFFFF"};
constexpr const char* default_fg = "#AAAAAA";
constexpr const char* default_bg = "#000000";

std::string hex(const testkit::colour& c, const char* fallback) {
  switch (c.type) {
    case testkit::colour::kind::standard:
      return fallback;
    case testkit::colour::kind::indexed:
      return c.index >= 0 && c.index < 16 ? ansi_to_pc[c.index] : fallback;
    case testkit::colour::kind::rgb: {
      char out[8];
      std::snprintf(out, sizeof out, "#%02X%02X%02X", c.red, c.green, c.blue);
      return out;
    }
  }
  return fallback;
}

std::string xml_text(char32_t cp) {
  switch (cp) {
    case U'&':
      return "&amp;";
    case U'<':
      return "&lt;";
    case U'>':
      return "&gt;";
    default:
      return testkit::utf8(cp);
  }
}

// The screen at one moment: read between two bursts of the conversation, so it holds still.
struct screen {
  std::vector<testkit::cell_info> cells;
  testkit::position cursor;
  bool cursor_visible = false;

  explicit screen(const testkit::program& p)
      : cursor(p.cursor()), cursor_visible(p.cursor_visible()) {
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < columns; ++c) cells.push_back(p.cell(r, c));
  }
  const testkit::cell_info& cell(int r, int c) const { return cells[r * columns + c]; }
};

// Cells on each line's background, to tell that the screen shows both directions.
std::pair<int, int> cells_by_line(const screen& p) {
  int blue = 0, red = 0;
  for (const testkit::cell_info& cell : p.cells) {
    blue += cell.bg.is_index(testkit::ansi_blue);
    red += cell.bg.is_index(testkit::ansi_red);
  }
  return {blue, red};
}

std::string svg_of(const screen& p) {
  const int width = columns * cell_width, height = rows * cell_height;
  std::ostringstream out;
  out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\"" << height
      << "\" viewBox=\"0 0 " << width << " " << height << "\">\n"
      << "<title>twintap's live screen: line 1 on blue, line 2 on red</title>\n"
      << "<rect width=\"" << width << "\" height=\"" << height << "\" fill=\"" << default_bg
      << "\"/>\n";
  // Backgrounds, as runs of one colour along a row.
  for (int r = 0; r < rows; ++r) {
    int c = 0;
    while (c < columns) {
      std::string bg = hex(p.cell(r, c).bg, default_bg);
      int end = c + 1;
      while (end < columns && hex(p.cell(r, end).bg, default_bg) == bg) ++end;
      if (bg != default_bg)
        out << "<rect x=\"" << c * cell_width << "\" y=\"" << r * cell_height << "\" width=\""
            << (end - c) * cell_width << "\" height=\"" << cell_height << "\" fill=\"" << bg
            << "\"/>\n";
      c = end;
    }
  }
  // Characters: one text element for each run of written cells of one colour, placed on the
  // grid and stretched to its cells, so that the grid holds whatever font the viewer picks.
  out << "<g font-family=\"'DejaVu Sans Mono', Menlo, Consolas, monospace\" font-size=\"15\">\n";
  auto blank = [](const testkit::cell_info& cell) {
    return cell.codepoint == 0 || cell.codepoint == U' ';
  };
  for (int r = 0; r < rows; ++r) {
    int c = 0;
    while (c < columns) {
      if (blank(p.cell(r, c))) {
        ++c;
        continue;
      }
      std::string fg = hex(p.cell(r, c).fg, default_fg);
      std::string text;
      int end = c;
      for (; end < columns && !blank(p.cell(r, end)) && hex(p.cell(r, end).fg, default_fg) == fg;
           ++end)
        text += xml_text(p.cell(r, end).codepoint);
      out << "<text x=\"" << c * cell_width << "\" y=\"" << r * cell_height + baseline << "\"";
      if (end - c > 1)
        out << " textLength=\"" << (end - c) * cell_width << "\" lengthAdjust=\"spacing\"";
      out << " fill=\"" << fg << "\">" << text << "</text>\n";
      c = end;
    }
  }
  out << "</g>\n";
  // The PC's cursor: a short bar across the bottom of its cell.
  if (p.cursor_visible) {
    testkit::position at = p.cursor;
    out << "<rect x=\"" << at.column * cell_width << "\" y=\""
        << at.row * cell_height + cell_height - 3 << "\" width=\"" << cell_width
        << "\" height=\"2\" fill=\"" << default_fg << "\"/>\n";
  }
  out << "</svg>\n";
  return out.str();
}

int fail(const std::string& why) {
  std::cerr << "screenshot: " << why << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: screenshot OUTPUT.svg\n";
    return 2;
  }
  const std::string output = argv[1];

  testkit::scratch_dir dir;
  const std::string env_file = dir.file("link.env");
  testkit::link_run sim({"--mode", "conversation", "--baud", "9600"}, env_file);
  if (!sim.started()) return fail("linksim named no lines");

  testkit::launch how;
  how.args = {"9600", dir.file("screenshot.cap")};
  how.rows = rows;
  how.columns = columns;
  how.com1 = sim.com1();
  how.com2 = sim.com2();
  testkit::program p(testkit::binary("twintap"), how);
  if (!p.wait_screen_contains(testkit::prompt.substr(0, testkit::prompt.size() - 1), deadline))
    return fail("no prompt:\n" + p.screen_dump());
  p.send(testkit::key::enter);
  if (!p.wait_for([&] { return p.alt_screen(); }, deadline, "the capture screen"))
    return fail("no capture screen:\n" + p.screen_dump());
  if (!p.wait_for([&] { return count_of(p.screen_run(), exchange_end) >= exchanges; }, deadline,
                  "the end of the third exchange"))
    return fail("the exchanges did not end on screen:\n" + p.screen_dump());

  screen shot(p);
  auto [blue, red] = cells_by_line(shot);
  if (blue < 40 * exchanges || red < 200 * exchanges)
    return fail("too little of a line on screen: " + std::to_string(blue) + " blue and " +
                std::to_string(red) + " red cells:\n" + p.screen_dump());
  std::string svg = svg_of(shot);

  p.send(testkit::key::f10);
  testkit::exit_result end = p.wait_exit(deadline);
  if (!end.exited || end.status != 0) {
    std::ostringstream why;
    why << "twintap did not end well after F10: " << end;
    return fail(why.str());
  }

  std::ofstream out(output, std::ios::binary);
  out << svg;
  out.close();
  if (!out) return fail("cannot write " + output);
  std::cout << "wrote " << output << ": " << blue << " cells of line 1, " << red << " of line 2\n";
  return 0;
}
