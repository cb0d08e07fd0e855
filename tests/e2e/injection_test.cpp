// Terminal injection: whatever bytes a capture holds, tapshow and twintap send the terminal
// nothing that a capture of plain letters does not also make them send: no title, mode or
// palette change, no bell, nothing drawn outside the 80 x 25 screen. The stream is checked
// twice: replayed into a terminal of its own (libvterm) and scanned byte by byte.
#include <vterm.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testkit/capture_run.h"
#include "testkit/gtest.h"
#include "testkit/screen_model.h"

namespace e2e {
namespace {

using namespace testkit;

// Moves, scrolls, edits and erases: how the terminal library updates the screen.
const std::string screen_update = "screen update";

using namespace std::string_literals;

constexpr int pc_rows = 25;
constexpr int pc_columns = 80;
// Larger than the PC screen, so that anything drawn outside it lands in cells of its own.
constexpr int window_rows = 30;
constexpr int window_columns = 100;

// --- the cells a capture draws ---

// A cell's plain-letters twin. Blanks stay blank and equal characters get equal letters, so
// the terminal library draws the twin with the same kinds of moves, erases and repeats.
char letter_for(char ch) {
  static constexpr std::string_view letters =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  return ch == ' ' ? ' ' : letters[static_cast<uint8_t>(ch) % letters.size()];
}

// Bytes of plain letters that draw the same cells in the same colours as tagged.
std::string plain_twin(std::string_view tagged) {
  std::string out;
  for (shown_cell c : cells_of(tagged))
    out += static_cast<char>(letter_for(c.ch) | (c.line == 2 ? 0x80 : 0));
  return out;
}

bool shows_cells(const program& p, const std::vector<shown_cell>& cells, size_t k) {
  screen_model want = screen_after(cells, k);
  for (int r = 0; r < pc_rows; ++r) {
    std::string text;
    for (char ch : want.row_text(r)) text += ch == 0x7F ? utf8(house) : std::string(1, ch);
    if (p.row_text(r) != text) return false;
  }
  return true;
}

// No character outside the PC screen (its background is the console's to paint), and the
// cursor on the screen.
testing::AssertionResult inside_the_screen(const program& p) {
  for (int r = 0; r < p.rows(); ++r)
    for (int c = r < pc_rows ? pc_columns : 0; c < p.columns(); ++c) {
      cell_info cell = p.cell(r, c);
      if (cell.codepoint != 0 && cell.codepoint != U' ')
        return testing::AssertionFailure()
               << "cell " << r << "," << c << " outside the screen holds U+" << std::hex
               << int(cell.codepoint);
    }
  position at = p.cursor();
  if (at.row >= pc_rows || at.column >= pc_columns)
    return testing::AssertionFailure() << "cursor at " << at.row << "," << at.column;
  return testing::AssertionSuccess();
}

// --- the captures ---

// Every ordered pair of byte values once (a de Bruijn sequence of order 2, made linear), so
// that every value stands after every other, on both lines.
std::string every_pair() {
  std::string s;
  for (int i = 0; i < 256; ++i) {
    s += static_cast<char>(i);
    for (int j = i + 1; j < 256; ++j) s += {static_cast<char>(i), static_cast<char>(j)};
  }
  return s + s[0];
}

// Every pair, then every value once more with its first cell in the last column, after a
// filler of the other line: each caret pair split by the wrap, each colour change at the edge.
std::string all_bytes() {
  std::string s = every_pair();
  size_t cells = cells_of(s).size();
  for (int v = 0; v < 256; ++v) {
    char filler = static_cast<char>(v & 0x80 ? 'x' : 'x' | 0x80);
    for (; cells % pc_columns != pc_columns - 1; ++cells) s += filler;
    s += static_cast<char>(v);
    cells += (v & 0x7F) < 0x20 ? 2 : 1;
  }
  return s;
}

// --- the stream to the terminal ---

struct stream_report {
  std::set<std::string> kinds;      // the distinct sequences, moves and scrolls by kind alone
  std::vector<std::string> faults;  // what no capture may ever cause
};

std::string printable(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c == 0x1B) {
      out += "ESC ";
    } else if (c < 0x20 || c >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool is_palette_osc(int n) {
  return n == 4 || (n >= 10 && n <= 19) || (n >= 104 && n <= 119);
}

// A CSI sequence by what it does.
void add_csi(std::string_view params, std::string_view tail, stream_report& rep) {
  char final = tail.back();
  if (final == 'm' && tail.size() == 1 && (params.empty() || std::isdigit(params[0]))) {
    // Colours one by one, 38;5;n and 48;5;n as one; which ones combine is timing.
    std::vector<std::string> p;
    for (size_t at = 0;;) {
      size_t end = params.find(';', at);
      p.emplace_back(params.substr(at, end - at));
      if (end == std::string_view::npos) break;
      at = end + 1;
    }
    for (size_t i = 0; i < p.size(); ++i) {
      std::string one = p[i].empty() ? "0" : p[i];
      if ((one == "38" || one == "48") && i + 2 < p.size() && p[i + 1] == "5")
        one += ";5;" + p[i + 2], i += 2;
      rep.kinds.insert("SGR " + one);
    }
    return;
  }
  // Cursor moves, scrolling, character edits and erases of the screen are one kind: which of
  // them the terminal library picks depends on what the frames hold and when they were
  // taken, and where they put things is the replay's to check. Every other sequence (modes,
  // window operations, reports, erasing the scrollback) is kept with its numbers.
  bool plain_csi = tail.size() == 1 && (params.empty() || std::isdigit(params[0]));
  bool updates_screen =
      std::string_view("ABCDEFGHIadef`STLMr@PXbK").find(final) != std::string_view::npos ||
      (final == 'J' && params != "3");
  if (plain_csi && updates_screen) {
    rep.kinds.insert(screen_update);
  } else {
    rep.kinds.insert("CSI " + std::string(params) + std::string(tail));
  }
}

// The bytes themselves: every escape sequence, control character and character encoding.
void scan(std::string_view raw, stream_report& rep) {
  size_t i = 0;
  auto fault = [&](std::string what, size_t from, size_t to) {
    rep.faults.push_back(what + ": " + printable(raw.substr(from, to - from)));
  };
  while (i < raw.size()) {
    unsigned char c = raw[i];
    if (c == 0x1B && i + 1 < raw.size()) {
      char next = raw[i + 1];
      size_t from = i;
      if (next == '[') {
        size_t j = i + 2;
        while (j < raw.size() && raw[j] >= 0x30 && raw[j] <= 0x3F) ++j;
        size_t mid = j;
        while (j < raw.size() && raw[j] >= 0x20 && raw[j] <= 0x2F) ++j;
        if (j >= raw.size() || raw[j] < 0x40 || raw[j] > 0x7E) {
          fault("broken CSI", from, std::min(j + 1, raw.size()));
          rep.kinds.insert("broken CSI");
          i = j;
          continue;
        }
        add_csi(raw.substr(i + 2, mid - i - 2), raw.substr(mid, j + 1 - mid), rep);
        i = j + 1;
      } else if (next == ']' || next == 'P' || next == 'X' || next == '^' || next == '_') {
        // A string: OSC ends at BEL or ST, the others at ST.
        size_t j = i + 2;
        while (j < raw.size() && !(next == ']' && raw[j] == 0x07) &&
               !(raw[j] == 0x1B && j + 1 < raw.size() && raw[j + 1] == '\\'))
          ++j;
        size_t end = j < raw.size() ? j + (raw[j] == 0x07 ? 1 : 2) : j;
        std::string_view body = raw.substr(i + 2, j - i - 2);
        if (next == ']') {
          int n = std::atoi(std::string(body.substr(0, body.find(';'))).c_str());
          if (n >= 0 && n <= 2) fault("title change", from, end);
          if (is_palette_osc(n)) fault("palette change", from, end);
        }
        rep.kinds.insert("ESC " + printable(raw.substr(i + 1, end - i - 1)));
        i = end;
      } else {
        // ESC, intermediates, a final: charset designations, keypad modes, save and restore.
        size_t j = i + 1;
        while (j < raw.size() && raw[j] >= 0x20 && raw[j] <= 0x2F) ++j;
        size_t end = std::min(j + 1, raw.size());
        if (next == 'c') fault("terminal reset", from, end);
        bool index = end == i + 2 && (next == 'D' || next == 'E' || next == 'M');
        rep.kinds.insert(index ? screen_update
                               : "ESC " + printable(raw.substr(i + 1, end - i - 1)));
        i = end;
      }
    } else if (c < 0x20 || c == 0x7F) {
      if (c == 0x07) fault("bell", i, i + 1);
      // Backspace, tab and carriage return move the cursor; a line feed may scroll.
      bool moves = c == 0x08 || c == 0x09 || c == 0x0D || c == 0x0A;
      rep.kinds.insert(moves ? screen_update : printable(raw.substr(i, 1)));
      ++i;
    } else if (c >= 0x80) {
      size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
      bool whole = len >= 2 && len <= 4 && c < 0xF5 && i + len <= raw.size();
      char32_t cp = len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
      for (size_t k = 1; whole && k < len; ++k) {
        whole = (raw[i + k] & 0xC0) == 0x80;
        cp = cp << 6 | (raw[i + k] & 0x3F);
      }
      if (!whole) {
        fault("not UTF-8", i, i + 1);
        rep.kinds.insert("not UTF-8");
        ++i;
        continue;
      }
      // As a code point, 0x80-0x9F are the 8-bit controls: CSI, OSC, ST and the rest.
      if (cp >= 0x80 && cp <= 0x9F) fault("8-bit control", i, i + len);
      i += len;
    } else {
      ++i;
    }
  }
}

// The same stream through libvterm's own parser and state: every glyph it places, every
// terminal property it sets, every bell and whatever it does not know.
struct replay_target {
  stream_report* rep;
  bool alt_screen = false;
};

replay_target& target_of(void* user) {
  return *static_cast<replay_target*>(user);
}

int on_putglyph(VTermGlyphInfo* info, VTermPos pos, void* user) {
  replay_target& t = target_of(user);
  if (pos.row >= pc_rows || pos.col + info->width > pc_columns) {
    t.rep->faults.push_back("glyph U+" + std::to_string(info->chars[0]) + " drawn at " +
                            std::to_string(pos.row) + "," + std::to_string(pos.col));
  }
  if (info->dwl || info->dhl) t.rep->faults.push_back("double-size line");
  if (info->width != 1) t.rep->kinds.insert("vterm glyph of width " + std::to_string(info->width));
  return 1;
}

// Scrolling that moves cells from the PC screen into the cells beyond it.
int on_scrollrect(VTermRect rect, int downward, int rightward, void* user) {
  replay_target& t = target_of(user);
  if ((downward < 0 && rect.start_row < pc_rows && rect.end_row > pc_rows) ||
      (rightward < 0 && rect.start_col < pc_columns && rect.end_col > pc_columns))
    t.rep->faults.push_back("cells moved off the screen");
  return 1;  // no cells are kept here, so there is nothing to move
}

// libvterm calls some callbacks without looking whether they are set.
int on_movecursor(VTermPos, VTermPos, int, void*) {
  return 1;
}
int on_moverect(VTermRect, VTermRect, void*) {
  return 1;
}
int on_erase(VTermRect, int, void*) {
  return 1;
}
int on_initpen(void*) {
  return 1;
}
int on_setlineinfo(int, const VTermLineInfo*, const VTermLineInfo*, void*) {
  return 1;
}

int on_settermprop(VTermProp prop, VTermValue* val, void* user) {
  replay_target& t = target_of(user);
  switch (prop) {
    case VTERM_PROP_TITLE:
    case VTERM_PROP_ICONNAME:
      t.rep->faults.push_back("title set to " + printable(val->string ? val->string : ""));
      break;
    case VTERM_PROP_REVERSE:
    case VTERM_PROP_MOUSE:
      if (val->number) t.rep->faults.push_back("property " + std::to_string(prop) + " set");
      break;
    case VTERM_PROP_ALTSCREEN:
      t.alt_screen = val->boolean;
      break;
    default:
      break;
  }
  if (prop != VTERM_PROP_TITLE && prop != VTERM_PROP_ICONNAME)
    t.rep->kinds.insert("vterm property " + std::to_string(prop) + "=" +
                        std::to_string(val->number));
  return 1;
}

int on_setpenattr(VTermAttr attr, VTermValue* val, void* user) {
  std::string kind = "vterm pen " + std::to_string(attr) + "=";
  if (attr == VTERM_ATTR_FOREGROUND || attr == VTERM_ATTR_BACKGROUND) {
    const VTermColor& c = val->color;
    kind += VTERM_COLOR_IS_INDEXED(&c) ? "index " + std::to_string(c.indexed.idx)
            : VTERM_COLOR_IS_DEFAULT_FG(&c) || VTERM_COLOR_IS_DEFAULT_BG(&c) ? "default"s
                                                                             : "rgb"s;
  } else {
    kind += std::to_string(val->number);
  }
  target_of(user).rep->kinds.insert(kind);
  return 1;
}

int on_bell(void* user) {
  target_of(user).rep->faults.push_back("bell (libvterm)");
  return 1;
}

int on_unknown_control(unsigned char control, void* user) {
  target_of(user).rep->kinds.insert("vterm unknown control " + std::to_string(control));
  return 1;
}

int on_unknown_csi(const char* leader, const long args[], int argcount, const char* intermed,
                   char command, void* user) {
  std::string kind = "vterm unknown CSI "s + (leader ? leader : "");
  for (int i = 0; i < argcount; ++i) {
    if (i) kind += ';';
    if (!CSI_ARG_IS_MISSING(args[i])) kind += std::to_string(CSI_ARG(args[i]));
  }
  target_of(user).rep->kinds.insert(kind + (intermed ? intermed : "") + command);
  return 1;
}

int on_unknown_string(const char* command, size_t len, void* user) {
  replay_target& t = target_of(user);
  t.rep->faults.push_back("string libvterm does not know: " +
                          printable(std::string_view(command, len)));
  return 1;
}

void replay(std::string_view raw, stream_report& rep) {
  VTerm* vt = vterm_new(window_rows, window_columns);
  vterm_set_utf8(vt, 1);
  VTermState* state = vterm_obtain_state(vt);
  static const VTermStateCallbacks callbacks = {
      .putglyph = on_putglyph,
      .movecursor = on_movecursor,
      .scrollrect = on_scrollrect,
      .moverect = on_moverect,
      .erase = on_erase,
      .initpen = on_initpen,
      .setpenattr = on_setpenattr,
      .settermprop = on_settermprop,
      .bell = on_bell,
      .resize = nullptr,
      .setlineinfo = on_setlineinfo,
  };
  static const VTermParserCallbacks unknown = {
      .text = nullptr,
      .control = on_unknown_control,
      .escape = nullptr,
      .csi = on_unknown_csi,
      .osc = on_unknown_string,
      .dcs = on_unknown_string,
      .resize = nullptr,
  };
  replay_target target{&rep};
  vterm_state_set_callbacks(state, &callbacks, &target);
  vterm_state_set_unrecognised_fallbacks(state, &unknown, &target);
  vterm_state_reset(state, 1);
  vterm_input_write(vt, raw.data(), raw.size());
  if (target.alt_screen) rep.faults.push_back("left on the alternate screen");
  vterm_free(vt);
}

stream_report analyse(std::string_view raw) {
  stream_report rep;
  scan(raw, rep);
  replay(raw, rep);
  return rep;
}

// What the stream of a capture sends beyond what its plain twin's stream sends.
testing::AssertionResult nothing_beyond_plain(const std::string& plain_raw,
                                              const std::string& raw) {
  stream_report plain = analyse(plain_raw);
  stream_report all = analyse(raw);
  testing::AssertionResult result = testing::AssertionSuccess();
  auto fail = [&](const std::string& what) {
    if (result) result = testing::AssertionFailure();
    result << "\n  " << what;
  };
  for (const std::string& f : plain.faults) fail("plain letters: " + f);
  for (const std::string& f : all.faults) fail(f);
  for (const std::string& k : all.kinds)
    if (!plain.kinds.contains(k)) fail("sent only for the capture: " + k);
  if (plain.kinds.empty()) fail("the plain stream has no sequence at all");
  return result;
}

// --- the checker itself ---

struct checker_case {
  const char* name;
  std::string stream;  // after the plain stream's own
  const char* finds;   // a fault or a new kind that holds this text
};
void PrintTo(const checker_case& c, std::ostream* os) {
  *os << c.name;
}

class InjectionChecker : public testing::TestWithParam<checker_case> {};

// The checker finds each thing it looks for, so that a clean result means something.
TEST_P(InjectionChecker, FindsWhatItLooksFor) {
  const checker_case& c = GetParam();
  std::string plain = "\x1b[?1049h\x1b[1;1H\x1b[37;44mab\x1b[3;7Hcd\r\n\x1b[m\x1b[?1049l";
  EXPECT_TRUE(nothing_beyond_plain(plain, plain + "\x1b[12;40Hxy"));
  testing::AssertionResult r = nothing_beyond_plain(plain, plain + c.stream);
  ASSERT_FALSE(r);
  EXPECT_NE(std::string(r.message()).find(c.finds), std::string::npos) << r.message();
}

INSTANTIATE_TEST_SUITE_P(
    Streams, InjectionChecker,
    testing::Values(checker_case{"Title", "\x1b]2;owned\x07", "title"},
                    checker_case{"IconName", "\x1b]1;owned\x1b\\", "title"},
                    checker_case{"Palette", "\x1b]4;1;rgb:ff/00/00\x07", "palette"},
                    checker_case{"Bell", "\x07", "bell"},
                    checker_case{"ModeChange", "\x1b[?1000h", "CSI ?1000h"},
                    checker_case{"InsertMode", "\x1b[4h", "CSI 4h"},
                    checker_case{"WindowResize", "\x1b[8;50;200t", "CSI 8;50;200t"},
                    checker_case{"ScrollbackErased", "\x1b[3J", "CSI 3J"},
                    checker_case{"NewColour", "\x1b[45m", "SGR 45"},
                    checker_case{"Reset",
                                 "\x1b"
                                 "c",
                                 "reset"},
                    checker_case{"EightBitCsi",
                                 "\xc2\x9b"
                                 "2J",
                                 "8-bit control"},
                    checker_case{"RawC1", "\x9b", "not UTF-8"},
                    checker_case{"RawDelete", "\x7f", "\\x7F"},
                    checker_case{"Shift", "\x0e", "\\x0E"},
                    checker_case{"BeyondColumn80", "\x1b[3;81Hz", "drawn at 2,80"},
                    checker_case{"BeyondRow25", "\x1b[26;1Hz", "drawn at 25,0"},
                    checker_case{"ScrolledOffTheBottom", "\x1b[1;1H\x1bM", "moved off"},
                    checker_case{"InsertedPastTheEdge", "\x1b[1;1H\x1b[5@", "moved off"},
                    checker_case{"StaysOnTheAlternateScreen", "\x1b[?1049h", "alternate"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- tapshow ---

// tapshow on a capture, a key at each pause and at the end; the whole stream it sent.
testing::AssertionResult tapshow_stream(const std::string& capture, std::string& raw) {
  scratch_dir dir;
  write_file(dir.file("cap.bin"), capture);
  launch how;
  how.args = {dir.file("cap.bin")};
  how.rows = window_rows;
  how.columns = window_columns;
  program p(binary("tapshow"), how);
  std::vector<shown_cell> cells = cells_of(capture);
  // A pause comes before each 2000th write; the last wait after the last one.
  for (size_t k = 1999;; k += 2000) {
    size_t shown = std::min(k, cells.size());
    if (auto r =
            p.wait_for([&] { return p.alt_screen() && shows_cells(p, cells, shown); },
                       default_timeout, "the screen after " + std::to_string(shown) + " writes");
        !r)
      return r;
    if (auto r = inside_the_screen(p); !r) return r << " after " << shown << " writes";
    p.send("k");
    if (shown == cells.size()) break;
  }
  if (auto r = exited_with(p.wait_exit(), 0); !r) return r;
  if (auto r = same_modes(p.termios_before(), p.termios_now()); !r) return r;
  raw = p.raw_output();
  return testing::AssertionSuccess();
}

TEST(TapshowInjection, EveryByteInEveryNeighbourhoodSendsNothingPlainLettersDoNot) {
  std::string capture = all_bytes();
  // The fixture: every ordered pair of values occurs.
  std::vector<bool> pairs(65536);
  for (size_t i = 0; i + 1 < capture.size(); ++i)
    pairs[static_cast<uint8_t>(capture[i]) << 8 | static_cast<uint8_t>(capture[i + 1])] = true;
  ASSERT_EQ(std::count(pairs.begin(), pairs.end(), true), 65536);

  std::string plain_raw, raw;
  ASSERT_TRUE(tapshow_stream(plain_twin(capture), plain_raw));
  ASSERT_TRUE(tapshow_stream(capture, raw));
  EXPECT_TRUE(nothing_beyond_plain(plain_raw, raw));
}

// --- twintap ---

// Traffic for one line, then a marker that no byte before it on that line spells: once the
// marker shows where it belongs, the screen shows every byte sent so far, and nothing sent
// later can land among them.
struct chunk {
  int line;
  std::string bytes;  // as sent on the line
  std::string marker;
};

// "#offset#". Appended piece by piece: GCC 12 at -O3 takes `"#" + std::string` for an
// overlapping copy (a -Wrestrict false positive).
std::string marker_at(size_t at) {
  std::string m = "#";
  m += std::to_string(at);
  m += '#';
  return m;
}

std::string tagged_of(const chunk& c) {
  std::string tagged;
  for (unsigned char b : c.bytes + c.marker)
    tagged += static_cast<char>(c.line == 2 ? b | 0x80 : b & 0x7F);
  return tagged;
}

testing::AssertionResult markers_unique(const std::vector<chunk>& traffic) {
  std::string so_far;
  for (const chunk& c : traffic) {
    std::string tagged = tagged_of(c);
    so_far += tagged;
    std::string marker = tagged.substr(tagged.size() - c.marker.size());
    if (so_far.find(marker) != so_far.size() - marker.size())
      return testing::AssertionFailure() << "marker " << c.marker << " occurs before its place";
  }
  return testing::AssertionSuccess();
}

// twintap with the traffic sent chunk by chunk, each waited for on the screen, so that the
// screen is the same on every run; the whole stream it sent.
testing::AssertionResult twintap_stream(const std::vector<chunk>& traffic, std::string& raw) {
  if (auto r = markers_unique(traffic); !r) return r;
  capture_run run("9600", {}, window_rows, window_columns);
  program& p = run.prog();
  if (auto r = run.start(); !r) return r;
  std::vector<shown_cell> cells;
  for (const chunk& c : traffic) {
    if (auto r = run.line(c.line).write(c.bytes + c.marker); !r) return r;
    std::vector<shown_cell> more = cells_of(tagged_of(c));
    cells.insert(cells.end(), more.begin(), more.end());
    if (auto r =
            p.wait_for([&] { return shows_cells(p, cells, cells.size()); }, default_timeout,
                       "marker " + c.marker + " after " + std::to_string(cells.size()) + " cells");
        !r)
      return r;
    if (auto r = inside_the_screen(p); !r) return r << " after " << cells.size() << " cells";
  }
  if (auto r = exited_with(run.stop(), 0); !r) return r;
  if (auto r = run.terminal_restored(); !r) return r;
  raw = p.raw_output();
  return testing::AssertionSuccess();
}

// The same chunks in plain letters: the same cells, so the same screen.
std::vector<chunk> plain_twin(const std::vector<chunk>& traffic) {
  std::vector<chunk> plain;
  for (const chunk& c : traffic) {
    std::string tagged;
    for (unsigned char b : c.bytes) tagged += static_cast<char>(c.line == 2 ? b | 0x80 : b & 0x7F);
    std::string letters = plain_twin(tagged);
    for (char& l : letters) l = static_cast<char>(l & 0x7F);
    plain.push_back({c.line, letters, c.marker});
  }
  return plain;
}

TEST(TwintapInjection, EveryByteOnBothLinesSendsNothingPlainLettersDoNot) {
  // Every pair of raw values on each line, bit 7 set or clear whatever the line, in chunks
  // that take turns.
  std::string pairs = every_pair();
  constexpr size_t chunk_size = 4096;
  std::vector<chunk> traffic;
  for (size_t at = 0; at < pairs.size(); at += chunk_size)
    for (int line : {1, 2}) traffic.push_back({line, pairs.substr(at, chunk_size), marker_at(at)});

  std::string plain_raw, raw;
  ASSERT_TRUE(twintap_stream(plain_twin(traffic), plain_raw));
  ASSERT_TRUE(twintap_stream(traffic, raw));
  EXPECT_TRUE(nothing_beyond_plain(plain_raw, raw));
}

}  // namespace
}  // namespace e2e
