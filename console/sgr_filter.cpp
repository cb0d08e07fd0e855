#include "console/sgr_filter.h"

#include <charconv>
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

void colour(std::string& to, int base, int n) {
  if (n < 0) {
    to += std::to_string(base + 9);
  } else if (n < 8) {
    to += std::to_string(base + n);
  } else if (n < 16) {
    to += std::to_string(base + 60 + n - 8);
  } else {
    to += std::to_string(base + 8) + ";5;" + std::to_string(n);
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
void sgr_filter::settle(std::string& to) {
  if (known_ && has_ == want_) return;
  std::string p;
  auto add = [&](auto&& f) {
    if (!p.empty()) p += ';';
    f();
  };
  bool reset = !known_ || (has_.attrs & ~want_.attrs) != 0;
  rendition from = reset ? rendition{} : has_;
  if (reset) p = "0";
  for (int n = 1; n <= 9; ++n)
    if ((want_.attrs & ~from.attrs) & (1u << n)) add([&] { p += std::to_string(n); });
  if (want_.fg != from.fg) add([&] { colour(p, 30, want_.fg); });
  if (want_.bg != from.bg) add([&] { colour(p, 40, want_.bg); });
  to += esc;
  to += '[';
  to += p;
  to += 'm';
  has_ = want_;
  known_ = true;
}

void sgr_filter::tidy(std::string& out, size_t from) {
  if (off_) return;
  std::string in = out.substr(from);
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
      if (final == 'm') {
        if (!apply(std::string_view(in.data() + k + 2, end - k - 2))) break;
      } else {
        if (!moves_only(final)) settle(out);
        out.append(in, k, end + 1 - k);
      }
      k = end + 1;
      continue;
    }
    if (c == esc && k + 2 < in.size() && in[k + 1] >= '(' && in[k + 1] <= '+') {
      // A character set is no rendition: it goes at once, unless the terminal has it.
      bool g0 = in[k + 1] == '(';
      if (!g0 || charset_ != in[k + 2]) out.append(in, k, 3);
      if (g0) charset_ = in[k + 2];
      k += 3;
      continue;
    }
    if (c == esc && k + 1 < in.size() && in[k + 1] >= '0' && in[k + 1] <= '~' && in[k + 1] != ']' &&
        in[k + 1] != 'P' && in[k + 1] != '_' && in[k + 1] != '^') {
      settle(out);
      out.append(in, k, 2);
      // A cursor restored brings back the rendition saved with it.
      if (in[k + 1] == '8') known_ = false;
      k += 2;
      continue;
    }
    if (c == esc) break;
    // Shifts between the character sets leave the one in use unknown.
    if (c == '\x0e' || c == '\x0f') charset_ = 0;
    // Carriage return and backspace only move; anything else may show the rendition (a line
    // feed at the bottom opens a row in the background colour).
    if (c != '\r' && c != '\b') settle(out);
    out += c;
    ++k;
  }
  if (k < in.size()) {
    // A sequence this does not read: the rest goes as it came, and so does every later
    // frame, the library's own rendition being right for them.
    settle(out);
    out.append(in, k, std::string::npos);
    off_ = true;
  }
}

}  // namespace console::terminal
