#include "console/keys.h"

#include <algorithm>

namespace console {
namespace {

constexpr uint8_t esc = 0x1B;
// A control sequence still open after this many bytes is noise, not a key.
constexpr size_t longest_sequence = 32;

uint16_t code_of(uint8_t scan, uint8_t ch) {
  return static_cast<uint16_t>(scan << 8 | ch);
}

// The printable keys of a US keyboard, a row of keys at a time, unshifted and shifted.
struct key_row {
  std::string_view keys;
  uint8_t first_scan;
};
constexpr key_row key_rows[] = {
    {"1234567890-=", 0x02}, {"!@#$%^&*()_+", 0x02},  {"qwertyuiop[]", 0x10}, {"QWERTYUIOP{}", 0x10},
    {"asdfghjkl;'`", 0x1E}, {"ASDFGHJKL:\"~", 0x1E}, {"\\zxcvbnm,./", 0x2B}, {"|ZXCVBNM<>?", 0x2B},
};

uint8_t scan_of_printable(uint8_t ch) {
  if (ch == ' ') return 0x39;
  for (const key_row& row : key_rows) {
    if (auto at = row.keys.find(static_cast<char>(ch)); at != std::string_view::npos)
      return static_cast<uint8_t>(row.first_scan + at);
  }
  return 0;
}

// The length of the control sequence (ESC [ ... final byte, or ESC O and one byte) that
// input starts with, 0 while it is incomplete. A byte that cannot belong to it ends it there.
size_t control_length(std::string_view input) {
  if (input[1] == 'O') {
    if (input.size() < 3) return 0;
    uint8_t x = static_cast<uint8_t>(input[2]);
    return x >= 0x20 && x < 0x7F ? 3 : 2;
  }
  for (size_t i = 2; i < input.size(); ++i) {
    uint8_t x = static_cast<uint8_t>(input[i]);
    if (x >= 0x40 && x <= 0x7E) return i + 1;
    if (x < 0x20 || x > 0x3F) return i;
  }
  return 0;
}

}  // namespace

uint16_t ascii_key(uint8_t ch) {
  switch (ch) {
    case 0x08:
    case 0x7F:
      return key_backspace;
    case 0x09:
      return key_tab;
    case 0x0D:
      return key_enter;
    case 0x1B:
      return key_esc;
    case 0x00:
      return code_of(0x03, 0x00);  // Ctrl-2
    case 0x1C:
      return code_of(0x2B, ch);  // Ctrl-backslash
    case 0x1D:
      return code_of(0x1B, ch);  // Ctrl-]
    case 0x1E:
      return code_of(0x07, ch);  // Ctrl-6
    case 0x1F:
      return code_of(0x0C, ch);  // Ctrl-minus
    default:
      break;
  }
  if (ch >= 0x01 && ch <= 0x1A) return code_of(scan_of_printable('a' + ch - 1), ch);
  if (ch >= 0x20 && ch < 0x7F) return code_of(scan_of_printable(ch), ch);
  return 0;
}

uint16_t alt_key(uint16_t code) {
  uint8_t scan = code >> 8;
  uint8_t ch = code & 0xFF;
  if (ch == 0) {
    if (scan >= 0x3B && scan <= 0x44) return code_of(0x68 + (scan - 0x3B), 0);  // F1..F10
    if (scan == 0x85 || scan == 0x86) return code_of(scan + 6, 0);              // F11, F12
    switch (code) {
      case key_home:
      case key_up:
      case key_page_up:
      case key_left:
      case key_right:
      case key_end:
      case key_down:
      case key_page_down:
      case key_insert:
      case key_delete:
        return code_of(scan + 0x50, 0);
      default:
        return 0;
    }
  }
  switch (code) {
    case key_esc:
      return 0x0100;
    case key_backspace:
      return 0x0E00;
    case key_enter:
      return 0x1C00;
    case key_tab:
      return 0xA500;
    default:
      break;
  }
  if (ch == ' ') return code;
  if (ch < 0x21 || ch > 0x7E) return 0;
  // The digit row has Alt codes of its own; elsewhere Alt keeps the scan code alone.
  if (scan >= 0x02 && scan <= 0x0D) return code_of(scan + 0x76, 0);
  return code_of(scan, 0);
}

void key_table::add(std::string_view bytes, uint16_t code) {
  if (bytes.empty()) return;
  for (const auto& entry : entries_) {
    if (entry.first == bytes) return;
  }
  entries_.emplace_back(bytes, code);
}

key_table::match key_table::lookup(std::string_view input) const {
  match m;
  for (const auto& [bytes, code] : entries_) {
    if (bytes.size() > input.size()) {
      if (std::string_view(bytes).starts_with(input)) m.longer = true;
    } else if (bytes.size() > m.length && input.starts_with(bytes)) {
      m.length = bytes.size();
      m.code = code;
    }
  }
  return m;
}

key_table key_table_from(const capability_lookup& capability) {
  key_table table;
  auto add = [&](const std::string& name, uint16_t code) {
    table.add(capability(name.c_str()), code);
  };
  // A run of function keys from kf<first>: ten keys from scan ten, then two from scan two.
  auto add_function_keys = [&](int first, uint8_t scan_ten, uint8_t scan_two) {
    for (int i = 0; i < 10; ++i) add("kf" + std::to_string(first + i), code_of(scan_ten + i, 0));
    for (int i = 0; i < 2; ++i)
      add("kf" + std::to_string(first + 10 + i), code_of(scan_two + i, 0));
  };
  struct named_key {
    const char* name;
    uint16_t code;
  };
  static constexpr named_key cursor_keys[] = {
      {"kcuu1", key_up},    {"kcud1", key_down}, {"kcub1", key_left},
      {"kcuf1", key_right}, {"khome", key_home}, {"kend", key_end},
  };
  static constexpr named_key editing_keys[] = {
      {"kpp", key_page_up},  {"knp", key_page_down}, {"kich1", key_insert},
      {"kdch1", key_delete}, {"kbs", key_backspace}, {"kcbt", key_shift_tab},
      {"kent", key_enter},   {"ka1", key_home},      {"ka3", key_page_up},
      {"kc1", key_end},      {"kc3", key_page_down},
  };

  add_function_keys(1, 0x3B, 0x85);
  for (const named_key& k : cursor_keys) add(k.name, k.code);
  for (const named_key& k : editing_keys) add(k.name, k.code);
  add_function_keys(13, 0x54, 0x87);  // Shift
  add_function_keys(25, 0x5E, 0x89);  // Ctrl
  add_function_keys(49, 0x68, 0x8B);  // Alt
  // A terminal sends its cursor keys as ESC O x in keypad transmit mode and as ESC [ x
  // outside it; terminfo gives one form. The entries above win over a twin.
  for (const named_key& k : cursor_keys) {
    std::string bytes = capability(k.name);
    if (bytes.size() == 3 && bytes[0] == esc && (bytes[1] == 'O' || bytes[1] == '[')) {
      bytes[1] = bytes[1] == 'O' ? '[' : 'O';
      table.add(bytes, k.code);
    }
  }
  return table;
}

void key_decoder::feed(std::string_view bytes, std::chrono::milliseconds elapsed,
                       std::vector<uint16_t>& keys) {
  advance(elapsed, keys);
  if (bytes.empty()) return;
  held_.append(bytes);
  quiet_ = std::chrono::milliseconds{0};
  decode(false, keys);
}

void key_decoder::advance(std::chrono::milliseconds elapsed, std::vector<uint16_t>& keys) {
  quiet_ = std::min(quiet_ + elapsed, esc_wait);
  if (!held_.empty() && quiet_ >= esc_wait) decode(true, keys);
}

void key_decoder::finish(std::vector<uint16_t>& keys) {
  decode(true, keys);
}

std::chrono::milliseconds key_decoder::time_left() const {
  return esc_wait - quiet_;
}

void key_decoder::decode(bool complete, std::vector<uint16_t>& keys) {
  while (!held_.empty()) {
    step s = next(held_, complete);
    if (s.what == step::more) return;
    if (s.what == step::key) keys.push_back(s.code);
    held_.erase(0, s.length);
  }
}

// The first key of input. complete: nothing follows soon, so input is decoded as it stands.
key_decoder::step key_decoder::next(std::string_view input, bool complete) const {
  key_table::match m = table_.lookup(input);
  if (m.longer && !complete) return {step::more, 0, 0};
  if (m.length) return {step::key, m.length, m.code};

  uint8_t first = static_cast<uint8_t>(input[0]);
  if (first != esc) {
    uint16_t code = ascii_key(first);
    return code ? step{step::key, 1, code} : step{step::drop, 1, 0};
  }
  if (input.size() == 1) return complete ? step{step::key, 1, key_esc} : step{step::more, 0, 0};
  if (input[1] == '[' || input[1] == 'O') {
    if (size_t n = control_length(input)) return {step::drop, n, 0};  // not a key we know
    if (!complete && input.size() < longest_sequence) return {step::more, 0, 0};
    if (input.size() > 2) return {step::drop, input.size(), 0};
    // ESC [ or ESC O and nothing more: Alt with that key, below.
  }
  // An Esc before a key is that key with Alt. Alt is one prefix, so of three Escs in a row
  // the first is the Esc key; else a run of them would be held without end.
  if (input.size() > 2 && input[1] == esc && input[2] == esc) return {step::key, 1, key_esc};
  step key = next(input.substr(1), complete);
  if (key.what == step::more) return key;
  uint16_t code = key.what == step::key ? alt_key(key.code) : 0;
  return code ? step{step::key, key.length + 1, code} : step{step::drop, key.length + 1, 0};
}

}  // namespace console
