#include "console/sgr_filter.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iterator>

namespace console::terminal {
namespace {

constexpr char esc = '\x1b';

// A CSI sequence's final byte that only moves the cursor: nothing it does shows a colour.
bool moves_only(char final) {
  switch (final) {
    case 'A':
    case 'B':
    case 'C':
    case 'D':
    case 'G':
    case 'H':
    case 'd':
    case 'f':
    case 'r':  // the scroll region, and the cursor home
      return true;
    default:
      return false;
  }
}

void number(std::string& to, int n) {
  char digits[12];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  to.append(digits, end);
}

void colour(std::string& to, int base, int n) {
  if (n < 0) {
    number(to, base + 9);
  } else if (n < 8) {
    number(to, base + n);
  } else if (n < 16) {
    number(to, base + 60 + n - 8);
  } else {
    number(to, base + 8);
    to += ";5;";
    number(to, n);
  }
}

}  // namespace

// The SGR parameters into want_; false for one this does not know (then the frame goes on
// as it is).
bool sgr_filter::apply(std::string_view params) {
  // The library sends a few at a time; more than this is not its.
  int p[16];
  size_t count = 0;
  for (size_t at = 0;;) {
    size_t end = params.find(';', at);
    std::string_view one = params.substr(at, end == std::string_view::npos ? end : end - at);
    int n = 0;
    if (!one.empty()) {
      auto [ptr, ec] = std::from_chars(one.data(), one.data() + one.size(), n);
      if (ec != std::errc() || ptr != one.data() + one.size()) return false;
    }
    if (count == std::size(p)) return false;
    p[count++] = n;
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  for (size_t k = 0; k < count; ++k) {
    int n = p[k];
    if (n == 0) {
      want_ = rendition{};
    } else if (n >= 1 && n <= 9) {
      want_.attrs |= 1u << n;
    } else if (n == 22) {
      want_.attrs &= ~((1u << 1) | (1u << 2));
    } else if (n >= 23 && n <= 29 && n != 26) {
      want_.attrs &= ~(1u << (n - 20));
    } else if ((n >= 30 && n <= 37) || (n >= 40 && n <= 47)) {
      (n < 40 ? want_.fg : want_.bg) = n % 10;
    } else if ((n >= 90 && n <= 97) || (n >= 100 && n <= 107)) {
      (n < 100 ? want_.fg : want_.bg) = 8 + n % 10;
    } else if (n == 39 || n == 49) {
      (n == 39 ? want_.fg : want_.bg) = -1;
    } else if ((n == 38 || n == 48) && k + 2 < count && p[k + 1] == 5) {
      (n == 38 ? want_.fg : want_.bg) = p[k + 2];
      k += 2;
    } else {
      return false;
    }
  }
  return true;
}

// What the terminal is to have before the next byte that shows something: only what differs,
// or everything after a reset where something is to be turned off or nothing is known.
void sgr_filter::settle(const rendition& want, shown& t, std::string& to) {
  if (t.known && t.has == want) return;
  to += esc;
  to += '[';
  const size_t start = to.size();
  auto add = [&](auto&& f) {
    if (to.size() != start) to += ';';
    f();
  };
  bool reset = !t.known || (t.has.attrs & ~want.attrs) != 0;
  rendition from = reset ? rendition{} : t.has;
  if (reset) to += '0';
  for (int n = 1; n <= 9; ++n)
    if ((want.attrs & ~from.attrs) & (1u << n)) add([&] { number(to, n); });
  if (want.fg != from.fg) add([&] { colour(to, 30, want.fg); });
  if (want.bg != from.bg) add([&] { colour(to, 40, want.bg); });
  to += 'm';
  t.has = want;
  t.known = true;
}

void sgr_filter::set_steps(const steps& s, bool utf8) {
  steps_ = s;
  utf8_ = utf8;
  reorders_ = (s.forward || s.forward_n) && (s.backspace || s.back || s.back_n);
}

// n columns forward, or back where n is negative, in the fewest bytes the terminal has.
void sgr_filter::step(std::string& to, int n) const {
  if (n == 0) return;
  const bool forward = n > 0;
  const size_t k = static_cast<size_t>(forward ? n : -n);
  const size_t counted = 3 + (k < 10 ? 1 : k < 100 ? 2 : 3);
  enum { none, counted_form, one_by_one, backspaces } best = none;
  size_t cost = SIZE_MAX;
  auto consider = [&](bool has, size_t c, decltype(best) way) {
    if (has && c < cost) {
      cost = c;
      best = way;
    }
  };
  consider(forward ? steps_.forward_n : steps_.back_n, counted, counted_form);
  consider(forward ? steps_.forward : steps_.back, 3 * k, one_by_one);
  consider(!forward && steps_.backspace, k, backspaces);
  const char final = forward ? 'C' : 'D';
  switch (best) {
    case counted_form:
      to += esc;
      to += '[';
      number(to, static_cast<int>(k));
      to += final;
      break;
    case one_by_one:
      for (size_t i = 0; i < k; ++i) (to += "\x1b[") += final;
      break;
    case backspaces:
      to.append(k, '\b');
      break;
    case none:
      break;
  }
}

// How many bytes settle sends to bring the terminal from t to want. A run whose cells take
// turns between two renditions needs the same two changes again and again: they are kept.
size_t sgr_filter::settle_size(const rendition& want, const shown& t) {
  if (t.known && t.has == want) return 0;
  for (const change& c : changes_)
    if (c.size && c.to == want && c.from.known == t.known && c.from.has == t.has) return c.size;
  probe_.clear();
  shown from = t;
  settle(want, from, probe_);
  change& kept = changes_[next_change_++ % std::size(changes_)];
  kept = {t, want, probe_.size()};
  return kept.size;
}

// The row run out: its cells left to right, each with the rendition it needs, or where that
// is longer, the cells of every other rendition first, stepping over the last cell's, then
// back and the last cell's rendition, stepping over the others. The last cell goes last
// either way, so the run leaves the cursor (and a wrap at the row's end) as it came.
void sgr_filter::flush(std::string& to) {
  const int n = run_size_;
  run_size_ = 0;
  if (n == 0) return;
  const rendition last = run_[n - 1].r;
  int first = -1;
  bool others = false;
  for (int i = 0; i < n; ++i) {
    if (!(run_[i].r == last))
      others = true;
    else if (first < 0)
      first = i;
  }
  if (others && n > 2) {
    size_t in_order = 0;
    shown t = term_;
    for (int i = 0; i < n; ++i) {
      in_order += settle_size(run_[i].r, t) + run_[i].size;
      t = {run_[i].r, true};
    }
    std::string& by = scratch_;
    by.clear();
    shown by_rendition = term_;
    int at = 0;
    auto put = [&](int i) {
      step(by, i - at);
      settle(run_[i].r, by_rendition, by);
      by.append(run_[i].bytes, run_[i].size);
      at = i + 1;
    };
    for (int i = 0; i < n; ++i)
      if (!(run_[i].r == last)) put(i);
    for (int i = first; i < n; ++i)
      if (run_[i].r == last) put(i);
    if (by.size() < in_order) {
      to += by;
      term_ = by_rendition;
      return;
    }
  }
  for (int i = 0; i < n; ++i) {
    settle(run_[i].r, term_, to);
    to.append(run_[i].bytes, run_[i].size);
  }
}

// Where a CSI sequence other than SGR leaves the cursor, and the scroll region it sets.
void sgr_filter::moved(char final, std::string_view params) {
  int p[2] = {0, 0};
  size_t count = 0;
  for (char ch : params) {
    if (ch >= '0' && ch <= '9' && p[count] < 10000) {
      p[count] = p[count] * 10 + (ch - '0');
    } else if (ch == ';' && count == 0) {
      count = 1;
    } else {
      column_ = row_ = -1;
      return;
    }
  }
  if (final == 'r') {
    // The region's rows, and the cursor home; a region the terminal refuses changes nothing.
    int top = std::max(p[0], 1) - 1;
    int bottom = count == 1 && p[1] > 0 ? p[1] - 1 : -1;
    if (bottom >= 0 && bottom <= top) return;
    top_ = top;
    bottom_ = bottom;
    row_ = column_ = width_ > 0 ? 0 : -1;
    return;
  }
  if (width_ <= 0) return;
  const int n = std::max(p[0], 1);
  switch (final) {
    case 'H':
    case 'f':
      row_ = n - 1;
      column_ = std::min(std::max(p[1], 1), width_) - 1;
      break;
    case 'G':
    case '`':
      column_ = std::min(n, width_) - 1;
      break;
    case 'C':
      if (column_ >= 0) column_ = std::min(column_ + n, width_ - 1);
      break;
    case 'D':
      if (column_ >= 0) column_ = std::max(column_ - n, 0);
      break;
    case 'b':
      // The character before, again: up to the row's last column, where it may wrap.
      if (column_ >= 0) column_ = column_ + n < width_ ? column_ + n : -1;
      if (column_ < 0) row_ = -1;
      break;
    case 'A':
      if (row_ >= 0) row_ = std::max(row_ - n, row_ >= top_ ? top_ : 0);
      break;
    case 'B':
    case 'e':
      row_ = row_ >= 0 && row_ <= bottom_ ? std::min(row_ + n, bottom_) : -1;
      break;
    case 'd':
      row_ = n - 1;
      break;
    case 'L':
    case 'M':
      // Some terminals take the cursor to the row's start.
      if (column_ != 0) column_ = -1;
      break;
    case 'J':
    case 'K':
    case 'X':
    case 'S':
    case 'T':
    case '@':
    case 'P':
    case 'h':  // a mode (a private one, which may move the cursor, is not read above)
    case 'l':
      break;
    default:
      column_ = row_ = -1;
  }
}

void sgr_filter::keep_within(int rows, int columns, int terminal_rows, int terminal_columns,
                             bool erases_characters) {
  erases_characters_ = erases_characters;
  terminal_columns_ = terminal_columns;
  rows_ = rows;
  columns_ = columns;
  wider_ = columns > 0 && terminal_columns > columns;
  taller_ = rows > 0 && terminal_rows > rows;
}

// The terminal's own colours and no attribute, as what is outside the screen has them.
void sgr_filter::reset(std::string& to) {
  if (term_.known && term_.has == rendition{}) return;
  to += "\x1b[m";
  term_ = {rendition{}, true};
}

// n cells from the cursor's column on blank in the rendition set: erased, or written over
// where the terminal has no erase-character. The column the cursor is left in.
int sgr_filter::blank(std::string& to, int column, int n) const {
  if (!erases_characters_) {
    to.append(static_cast<size_t>(n), ' ');
    return column + n;
  }
  to += esc;
  to += '[';
  if (n != 1) number(to, n);
  to += 'X';
  return column;
}

void sgr_filter::go_to(std::string& to, int row, int column) const {
  to += esc;
  to += '[';
  number(to, row + 1);
  if (column > 0) {
    to += ';';
    number(to, column + 1);
  }
  to += 'H';
}

// An insert moves the rest of the cursor's row right, on a wider terminal past the screen:
// the cells it pushes out are counted, to be put back.
void sgr_filter::push(std::string_view params) {
  if (!wider_) return;
  int n = 0;
  for (char ch : params) n = ch >= '0' && ch <= '9' && n < 10000 ? n * 10 + (ch - '0') : -1;
  if (row_ < 0 || column_ < 0 || n < 0 || (pushed_ && row_ != pushed_row_)) {
    pushed_row_ = -1;
    return;
  }
  pushed_row_ = row_;
  pushed_ = std::min(pushed_ + std::min(std::max(n, 1), columns_ - column_), columns_);
}

// The cells an insert pushed past the screen, blank in the terminal's own colours again.
void sgr_filter::put_back(std::string& to) {
  const int n = std::min(pushed_, terminal_columns_ - columns_);
  pushed_ = 0;
  if (n <= 0 || pushed_row_ < 0 || row_ < 0 || column_ < 0) return;
  go_to(to, pushed_row_, columns_);
  reset(to);
  blank(to, columns_, n);
  go_to(to, row_, column_);
}

// A line feed or index here scrolls where it is on the region's bottom row, and may where
// that or the row is not known.
bool sgr_filter::may_scroll(char c) const {
  if (c == 'M') return row_ < 0 || row_ == top_;
  return row_ < 0 || bottom_ < 0 || row_ == bottom_;
}

void sgr_filter::line_down(char c) {
  if (c == 'M') {
    row_ = row_ > 0 && row_ != top_ ? row_ - 1 : row_ == top_ ? row_ : -1;
    return;
  }
  if (row_ >= 0 && bottom_ >= 0 && row_ != bottom_) ++row_;
  if (bottom_ < 0) row_ = -1;
}

// Where the terminal is larger: an erase in a colour, or a scroll, sent so that it reaches no
// cell outside the screen in a colour; false where it goes as it came. A scroll needs only
// the terminal's own colours: the painter draws no cell in them, so the library writes the
// rows it opens anyway.
bool sgr_filter::kept_within(char final, std::string_view params, std::string_view sequence,
                             std::string& to) {
  if (!wider_ && !taller_) return false;
  if (final == 'S' || final == 'T' || final == 'L' || final == 'M') {
    if (!wider_) return false;
    reset(to);
    to += sequence;
    return true;
  }
  if ((final != 'K' && final != 'J') || want_ == rendition{}) return false;
  if (final == 'K' && !wider_) return false;
  int n = 0;
  for (char ch : params) n = ch >= '0' && ch <= '9' && n < 10 ? n * 10 + (ch - '0') : 99;
  if (n == 1 && final == 'K') return false;
  if (n == 3 && final == 'J') return false;  // the lines scrolled off, not the screen
  const bool known = column_ >= 0 && column_ < columns_ && row_ >= 0 && row_ < rows_;
  if (!known || n > 2) {
    // Nowhere to keep it to: the cells it erases show the terminal's own colours.
    reset(to);
    to += sequence;
    return true;
  }
  if (final == 'K') {
    settle(to);
    if (n == 2) to += "\x1b[1K";
    if (blank(to, column_, columns_ - column_) != column_) go_to(to, row_, column_);
    return true;
  }
  reset(to);
  to += sequence;
  settle(to);
  const int first = n == 0 ? row_ + 1 : 0;
  const int last = n == 1 ? row_ : rows_;
  int row = row_, column = column_;
  if (n == 0) column = blank(to, column_, columns_ - column_);
  for (int r = first; r < last; ++r) {
    if (r != row || column != 0) go_to(to, r, 0);
    row = r;
    column = blank(to, 0, columns_);
  }
  if (row != row_ || column != column_) go_to(to, row_, column_);
  if (n == 1) to += "\x1b[1K";
  return true;
}

void sgr_filter::tidy(std::string& out, size_t from, int column, int width, int row) {
  if (off_) return;
  width_ = tracks() ? width : 0;
  column_ = width_ > 0 && column < width_ ? column : -1;
  row_ = width_ > 0 ? row : -1;
  run_size_ = 0;
  std::string& in = frame_;
  in.assign(out, from);
  out.resize(from);
  size_t k = 0;
  while (k < in.size()) {
    char c = in[k];
    if (c == esc && k + 1 < in.size() && in[k + 1] == '[') {
      size_t end = k + 2;
      while (end < in.size() && (static_cast<unsigned char>(in[end]) < 0x40 ||
                                 static_cast<unsigned char>(in[end]) > 0x7E))
        ++end;
      if (end == in.size()) break;
      char final = in[end];
      std::string_view params(in.data() + k + 2, end - k - 2);
      if (final == 'm') {
        if (!apply(params)) break;
      } else {
        flush(out);
        std::string_view sequence(in.data() + k, end + 1 - k);
        if (!kept_within(final, params, sequence, out)) {
          if (!moves_only(final)) settle(out);
          out += sequence;
        }
        if (final == '@') push(params);
        moved(final, params);
        // In insert mode a character shifts the cells after it: the run goes in order.
        if ((final == 'h' || final == 'l') && params == "4") inserting_ = final == 'h';
        if (pushed_ && !inserting_) put_back(out);
      }
      k = end + 1;
      continue;
    }
    if (c == esc && k + 2 < in.size() && in[k + 1] >= '(' && in[k + 1] <= '+') {
      // A character set is no rendition: it goes at once, unless the terminal has it.
      bool g0 = in[k + 1] == '(';
      if (!g0 || charset_ != in[k + 2]) {
        flush(out);
        out.append(in, k, 3);
      }
      if (g0) charset_ = in[k + 2];
      k += 3;
      continue;
    }
    if (c == esc && k + 1 < in.size() && in[k + 1] == ']') {
      // An operating system command (the palette put back as a screen is taken again) shows
      // nothing and moves nothing: it goes as it came, to its BEL or string terminator.
      size_t end = in.find_first_of("\a\x1b", k + 2);
      if (end == std::string::npos ||
          (in[end] == esc && (end + 1 == in.size() || in[end + 1] != '\\')))
        break;
      end += in[end] == esc ? 2 : 1;
      flush(out);
      out.append(in, k, end - k);
      k = end;
      continue;
    }
    if (c == esc && k + 1 < in.size() && in[k + 1] >= '0' && in[k + 1] <= '~' && in[k + 1] != ']' &&
        in[k + 1] != 'P' && in[k + 1] != '_' && in[k + 1] != '^') {
      flush(out);
      // Index, next line and reverse index move a row, or scroll at the region's edge.
      const char f = in[k + 1];
      const bool row_move = f == 'D' || f == 'E' || f == 'M';
      if (row_move && wider_ && may_scroll(f))
        reset(out);
      else
        settle(out);
      out.append(in, k, 2);
      // A cursor restored brings back the rendition saved with it.
      if (f == '8') term_.known = false;
      if (f == 'c') {
        top_ = 0;
        bottom_ = -1;
      }
      if (row_move)
        line_down(f);
      else
        row_ = -1;
      if (f == 'E')
        column_ = width_ > 0 ? 0 : -1;
      else if (!row_move)
        column_ = -1;
      k += 2;
      continue;
    }
    if (c == esc) break;
    const auto u = static_cast<unsigned char>(c);
    size_t size = 1;
    if (utf8_ && u >= 0xC0)
      while (k + size < in.size() && size < 4 &&
             (static_cast<unsigned char>(in[k + size]) & 0xC0) == 0x80)
        ++size;
    const bool character = u >= 0x20 && u != 0x7F && !(utf8_ && u >= 0x80 && u < 0xC0);
    if (character && reorders_ && column_ >= 0 && !inserting_) {
      // Held with the rendition it is to have; the row's last column ends the run.
      cell& held = run_[run_size_++];
      held.r = want_;
      in.copy(held.bytes, size, k);
      held.size = static_cast<unsigned char>(size);
      if (++column_ == width_ || run_size_ == static_cast<int>(std::size(run_))) {
        flush(out);
        if (column_ == width_) column_ = -1;
      }
      k += size;
      continue;
    }
    flush(out);
    const bool line_feed = c == '\n' || c == '\v' || c == '\f';
    const bool scrolls = line_feed && wider_ && may_scroll('D');
    if (c == '\r') {
      column_ = width_ > 0 ? 0 : -1;
    } else if (c == '\b') {
      if (column_ > 0) --column_;
    } else if (line_feed) {
      // The output may take a line feed for a new line: only a column of 0 stays known.
      line_down('D');
      if (column_ != 0) column_ = -1;
    } else if (!character) {
      column_ = -1;
    } else if (inserting_ && column_ >= 0) {
      push({});
      if (++column_ == width_) column_ = -1;
    } else if (column_ >= 0) {
      if (++column_ == width_) column_ = -1;
    } else {
      // Wherever it was, it may have wrapped.
      row_ = -1;
    }
    // Shifts between the character sets leave the one in use unknown.
    if (c == '\x0e' || c == '\x0f') charset_ = 0;
    // Carriage return and backspace only move; anything else may show the rendition (a line
    // feed at the bottom opens a row in the background colour).
    if (scrolls)
      reset(out);
    else if (c != '\r' && c != '\b')
      settle(out);
    out.append(in, k, size);
    k += size;
  }
  flush(out);
  if (k < in.size()) {
    // A sequence this does not read: the rest goes as it came, and so does every later
    // frame, the library's own rendition being right for them.
    settle(out);
    out.append(in, k, std::string::npos);
    off_ = true;
  }
}

}  // namespace console::terminal
