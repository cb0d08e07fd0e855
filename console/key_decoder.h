#pragma once
// Terminal key sequences to PC BIOS key codes (INT 16h function 00h: scan code in the high
// byte, character in the low byte). The decoder is a pure object: it is fed bytes and the
// time that passed, and knows nothing of the terminal but its table of sequences.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console/bios_keys.h"

namespace console {

// The key a single byte gives on a US keyboard, or 0 when no key gives it.
uint16_t ascii_key(uint8_t ch);
// The same key with Alt held, or 0 when the BIOS has no code for it. Alt goes before Ctrl
// and Shift, as in the BIOS: Alt with Shift-F2 is Alt-F2.
uint16_t alt_key(uint16_t code);

// The key that common terminals send this complete control sequence for, whatever their
// description says: ESC [ 11 ~ to ESC [ 24 ~ with the xterm modifier forms (ESC [ 21 ; 2 ~) and
// rxvt's (ESC [ 23 $ Shift, ESC [ 23 ^ Ctrl, ESC [ 23 @ Ctrl-Shift), ESC O P to ESC O S with
// xterm's (ESC [ 1 ; 5 P), Konsole's (ESC O 2 P) and VTE's (ESC O 1 ; 2 P), the Linux console's
// ESC [ [ A to ESC [ [ E. 0 for any other sequence.
uint16_t common_function_key(std::string_view sequence);

// Which key each sequence of the terminal is.
class key_table {
 public:
  // The first entry for a sequence wins; an empty sequence is ignored.
  void add(std::string_view bytes, uint16_t code);

  struct match {
    size_t length = 0;    // of the longest entry that input starts with; 0: none
    uint16_t code = 0;    // that entry's key
    bool longer = false;  // input is the start of a longer entry
  };
  match lookup(std::string_view input) const;

  size_t size() const { return entries_.size(); }

 private:
  std::vector<std::pair<std::string, uint16_t>> entries_;
};

// A terminal's key capabilities by terminfo name ("kf1", "kcuu1", ...): the sequence, or ""
// when the terminal has none.
using capability_lookup = std::function<std::string(const char* name)>;

// The table of the function, cursor and editing keys that a terminal describes, with the
// keypad-mode twin (ESC O x for ESC [ x and back) of each cursor key. The decoder looks here
// before it tries the common function key sequences, so the description wins.
key_table key_table_from(const capability_lookup& capability);

class key_decoder {
 public:
  // An Esc with nothing after it for this long is the Esc key, not the start of a sequence.
  static constexpr std::chrono::milliseconds esc_wait{50};

  explicit key_decoder(key_table table) : table_(std::move(table)) {}

  // Bytes that arrived elapsed after the previous call; the keys they complete go to keys.
  void feed(std::string_view bytes, std::chrono::milliseconds elapsed, std::vector<uint16_t>& keys);
  // Time passed with no byte: a held Esc may now be complete.
  void advance(std::chrono::milliseconds elapsed, std::vector<uint16_t>& keys);
  // The input has ended: whatever is held is decoded as it stands.
  void finish(std::vector<uint16_t>& keys);

  // Bytes are held that the next byte or the Esc wait decides.
  bool pending() const { return !held_.empty(); }
  size_t held() const { return held_.size(); }
  // How much longer held bytes wait for more.
  std::chrono::milliseconds time_left() const;

 private:
  struct step {
    // pass: the input from length on is a control sequence past its limit, no key; its
    // bytes are passed over through its end, wherever the reads cut them.
    enum { more, key, drop, pass } what;
    size_t length;
    uint16_t code;
  };
  step next(std::string_view input, bool complete) const;
  std::optional<step> described(std::string_view input, bool complete) const;
  step escape(std::string_view input, bool complete) const;
  step control(std::string_view input, size_t length, bool complete) const;
  step passed(std::string_view input, bool complete) const;
  step alt(std::string_view input, bool complete) const;
  static step utf8(std::string_view input, bool complete);
  static step ascii(uint8_t ch);
  void decode(bool complete, std::vector<uint16_t>& keys);

  key_table table_;
  std::string held_;
  // held_ is the introducer and last byte of a sequence being passed over.
  bool passing_ = false;
  std::chrono::milliseconds quiet_{0};  // since the last byte
};

}  // namespace console
