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

// Where a CSI sequence other than SGR leaves the cursor's column.
void sgr_filter::moved(char final, std::string_view params) {
  int p[2] = {0, 0};
  size_t count = 0;
  for (char ch : params) {
    if (ch >= '0' && ch <= '9' && p[count] < 10000) {
      p[count] = p[count] * 10 + (ch - '0');
    } else if (ch == ';' && count == 0) {
      count = 1;
    } else {
      column_ = -1;
      return;
    }
  }
  if (width_ <= 0) return;
  const int n = std::max(p[0], 1);
  switch (final) {
    case 'H':
    case 'f':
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
      break;
    case 'A':
    case 'B':
    case 'd':
    case 'e':
    case 'J':
    case 'K':
    case 'X':
    case 'S':
    case 'T':
      break;
    default:
      column_ = -1;
  }
}

void sgr_filter::tidy(std::string& out, size_t from, int column, int width) {
  if (off_) return;
  width_ = reorders_ ? width : 0;
  column_ = width_ > 0 && column < width_ ? column : -1;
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
        if (!moves_only(final)) settle(out);
        out.append(in, k, end + 1 - k);
        moved(final, params);
        // In insert mode a character shifts the cells after it: the run goes in order.
        if ((final == 'h' || final == 'l') && params == "4") inserting_ = final == 'h';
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
    if (c == esc && k + 1 < in.size() && in[k + 1] >= '0' && in[k + 1] <= '~' && in[k + 1] != ']' &&
        in[k + 1] != 'P' && in[k + 1] != '_' && in[k + 1] != '^') {
      flush(out);
      settle(out);
      out.append(in, k, 2);
      // A cursor restored brings back the rendition saved with it.
      if (in[k + 1] == '8') term_.known = false;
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
    if (character && column_ >= 0 && !inserting_) {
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
    if (c == '\r') {
      column_ = width_ > 0 ? 0 : -1;
    } else if (c == '\b') {
      if (column_ > 0) --column_;
    } else if (!character) {
      column_ = -1;
    }
    // Shifts between the character sets leave the one in use unknown.
    if (c == '\x0e' || c == '\x0f') charset_ = 0;
    // Carriage return and backspace only move; anything else may show the rendition (a line
    // feed at the bottom opens a row in the background colour).
    if (c != '\r' && c != '\b') settle(out);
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
