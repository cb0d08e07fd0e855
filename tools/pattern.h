#pragma once
// The link simulator's test pattern and its checker.
//
// A capture keeps only the low 7 bits of each byte, so the pattern lives in those 7 bits: it
// is a 14-bit maximal-length shift register (x^14 + x^12 + x^2 + x + 1) stepped 7 bits a
// byte. Each byte is the 7 bits shifted in last; the register is therefore exactly the last
// two bytes, so any two consecutive bytes tell the next one and a capture may start anywhere.
// Every pair of bytes except (0, 0) occurs once in a period of 16383 bytes, so a lost or
// repeated stretch is found unless its length is a multiple of 16383 (a counter mod 128
// would hide the loss of a whole 4096-byte buffer; this does not).
//
// Bit 7 of a byte on the wire is not part of the pattern: it is 0, or a parity bit.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace pattern {

constexpr uint32_t period = 16383;
constexpr uint16_t register_mask = 0x3FFF;
constexpr uint8_t byte_mask = 0x7F;

// Shifts in the next 7 bits; the low 7 bits of the result are the next byte.
constexpr uint16_t step(uint16_t reg) {
  for (int i = 0; i < 7; ++i) {
    unsigned bit = ((reg >> 13) ^ (reg >> 12) ^ (reg >> 11) ^ (reg >> 1)) & 1u;
    reg = static_cast<uint16_t>(((reg << 1) | bit) & register_mask);
  }
  return reg;
}

constexpr uint16_t register_of(uint8_t older, uint8_t newer) {
  return static_cast<uint16_t>(((older & byte_mask) << 7) | (newer & byte_mask));
}

// The byte that follows `older` and then `newer`.
constexpr uint8_t next_after(uint8_t older, uint8_t newer) {
  return static_cast<uint8_t>(step(register_of(older, newer)) & byte_mask);
}

// Where each line starts; any nonzero register would do. Line 2 starts half a period on, so
// the two lines never carry the same bytes at the same time.
constexpr uint16_t line1_seed = 0x0001;
constexpr uint16_t line2_seed = [] {
  uint16_t reg = line1_seed;
  for (uint32_t i = 0; i < period / 2; ++i) reg = step(reg);
  return reg;
}();

// The register that follows each register: a byte of the pattern in one look-up, so that a
// flood goes out at the pace of its reader, not of the shift register.
inline const std::array<uint16_t, register_mask + 1> next_register = [] {
  std::array<uint16_t, register_mask + 1> table{};
  for (uint32_t reg = 0; reg <= register_mask; ++reg) table[reg] = step(static_cast<uint16_t>(reg));
  return table;
}();

class generator {
 public:
  explicit constexpr generator(uint16_t seed) : reg_(seed & register_mask) {}
  uint8_t next() {
    reg_ = next_register[reg_];
    return static_cast<uint8_t>(reg_ & byte_mask);
  }

 private:
  uint16_t reg_;
};

enum class fault {
  none,      // a gap-free run of the pattern (or too short to tell: under 3 bytes)
  empty,     // no bytes at all
  gap,       // `length` bytes are missing before `at`
  repeat,    // the `length` bytes before `at` come again from `at` on
  swap,      // the bytes at `at` and `at` + 1 are swapped
  mismatch,  // the byte at `at` is none of the above
};

struct report {
  size_t bytes = 0;  // how many bytes were checked
  fault kind = fault::none;
  size_t at = 0;         // index of the first byte out of the pattern
  uint32_t length = 0;   // of a gap or a repeat
  uint8_t expected = 0;  // what the pattern has at `at`
  uint8_t found = 0;     // what the data has there
  bool ok() const { return kind == fault::none; }
};

namespace detail {

// Steps from `from` until `to`: the distance in bytes, or 0 if `to` is not in the pattern.
inline uint32_t distance(uint16_t from, uint16_t to) {
  uint16_t reg = from;
  for (uint32_t n = 1; n <= period; ++n) {
    reg = step(reg);
    if (reg == to) return n % period;
  }
  return 0;
}

}  // namespace detail

// Checks one line's bytes (their low 7 bits) as they come and tells the first fault; the
// bytes after it are only counted, so a line of any length takes the same memory.
class line_check {
 public:
  // True when this byte is the one the fault is reported at.
  bool feed(uint8_t byte) {
    uint8_t b = byte & byte_mask;
    size_t i = n_++;
    if (decided_) return false;
    if (i == 0) {
      first_ = b;
      return false;
    }
    if (i == 1) {
      reg_ = register_of(first_, b);
      if (reg_ == 0) {  // (0, 0) never occurs
        r_.kind = fault::mismatch;
        r_.at = 1;  // expected and found both 0: no byte is right here
        decided_ = true;
        return true;
      }
      return false;
    }
    bool here = false;
    if (!broken_) {
      uint16_t next = step(reg_);
      if (b == (next & byte_mask)) {
        reg_ = next;
        return false;
      }
      // reg_ holds bytes i-2 and i-1; s(k) is what the pattern has at index i + k.
      broken_ = here = true;
      r_.at = i;
      r0_ = step(reg_);
      r1_ = step(r0_);
      r2_ = step(r1_);
      r_.expected = r0_ & byte_mask;
      r_.found = b;
    }
    ahead_[have_++] = b;
    if (have_ == 3) {
      r_ = classified();
      decided_ = true;
    }
    return here;
  }

