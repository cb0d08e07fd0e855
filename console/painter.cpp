#include "console/painter.h"

#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <string_view>

#include "console/glyphs.h"
#include "console/utf8.h"

#define NCURSES_NOMACROS 1
#include <curses.h>
#include <term.h>

namespace console::terminal {
namespace {

// The PC's colour order is not ANSI's: PC 1 is blue, ANSI 1 red. The older setf/setb take
// the PC's order.
constexpr int ansi_of_pc[8] = {0, 4, 2, 6, 1, 5, 3, 7};

std::string raw(const char* name) {
  const char* value = tigetstr(name);
  if (value == nullptr || value == reinterpret_cast<const char*>(-1)) return {};
  return value;
}

std::string cap(const char* name) {
  return without_padding(raw(name));
}

template <typename... Args>
std::string with(const std::string& format, Args... args) {
  if (format.empty()) return {};
  const char* out = tiparm(format.c_str(), args...);
  return out ? without_padding(out) : std::string();
}

}  // namespace

// The padding ($<5>) is for a terminal library to time, not to send.
std::string without_padding(std::string_view cap) {
  std::string out;
  for (size_t i = 0; i < cap.size(); ++i) {
    if (cap.substr(i, 2) == "$<") {
      if (size_t end = cap.find('>', i); end != std::string_view::npos) {
        i = end;
        continue;
      }
    }
    out += cap[i];
  }
  return out;
}

std::optional<screen_caps> screen_caps::load(const char* term) {
  TERMINAL* previous = cur_term;
  int err = 0;
  if (setupterm(term, STDERR_FILENO, &err) != OK) return std::nullopt;
  std::optional<screen_caps> loaded;
  if (std::string cup = raw("cup"); !cup.empty()) {
    screen_caps& c = loaded.emplace();
    for (int r = 0; r < screen_rows; ++r)
      for (int col = 0; col < screen_columns; ++col) c.cup[r][col] = with(cup, r, col);
    std::string setaf = raw("setaf"), setab = raw("setab");
    std::string setf = raw("setf"), setb = raw("setb");
    bool ansi = !setaf.empty() && !setab.empty();
    bool old = !setf.empty() && !setb.empty();
    int colours = tigetnum("colors");
    c.colour = colours >= 8 && (ansi || old);
    c.colours16 = c.colour && colours >= 16;
    if (c.colour) {
      for (int i = 0; i < 16; ++i) {
        int bright = i >= 8 && c.colours16 ? 8 : 0;
        c.fg[i] = ansi ? with(setaf, ansi_of_pc[i & 7] + bright) : with(setf, (i & 7) + bright);
      }
      for (int i = 0; i < 8; ++i) c.bg[i] = ansi ? with(setab, ansi_of_pc[i]) : with(setb, i);
    }
    c.auto_margins = tigetflag("am") > 0;
    c.erases_in_colour = tigetflag("bce") > 0;
    c.waits_to_wrap = tigetflag("xenl") > 0;

    c.sgr0 = cap("sgr0");
    c.bold = cap("bold");
    c.reverse = cap("rev");
    if (c.reverse.empty()) {
      c.reverse = cap("smso");
      c.reverse_off = cap("rmso");
    }
    c.cuf1 = cap("cuf1");
    c.cub1 = cap("cub1");
    std::string cuf = raw("cuf"), cub = raw("cub");
    for (int n = 1; n <= screen_columns; ++n) {
      c.cuf[n] = with(cuf, n);
      c.cub[n] = with(cub, n);
    }
    if (std::string ech = raw("ech"); !ech.empty() && c.erases_in_colour)
      for (int n = 1; n <= screen_columns; ++n) c.ech[n] = with(ech, n);
    c.csr = raw("csr");
    c.ind = cap("ind");
    c.smcup = cap("smcup");
    c.rmcup = cap("rmcup");
    c.cnorm = cap("cnorm");
    c.clear = cap("clear");
    c.rmkx = cap("rmkx");
    c.sc = cap("sc");
    c.rc = cap("rc");
    c.smam = cap("smam");
    c.rmam = cap("rmam");
    c.ich1 = cap("ich1");
    if (c.ich1.empty()) c.ich1 = with(raw("ich"), 1);
  }
  // setupterm reuses the current terminal when it already describes this one.
  if (TERMINAL* mine = cur_term; mine != previous) {
    set_curterm(previous);
    del_curterm(mine);
  }
  return loaded;
}

std::string screen_caps::region(int top, int bottom) const {
  return with(csr, top, bottom);
}

painter::painter(const screen_caps& caps, bool utf8) : caps_(caps) {
  for (int ch = 0; ch < 256; ++ch)
    append_utf8(glyph_[ch], pc_glyph(static_cast<uint8_t>(ch), utf8));
  for (int a = 0; a < 256; ++a) {
    int fg = a & 0x0F;
    int bg = a >> 4 & 0x07;
    rendition& r = wanted_[a];
    if (caps.colour) {
      r.fg = static_cast<int8_t>(caps.colours16 ? fg : fg & 7);
      r.bg = static_cast<int8_t>(bg);
      r.bold = fg >= 8 && !caps.colours16;
    } else {
      // As a monochrome adapter shows the colours: a background from red up (line 2's) in
      // reverse video, the darker ones (line 1's blue) normal.
      r.reverse = (bg & 4) != 0;
      r.bold = fg >= 8;
    }
  }
}

void painter::invalidate() {
  valid_ = false;
  pen_ = pen{};
}

void painter::set_terminal_size(int high, int wide) {
  terminal_rows_ = high;
  terminal_columns_ = wide;
}

void painter::take(std::string& out) {
  out += caps_.smcup;
  out += caps_.cnorm;
  clear(out);
}

void painter::clear(std::string& out) {
  // An erase fills with the colour last set (bce): the terminal's own first.
  out += caps_.sgr0;
  // A terminal may reset its scroll region as it resizes; scrolls are the screen's rows.
  region_set_ = !caps_.csr.empty();
  if (region_set_) out += caps_.region(0, std::min(screen_rows, terminal_rows_) - 1);
  out += caps_.clear;
  invalidate();
  pen_.known = true;
}

void painter::give_back(std::string& out, bool clear_it) {
  int high = std::clamp(terminal_rows_, 1, screen_rows);
  out += caps_.sgr0;
  out += caps_.cup[high - 1][0];
  out += caps_.rmcup;
  out += caps_.sgr0;
  out += caps_.rmkx;
  out += caps_.cnorm;
  if (clear_it) out += caps_.clear;
  // A taller terminal gets all its rows back for the shell, the cursor kept where it is.
  if (!caps_.csr.empty() && terminal_rows_ > high) {
    out += caps_.sc;
    out += caps_.region(0, terminal_rows_ - 1);
    out += caps_.rc;
  }
  invalidate();
}

// The shortest of the cursor address and the steps along the row.
void painter::move(pen& p, std::string& out, int row, int column) const {
  const std::string& address = caps_.cup[row][column];
  if (p.row != row || p.column < 0) {
    out += address;
  } else if (int n = column - p.column; n != 0) {
    const std::string& one = n > 0 ? caps_.cuf1 : caps_.cub1;
    const std::string& many = n > 0 ? caps_.cuf[n] : caps_.cub[-n];
    size_t steps = std::abs(n);
    size_t by_one = one.empty() ? SIZE_MAX : one.size() * steps;
    size_t by_many = many.empty() ? SIZE_MAX : many.size();
    if (address.size() <= std::min(by_one, by_many)) {
      out += address;
    } else if (by_many < by_one) {
      out += many;
    } else {
      for (size_t i = 0; i < steps; ++i) out += one;
    }
  }
  p.row = row;
  p.column = column;
}

void painter::set(pen& p, std::string& out, uint8_t attribute) const {
  const rendition& want = wanted_[attribute];
  if (p.known && p.has == want) return;
  // Bold and reverse video end only with the reset, which takes the colours too.
  if (!p.known || (p.has.bold && !want.bold) || (p.has.reverse && !want.reverse)) {
    if (!caps_.sgr0.empty()) {
      out += caps_.sgr0;
      p.has = rendition{};
    } else {
      // Without a reset only standout has an end; where the pen is not known, the terminal's
      // own rendition is taken.
      if (p.known && p.has.reverse && !want.reverse) out += caps_.reverse_off;
      p.has.reverse = p.has.reverse && p.known && want.reverse;
      p.has.bold = p.has.bold && p.known;
      if (!p.known) p.has = rendition{};
    }
    p.known = true;
  }
  if (want.bold && !p.has.bold) out += caps_.bold;
  if (want.reverse && !p.has.reverse) out += caps_.reverse;
  if (want.fg != p.has.fg) out += caps_.fg[want.fg];
  if (want.bg != p.has.bg) out += caps_.bg[want.bg];
  p.has = want;
}

void painter::put(pen& p, std::string& out, int row, int column, const uint16_t* now) const {
  uint16_t cell = now[column];
  bool corner = row == terminal_rows_ - 1 && column == terminal_columns_ - 1;
  if (corner && caps_.auto_margins && !caps_.waits_to_wrap) {
    // The last cell of a terminal that wraps at once would scroll it: written with the
    // margins off, or one cell to the left and pushed into place by an insert.
    if (!caps_.rmam.empty() && !caps_.smam.empty()) {
      move(p, out, row, column);
      set(p, out, static_cast<uint8_t>(cell >> 8));
      out += caps_.rmam;
      out += glyph_[cell & 0xFF];
      out += caps_.smam;
      p.column = -1;
    } else if (!caps_.ich1.empty() && column > 0) {
      move(p, out, row, column - 1);
      set(p, out, static_cast<uint8_t>(cell >> 8));
      out += glyph_[cell & 0xFF];
      p.column = column;
      move(p, out, row, column - 1);
      out += caps_.ich1;
      set(p, out, static_cast<uint8_t>(now[column - 1] >> 8));
      out += glyph_[now[column - 1] & 0xFF];
      p.column = column;
    }
    return;
  }
  move(p, out, row, column);
  set(p, out, static_cast<uint8_t>(cell >> 8));
  out += glyph_[cell & 0xFF];
  // In the last column the cursor waits to wrap, or has wrapped: not known.
  p.column = column + 1 < terminal_columns_ ? column + 1 : -1;
}

// Cells the cursor passes on its row up to column are written again where they are final
// (final says which) and show in the pen's rendition, where that is shorter than the step.
template <typename Final>
void painter::step_over(pen& p, std::string& out, int row, int column, const uint16_t* now,
                        Final final) const {
  if (!p.known || p.row != row || p.column < 0 || p.column >= column) return;
  std::string step;
  pen probe = p;
  move(probe, step, row, column);
  size_t bytes = 0;
  for (int c = p.column; c < column; ++c) {
    if (!final(c) || wanted_[now[c] >> 8] != p.has) return;
    bytes += glyph_[now[c] & 0xFF].size();
    if (bytes >= step.size()) return;
  }
  for (int c = p.column; c < column; ++c) out += glyph_[now[c] & 0xFF];
  p.column = column;
}

// A run of blanks of one colour erased in place, where the terminal erases in the colour set
// and that is shorter than writing them; erase-character stays inside the screen. The end of
// the run erased, else column.
int painter::erased(pen& p, std::string& out, int row, int column, const uint16_t* now,
                    const bool* pending, int wide) const {
  if (!caps_.colour || (now[column] & 0xFF) != ' ') return column;
  int end = column;
  while (end < wide && pending[end] && now[end] == now[column]) ++end;
  const std::string& erase = caps_.ech[end - column];
  if (erase.empty() || erase.size() >= static_cast<size_t>(end - column)) return column;
  move(p, out, row, column);
  set(p, out, static_cast<uint8_t>(now[column] >> 8));
  out += erase;
  return end;
}

void painter::row_in_order(pen& p, std::string& out, int row, const uint16_t* now,
                           const bool* write, int wide) const {
  for (int c = 0; c < wide; ++c) {
    if (!write[c]) continue;
    if (int end = erased(p, out, row, c, now, write, wide); end > c) {
      c = end - 1;
      continue;
    }
    // Every cell before this one is final.
    step_over(p, out, row, c, now, [](int) { return true; });
    put(p, out, row, c, now);
  }
}

// One rendition's cells after the other's, stepping over each other: where the lines take
// turns cell by cell, shorter than a colour change at every cell. The last cell's rendition
// goes last, so that the cursor ends past the row's run.
void painter::row_by_rendition(pen& p, std::string& out, int row, const uint16_t* now,
                               const bool* write, int wide) const {
  int last = -1;
  uint8_t order[screen_columns];
  int kinds = 0;
  for (int c = 0; c < wide; ++c) {
    if (!write[c]) continue;
    last = c;
    auto a = static_cast<uint8_t>(now[c] >> 8);
    if (std::find(order, order + kinds, a) == order + kinds) order[kinds++] = a;
  }
  if (last < 0) return;
  auto a_last = static_cast<uint8_t>(now[last] >> 8);
  std::stable_partition(order, order + kinds, [&](uint8_t a) { return a != a_last; });
  bool done[screen_columns];
  for (int c = 0; c < wide; ++c) done[c] = !write[c];
  for (int k = 0; k < kinds; ++k) {
    for (int c = 0; c < wide; ++c) {
      if (done[c] || now[c] >> 8 != order[k]) continue;
      bool pending[screen_columns] = {};
      for (int g = c; g < wide && !done[g] && now[g] == now[c]; ++g) pending[g] = true;
      if (int end = erased(p, out, row, c, now, pending, wide); end > c) {
        std::fill(done + c, done + end, true);
        c = end - 1;
        continue;
      }
      step_over(p, out, row, c, now, [&](int g) { return done[g]; });
      put(p, out, row, c, now);
      done[c] = true;
    }
  }
}

// A terminal smaller than the screen shows the part around the cursor. Downwards the view
// moves as far as the cursor would leave it at the bottom, as a terminal scrolls. Sideways it
// stays still while the cursor is inside it and moves by half its width when the cursor
// leaves it, so the text does not slide under the reader with every character; after a wrap
// it is back at the left. A larger terminal shows the screen at its top left. True when the
// view moved.
bool painter::follow_cursor(const screen_image& image, int high, int wide) {
  int top = std::clamp(image.row - high + 1, 0, screen_rows - high);
  int step = std::max(1, wide / 2);
  int left = std::clamp(left_, 0, screen_columns - wide);
  if (image.column >= left + wide)
    left = std::min(image.column - wide + step, screen_columns - wide);
  else if (image.column < left)
    left = std::max(image.column - (wide - step), 0);
  bool moved = top != top_ || left != left_;
  top_ = top;
  left_ = left;
  return moved;
}

// A busy screen scrolls: most of what it shows is what it showed, some rows higher. The
// terminal scrolls those rows itself, in its own colours so that what opens is blank in
// them, and only the rows that came in are written.
void painter::follow_scroll(const screen_image& image, std::string& out) {
  if (caps_.ind.empty() || !(region_set_ || terminal_rows_ == screen_rows)) return;
  auto same_row = [&](int now, int was) {
    return std::equal(image.cells[now], image.cells[now] + screen_columns, shown_.cells[was]);
  };
  if (same_row(0, 0)) return;
  for (int k = 1; k < screen_rows - 1; ++k) {
    bool moved = true;
    for (int r = 0; r + k < screen_rows - 1 && moved; ++r) moved = same_row(r, r + k);
    if (!moved) continue;
    // The rows opened are blank in one colour: where the terminal fills them with the
    // background set and has no columns beside the screen, a scroll in that colour draws
    // them. Else in the terminal's own colours, so that nothing outside the screen changes.
    const uint16_t fill = image.cells[screen_rows - 1][screen_columns - 1];
    const bool filled = caps_.erases_in_colour && caps_.colour &&
                        terminal_columns_ == screen_columns && (fill & 0xFF) == ' ';
    if (filled) {
      set(pen_, out, static_cast<uint8_t>(fill >> 8));
    } else if (!pen_.known || pen_.has != rendition{}) {
      out += caps_.sgr0;
      pen_.has = rendition{};
      pen_.known = true;
    }
    move(pen_, out, screen_rows - 1, 0);
    for (int i = 0; i < k; ++i) out += caps_.ind;
    pen_.column = -1;
    std::copy(&shown_.cells[k][0], &shown_.cells[0][0] + screen_rows * screen_columns,
              &shown_.cells[0][0]);
    for (int r = 0; r < screen_rows; ++r) {
      stale_[r] = !filled && r >= screen_rows - k;
      if (filled && r >= screen_rows - k)
        std::fill(shown_.cells[r], shown_.cells[r] + screen_columns, fill);
    }
    return;
  }
}

void painter::paint(const screen_image& image, std::string& out) {
  int high = std::min(screen_rows, terminal_rows_);
  int wide = std::min(screen_columns, terminal_columns_);
  if (high <= 0 || wide <= 0) return;
  if (follow_cursor(image, high, wide)) valid_ = false;
  std::fill(std::begin(stale_), std::end(stale_), false);
  if (valid_ && high == screen_rows && wide == screen_columns) follow_scroll(image, out);
  bool write[screen_columns];
  for (int r = 0; r < high; ++r) {
    const uint16_t* now = &image.cells[top_ + r][left_];
    const uint16_t* was = &shown_.cells[top_ + r][left_];
    const bool whole = !valid_ || stale_[r];
    // Most rows of a frame are as the last one left them.
    if (!whole && std::equal(now, now + wide, was)) continue;
    for (int c = 0; c < wide; ++c) write[c] = whole || now[c] != was[c];
    in_order_.clear();
    by_rendition_.clear();
    pen ordered = pen_, sorted = pen_;
    row_in_order(ordered, in_order_, r, now, write, wide);
    row_by_rendition(sorted, by_rendition_, r, now, write, wide);
    if (by_rendition_.size() < in_order_.size()) {
      out += by_rendition_;
      pen_ = sorted;
    } else {
      out += in_order_;
      pen_ = ordered;
    }
  }
  shown_ = image;
  valid_ = true;
  move(pen_, out, image.row - top_, image.column - left_);
}

}  // namespace console::terminal
