#include "console/key_decoder.h"

#include <algorithm>
#include <optional>

#include "console/glyphs.h"

namespace console {
namespace {

constexpr uint8_t esc = 0x1B;
// A control sequence not over within this many bytes is noise, not a key.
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

// The length of the CSI sequence that input starts with (ESC [, parameters and intermediates,
// a final byte; or the Linux console's ESC [ [ and one byte), 0 while it is incomplete. A byte
// that cannot belong to it ends it there. rxvt ends a shifted function key with '$' after its
// number, which elsewhere would be an intermediate byte.
size_t csi_length(std::string_view input) {
  if (input.size() > 2 && input[2] == '[') {
    if (input.size() < 4) return 0;
    uint8_t x = static_cast<uint8_t>(input[3]);
    return x >= 0x20 && x < 0x7F ? 4 : 3;
  }
  for (size_t i = 2; i < input.size(); ++i) {
    uint8_t x = static_cast<uint8_t>(input[i]);
    if (x >= 0x40 && x <= 0x7E) return i + 1;
    if (x == '$' && input[i - 1] >= '0' && input[i - 1] <= '9') return i + 1;
    if (x < 0x20 || x > 0x3F) return i;
  }
  return 0;
}

// The length of the SS3 sequence that input starts with (ESC O, any decimal parameters, one
// byte), 0 while it is incomplete. A byte that cannot be its last ends it before that byte.
size_t ss3_length(std::string_view input) {
  for (size_t i = 2; i < input.size(); ++i) {
    uint8_t x = static_cast<uint8_t>(input[i]);
    if ((x >= '0' && x <= '9') || x == ';') continue;
    return x >= 0x20 && x < 0x7F ? i + 1 : i;
  }
  return 0;
}

// Function key n (1 to 12) with the modifiers of xterm's parameter (1, plus 1 for Shift, 2
// for Alt, 4 for Ctrl, 8 for Meta), or 0. The BIOS has one code for each of Shift, Ctrl and
// Alt; of several, Alt goes first, then Ctrl, as its keyboard handler takes them, and Meta
// counts as Alt.
uint16_t function_code(int n, int modifier) {
  if (n < 1 || n > 12 || modifier < 1 || modifier > 16) return 0;
  int held = modifier - 1;
  int set = held & (2 | 8) ? 3 : held & 4 ? 2 : held & 1 ? 1 : 0;
  static constexpr uint8_t first_ten[4] = {0x3B, 0x54, 0x5E, 0x68};  // F1: plain, Shift, Ctrl, Alt
  static constexpr uint8_t last_two[4] = {0x85, 0x87, 0x89, 0x8B};   // F11
  return n <= 10 ? code_of(static_cast<uint8_t>(first_ten[set] + n - 1), 0)
                 : code_of(static_cast<uint8_t>(last_two[set] + n - 11), 0);
}

// Which function key a BIOS code is, with any modifier: 1 to 12, or 0.
int function_number(uint16_t code) {
  uint8_t scan = code >> 8;
  if ((code & 0xFF) != 0) return 0;
  if (scan >= 0x3B && scan <= 0x44) return scan - 0x3B + 1;
  if (scan >= 0x54 && scan <= 0x71) return (scan - 0x54) % 10 + 1;
  if (scan >= 0x85 && scan <= 0x8C) return (scan - 0x85) % 2 + 11;
  return 0;
}

// Up to two decimal parameters split by ';', as in "21;5"; false for anything else.
bool parameters(std::string_view text, int& first, int& second) {
  int* into = &first;
  size_t digits = 0;
  first = second = -1;
  for (char x : text) {
    if (x == ';' && into == &first && digits > 0) {
      into = &second;
      digits = 0;
      continue;
    }
    if (x < '0' || x > '9' || ++digits > 3) return false;
    *into = (*into < 0 ? 0 : *into * 10) + (x - '0');
  }
  return digits > 0;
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
  if (int n = function_number(code)) return function_code(n, 3);
  if (ch == 0) {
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
      case key_shift_tab:
        return 0xA500;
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
  // A control character keeps the scan code of its key: Alt with Ctrl-C is Alt-C.
  if (ch > 0x7E || scan == 0) return 0;
  // The digit row has Alt codes of its own; elsewhere Alt keeps the scan code alone.
  if (scan >= 0x02 && scan <= 0x0D) return code_of(scan + 0x76, 0);
  return code_of(scan, 0);
}

uint16_t common_function_key(std::string_view sequence) {
  if (sequence.size() < 3 || sequence[0] != esc) return 0;
  char last = sequence.back();
  if (sequence[1] == 'O') {
    if (last < 'P' || last > 'S') return 0;
    if (sequence.size() == 3) return function_code(last - 'P' + 1, 1);
    // With a modifier: Konsole's ESC O 2 P, older VTE's ESC O 1 ; 2 P.
    int first, second;
    if (!parameters(sequence.substr(2, sequence.size() - 3), first, second)) return 0;
    if (second < 0) return function_code(last - 'P' + 1, first);
    return first == 1 ? function_code(last - 'P' + 1, second) : 0;
  }
  if (sequence[1] != '[') return 0;
  if (sequence.size() == 4 && sequence[2] == '[')
    return last >= 'A' && last <= 'E' ? function_code(last - 'A' + 1, 1) : 0;
  int number, modifier;
  if (!parameters(sequence.substr(2, sequence.size() - 3), number, modifier)) return 0;
  // rxvt's forms end in '$' for Shift, '^' for Ctrl, '@' for Ctrl-Shift, with no parameter.
  int rxvt = last == '$' ? 2 : last == '^' ? 5 : last == '@' ? 6 : 0;
  if (rxvt && modifier >= 0) return 0;
  if (modifier < 0) modifier = rxvt ? rxvt : 1;
  if (last == '~' || rxvt) {
    // The VT220's numbering: F1-F5 are 11-15, F6-F10 17-21, F11 and F12 23 and 24.
    static constexpr int numbers[12] = {11, 12, 13, 14, 15, 17, 18, 19, 20, 21, 23, 24};
    for (int n = 0; n < 12; ++n)
      if (numbers[n] == number) return function_code(n + 1, modifier);
    return 0;
  }
  // xterm sends F1-F4 with modifiers as ESC [ 1 ; modifier P to S.
  if (last >= 'P' && last <= 'S' && number == 1) return function_code(last - 'P' + 1, modifier);
  return 0;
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
  add_function_keys(37, 0x5E, 0x89);  // Ctrl-Shift: Ctrl goes first
  add_function_keys(49, 0x68, 0x8B);  // Alt
  add_function_keys(61, 0x68, 0x8B);  // Alt-Shift: Alt goes first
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
    step s = passing_ ? passed(held_, complete) : next(held_, complete);
    if (s.what == step::more) return;
    if (s.what == step::pass) {
      // Every held byte from there on is the sequence's: where it ends depends only on the
      // introducer and the last of them (rxvt's '$' after a digit).
      held_ = {held_[s.length], held_[s.length + 1], held_.back()};
      passing_ = true;
      return;
    }
    passing_ = false;
    if (s.what == step::key) keys.push_back(s.code);
    held_.erase(0, s.length);
  }
}

// The grammar of what a terminal sends, a step a kind of input: the terminal's own
// description first, then Esc and what it begins (CSI, SS3, Alt), UTF-8, ASCII. Each step
// gives the first key of input and how many bytes it takes, or asks for more. complete:
// nothing follows soon, so input is decoded as it stands.
key_decoder::step key_decoder::next(std::string_view input, bool complete) const {
  if (std::optional<step> s = described(input, complete)) return *s;
  uint8_t first = static_cast<uint8_t>(input[0]);
  if (first == esc) return escape(input, complete);
  if (first >= 0x80) return utf8(input, complete);
  return ascii(first);
}

// The longest sequence of the terminal's table that input starts with, while no longer one
// may still come.
std::optional<key_decoder::step> key_decoder::described(std::string_view input,
                                                        bool complete) const {
  key_table::match m = table_.lookup(input);
  if (m.longer && !complete) return step{step::more, 0, 0};
  if (m.length) return step{step::key, m.length, m.code};
  return std::nullopt;
}

// Esc alone, or the start of a CSI or SS3 sequence, or Alt with the key that follows.
key_decoder::step key_decoder::escape(std::string_view input, bool complete) const {
  if (input.size() == 1) return complete ? step{step::key, 1, key_esc} : step{step::more, 0, 0};
  if (input[1] == '[') return control(input, csi_length(input), complete);
  if (input[1] == 'O') return control(input, ss3_length(input), complete);
  return alt(input, complete);
}

// A control sequence of length bytes (0: not yet whole). Every whole sequence is a key: one
// the table does not name may still be a function key that the terminal sends whatever its
// description says, else it is some other key. One that is not over within the limit is
// noise through its end, decided by its own bytes and not by how many of them a read brought.
key_decoder::step key_decoder::control(std::string_view input, size_t length, bool complete) const {
  if (length > longest_sequence) return {step::drop, length, 0};
  if (length) {
    uint16_t code = common_function_key(input.substr(0, length));
    return {step::key, length, code ? code : key_other};
  }
  // At the limit the next byte still decides: one that cannot belong ends it there, a key.
  if (!complete) return {input.size() <= longest_sequence ? step::more : step::pass, 0, 0};
  if (input.size() > 2) return {step::drop, input.size(), 0};
  // ESC [ or ESC O and nothing more: Alt with that key.
  return alt(input, complete);
}

// The rest of a sequence past the limit, after its introducer and the last byte so far: no
// key, through its end; the Esc wait gives it up as it stands.
key_decoder::step key_decoder::passed(std::string_view input, bool complete) const {
  step s = control(input, input[1] == '[' ? csi_length(input) : ss3_length(input), complete);
  return s.what == step::key ? step{step::drop, s.length, 0} : s;
}

// An Esc before a key is that key with Alt. Alt is one prefix, so of three Escs in a row the
// first is the Esc key; else a run of them would be held without end.
key_decoder::step key_decoder::alt(std::string_view input, bool complete) const {
  if (input.size() > 2 && input[1] == esc && input[2] == esc) return {step::key, 1, key_esc};
  step key = next(input.substr(1), complete);
  if (key.what == step::more) return key;
  if (key.what != step::key) return {key.what, key.length + 1, 0};
  uint16_t code = alt_key(key.code);
  return {step::key, key.length + 1, code ? code : key_other};
}

// A character beyond ASCII as a UTF-8 terminal sends it: the PC's code for it where its code
// page has one. Bytes that are no whole character are one key all the same.
key_decoder::step key_decoder::utf8(std::string_view input, bool complete) {
  uint8_t lead = static_cast<uint8_t>(input[0]);
  size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                  : lead >= 0xE0 && lead <= 0xEF ? 3
                  : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                 : 1;
  if (length == 1) return {step::key, 1, key_other};
  char32_t cp = lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    if (i == input.size()) return complete ? step{step::key, i, key_other} : step{step::more, 0, 0};
    uint8_t x = static_cast<uint8_t>(input[i]);
    if ((x & 0xC0) != 0x80) return {step::key, i, key_other};
    cp = cp << 6 | (x & 0x3F);
  }
  uint8_t pc = pc_code(cp);
  return {step::key, length, pc ? code_of(0, pc) : key_other};
}

// A byte below 0x80: its key on a US keyboard; one that no key gives is dropped.
key_decoder::step key_decoder::ascii(uint8_t ch) {
  uint16_t code = ascii_key(ch);
  return code ? step{step::key, 1, code} : step{step::drop, 1, 0};
}

}  // namespace console