  report result() const {
    report r = broken_ && !decided_ ? classified() : r_;
    r.bytes = n_;
    if (n_ == 0) r.kind = fault::empty;
    return r;
  }

 private:
  // The kind of the fault at r_.at from the bytes there and the two after it, as far as
  // the line has them.
  report classified() const {
    report r = r_;
    uint8_t s0 = r0_ & byte_mask, s1 = r1_ & byte_mask, s2 = r2_ & byte_mask;
    bool has1 = have_ > 1, has2 = have_ > 2;
    uint8_t d0 = ahead_[0], d1 = ahead_[1], d2 = ahead_[2];
    if (has1 && d0 == s1 && d1 == s0 && (!has2 || d2 == s2)) {
      r.kind = fault::swap;
      return r;
    }
    if (has1 && d1 == s1 && (!has2 || d2 == s2)) {
      r.kind = fault::mismatch;  // one byte changed, the run goes on
      return r;
    }
    if (has1) {
      uint16_t found = register_of(d0, d1);
      uint32_t ahead = detail::distance(r1_, found);
      if (ahead != 0 && (!has2 || d2 == (step(found) & byte_mask))) {
        uint32_t back = period - ahead;
        if (back <= r.at && back < ahead) {
          r.kind = fault::repeat;
          r.length = back;
        } else {
          r.kind = fault::gap;
          r.length = ahead;
        }
        return r;
      }
    }
    r.kind = fault::mismatch;
    return r;
  }

  report r_;
  size_t n_ = 0;
  uint8_t first_ = 0;
  uint16_t reg_ = 0;
  bool broken_ = false;   // a fault at r_.at, its kind still open
  bool decided_ = false;  // its kind known: the rest is only counted
  uint16_t r0_ = 0, r1_ = 0, r2_ = 0;
  uint8_t ahead_[3] = {};  // the bytes at r_.at and after it
  int have_ = 0;
};

inline report check(std::span<const uint8_t> data) {
  line_check c;
  for (uint8_t b : data) c.feed(b);
  return c.result();
}

struct capture_report {
  report line[2];
  size_t offset[2] = {0, 0};  // in the capture, of each line's first fault
  bool ok() const { return line[0].ok() && line[1].ok(); }
};

// A capture as it comes: tagged bytes, bit 7 clear for line 1 and set for line 2, data in the
// low 7 bits.
class capture_check {
 public:
  void feed(std::span<const uint8_t> tagged) {
    for (uint8_t b : tagged) {
      int n = (b & 0x80) ? 1 : 0;
      if (line_[n].feed(b)) offset_[n] = at_;
      ++at_;
    }
  }
  capture_report result() const {
    capture_report c;
    for (int n = 0; n < 2; ++n) {
      c.line[n] = line_[n].result();
      if (!c.line[n].ok() && c.line[n].kind != fault::empty) c.offset[n] = offset_[n];
    }
    return c;
  }

 private:
  line_check line_[2];
  size_t offset_[2] = {0, 0};
  size_t at_ = 0;
};

inline capture_report check_capture(std::span<const uint8_t> tagged) {
  capture_check c;
  c.feed(tagged);
  return c.result();
}

inline std::string describe(const report& r) {
  auto hex = [](uint8_t v) {
    static const char digits[] = "0123456789ABCDEF";
    return std::string("0x") + digits[v >> 4] + digits[v & 15];
  };
  std::string where = " at byte " + std::to_string(r.at) + " (expected " + hex(r.expected) +
                      ", found " + hex(r.found) + ")";
  switch (r.kind) {
    case fault::none:
      return std::to_string(r.bytes) + " bytes, no gap";
    case fault::empty:
      return "no bytes";
    case fault::gap:
      return "gap of " + std::to_string(r.length) + " bytes" + where;
    case fault::repeat:
      return "repeat of " + std::to_string(r.length) + " bytes" + where;
    case fault::swap:
      return "swap" + where;
    case fault::mismatch:
      if (r.expected == r.found) return "bytes 0 and 1 both 0x00, never in the pattern";
      return "wrong byte" + where;
  }
  return {};
}

}  // namespace pattern
