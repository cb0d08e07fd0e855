#pragma once
// tapdump's listings: a capture file as lines of text or as runs, a journal packet by packet,
// into a buffer that goes out in one write when it runs short.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "format/show_tagged.h"
#include "format/tagged.h"
#include "pcapng/pcapng.h"
#include "platform/retry.h"

namespace dump {

// "1  " and a run of this width keep each output line under 80 columns.
inline constexpr int text_width = 76;
// With the offset and the hex in front, a run holds at most this many bytes:
// 3 + 8 + 2 + (12 * 3 - 1) + 2 + 12 * 2 = 74 columns.
inline constexpr int hex_run = 12;
inline constexpr int offset_digits = 8;

// How a tagged byte is listed: its line and its data in the screen's caret notation, and 0x7F
// as ^? (a text has no picture for it), one table entry for each of the 256 values.
struct glyph {
  char text[2];
  uint8_t width;
  uint8_t line;
  // By line: for a byte of that line that is no line end its width, for every other byte
  // more than a line's width, so that a stretch of one line's bytes that are no line end is
  // taken with one compare a byte.
  uint8_t stretch[2];
  char hex[2];
};
inline constexpr char hex_digits[] = "0123456789abcdef";
struct hex_pair_table {
  char of[256][2];
  constexpr hex_pair_table() : of() {
    for (int i = 0; i < 256; ++i) {
      of[i][0] = hex_digits[i >> 4];
      of[i][1] = hex_digits[i & 0x0F];
    }
  }
};
inline constexpr hex_pair_table hex_pairs;
inline constexpr uint8_t no_stretch = 0x7F;
constexpr bool is_line_end(uint8_t data) {
  return data == 0x0A || data == 0x0D;
}
constexpr glyph glyph_of(uint8_t tagged) {
  uint8_t data = format::data_of(tagged);
  auto line = static_cast<uint8_t>(format::line_of(tagged));
  uint8_t width = format::is_control(data) || data == 0x7F ? 2 : 1;
  char second = format::is_control(data) ? format::caret_char(data) : data == 0x7F ? '?' : 0;
  char first = width == 2 ? format::caret : static_cast<char>(data);
  uint8_t stretch = is_line_end(data) ? no_stretch : width;
  return {{first, second},
          width,
          line,
          {line == 1 ? stretch : no_stretch, line == 2 ? stretch : no_stretch},
          {hex_pairs.of[data][0], hex_pairs.of[data][1]}};
}
struct glyph_table {
  glyph of[256];
  constexpr glyph_table() : of() {
    for (int i = 0; i < 256; ++i) of[i] = glyph_of(static_cast<uint8_t>(i));
  }
};
inline constexpr glyph_table glyphs;

// How many of the n bytes at `bytes`, from the first on, are bytes of `line` that are no line
// end and whose texts fit within `limit` columns after `width`: their texts added at
// `to + width`, and width moved on.
template <unsigned limit>
size_t plain_stretch(const uint8_t* bytes, size_t n, uint8_t line, char* to, int& width) {
  const int at = line - 1;
  // A local width: a store of a character could change what a reference points at.
  auto w = static_cast<unsigned>(width);
  size_t k = 0;
  for (; k < n; ++k) {
    const glyph& g = glyphs.of[bytes[k]];
    unsigned next = w + g.stretch[at];
    if (next > limit) break;
    std::memcpy(to + w, g.text, 2);
    w = next;
  }
  width = static_cast<int>(w);
  return k;
}

// The listing's output: a buffer of its own that goes out in one write when it runs short,
// whatever the output is. Through the C library a terminal's output is line-buffered, and a
// block went out as a write a line.
class sink {
 public:
  explicit sink(std::FILE* out) : out_(out) {}

  // Room for `n` more bytes at at(), written out first when the buffer has less.
  char* room(size_t n) {
    if (sizeof buf_ - used_ < n) flush();
    return buf_ + used_;
  }
  char* at() { return buf_ + used_; }
  void advance(size_t n) { used_ += n; }
  size_t used() const { return used_; }
  void set_used(size_t n) { used_ = n; }
  char* start() { return buf_; }

  // Everything out. False when the output failed.
  bool finish() {
    flush();
    return ok_;
  }
  bool ok() const { return ok_; }
  // The reason of the failed write.
  int error() const { return error_; }

 private:
  void flush() {
    // What the stream holds goes first (nothing, as the listing writes only here).
    if (used_ > 0 && ok_ && std::fflush(out_) != 0) fail();
    for (size_t done = 0; done < used_ && ok_;) {
      ssize_t n = platform::retry_interrupted(
          [&] { return ::write(fileno(out_), buf_ + done, used_ - done); });
      if (n <= 0) {
        if (n == 0) errno = EIO;
        fail();
      } else {
        done += static_cast<size_t>(n);
      }
    }
    used_ = 0;
  }
  void fail() {
    ok_ = false;
    error_ = errno;
  }

  std::FILE* out_;
  bool ok_ = true;
  int error_ = 0;
  char buf_[65536];
  size_t used_ = 0;
};

// Lists runs: a new output line wherever the other line's characters begin, after a line
// feed and at the width.
class lister {
 public:
  lister(sink& out, bool hex) : out_(out), hex_(hex) {}

  void put(const uint8_t* bytes, size_t n) {
    if (hex_)
      put_runs<true>(bytes, n);
    else
      put_runs<false>(bytes, n);
  }

  // The last run ended.
  void finish() { end_run(); }

 private:
  // Each byte costs its text's width, or with --hex a fixed 2, so that a hex run holds at
  // most hex_run bytes.
  template <bool hex>
  void put_runs(const uint8_t* bytes, size_t n) {
    constexpr int limit = hex ? 2 * hex_run : text_width;
    for (size_t i = 0; i < n; ++i) {
      const glyph& g = glyphs.of[bytes[i]];
      int cost = hex ? 2 : g.width;
      if (g.line != line_ || width_ + cost > limit) start_run(g.line, offset_ + i);
      if constexpr (hex) {
        char* slot = out_.start() + hex_at_ + 3 * (width_ / 2);
        std::memcpy(slot, g.hex, 2);
      }
      char* p = out_.at();
      p[0] = g.text[0];
      p[1] = g.text[1];
      out_.advance(g.width);
      width_ += cost;
      // A line feed ends its run, so each line of the traffic starts an output line.
      if (format::data_of(bytes[i]) == 0x0A) {
        end_run();
        continue;
      }
      // The bytes after it on its line that are no line end and fit: for each of them all of
      // the above comes down to adding its text (and its hex).
      size_t k = i + 1;
      if constexpr (hex) {
        k += hex_stretch(bytes + k, n - k);
      } else {
        // The run's text so far is the last width_ bytes at the sink.
        int width = width_;
        k += plain_stretch<limit>(bytes + k, n - k, line_, out_.at() - width_, width);
        out_.advance(static_cast<size_t>(width - width_));
        width_ = width;
      }
      i = k - 1;
    }
    offset_ += n;
  }

  // As plain_stretch, with each byte's hex too, the texts at the sink's end.
  size_t hex_stretch(const uint8_t* bytes, size_t n) {
    const int at = line_ - 1;
    int w = width_;
    char* slot = out_.start() + hex_at_ + 3 * (w / 2);
    char* p = out_.at();
    size_t k = 0;
    for (; k < n && w < 2 * hex_run; ++k, w += 2, slot += 3) {
      const glyph& g = glyphs.of[bytes[k]];
      if (g.stretch[at] == no_stretch) break;
      std::memcpy(slot, g.hex, 2);
      std::memcpy(p, g.text, 2);
      p += g.width;
    }
    out_.advance(static_cast<size_t>(p - out_.at()));
    width_ = w;
    return k;
  }

  void end_run() {
    if (line_ == 0) return;
    *out_.at() = '\n';
    out_.advance(1);
    line_ = 0;
  }

  // "N  ", and with --hex the offset and room for the hex, laid out in full now so that the
  // text can follow at once.
  void start_run(uint8_t line, uint64_t offset) {
    end_run();
    // The longest output line fits in what is left.
    char* p = out_.room(256);
    *p++ = static_cast<char>('0' + line);
    *p++ = ' ';
    *p++ = ' ';
    if (hex_) {
      int digits = offset_digits;
      while (digits < 16 && (offset >> (4 * digits)) != 0) ++digits;
      // Two digits at a time from the last.
      uint64_t rest = offset;
      for (int d = digits; d >= 2; d -= 2, rest >>= 8)
        std::memcpy(p + d - 2, hex_pairs.of[rest & 0xFF], 2);
      if (digits % 2 != 0) p[0] = hex_digits[rest & 0x0F];
      p += digits;
      *p++ = ' ';
      *p++ = ' ';
      hex_at_ = static_cast<size_t>(p - out_.start());
      // Eight at a time, up to three past the room, which the text then takes: the compiler
      // makes a set of this size a string instruction, slow for so few bytes.
      constexpr uint64_t blanks = 0x2020202020202020u;
      for (int at = 0; at < 3 * hex_run + 1; at += 8) std::memcpy(p + at, &blanks, 8);
      p += 3 * hex_run + 1;
    }
    out_.set_used(static_cast<size_t>(p - out_.start()));
    line_ = line;
    width_ = 0;
  }

  sink& out_;
  bool hex_;
  uint64_t offset_ = 0;  // in the file, of the first byte of the next block
  // The run being written: its line (0: none), its cost so far, where its hex goes.
  uint8_t line_ = 0;
  int width_ = 0;
  size_t hex_at_ = 0;
};

// Lists lines of text: each line's characters gathered into lines of their own, printed in
// the order they began, so that a link that echoes each key, which interleaves the two
// lines byte by byte, reads as what was typed and what came back. A line of text ends
//  - at a line feed, or before the next character after a carriage return (a CR LF, and the
//    CR CR LF of a modem's echo, stay together),
//  - at the width,
//  - when the other line ends a line of text that began after it: a line printed first
//    prints what the other line began before it,
//  - when it is a prompt that the other line answers: it has been silent since the other
//    line began a line, and that line comes to a line end.
class text_lister {
 public:
  explicit text_lister(sink& out) : out_(out) {
    lines_[0].number = '1';
    lines_[1].number = '2';
  }

  void put(const uint8_t* bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      const glyph& g = glyphs.of[bytes[i]];
      text& t = lines_[g.line - 1];
      text& other = lines_[2 - g.line];
      uint64_t offset = offset_ + i;
      uint8_t data = format::data_of(bytes[i]);
      bool line_end = is_line_end(data);
      if (t.open && t.after_cr && !line_end) print(t, other);
      if (t.open && t.width + g.width > text_width) print(t, other);
      if (!t.open) {
        t.open = true;
        t.first = offset;
        t.width = 0;
      }
      t.chars[t.width] = g.text[0];
      t.chars[t.width + 1] = g.text[1];
      t.width += g.width;
      t.last = offset;
      t.after_cr = data == 0x0D;
      if (line_end && other.open && other.first < t.first && other.last < t.first) write(other);
      if (data == 0x0A) {
        print(t, other);
      } else if (!t.after_cr) {
        // The bytes after it on its line that are no line end and fit: for each of them all
        // of the above comes down to adding its text.
        size_t end =
            i + 1 + plain_stretch<text_width>(bytes + i + 1, n - i - 1, g.line, t.chars, t.width);
        if (end > i + 1) t.last = offset_ + end - 1;
        i = end - 1;
      }
    }
    offset_ += n;
  }

  // What is still open, in the order it began.
  void finish() {
    if (lines_[1].open) print(lines_[1], lines_[0]);
    if (lines_[0].open) write(lines_[0]);
  }

 private:
  struct text {
    char number = 0;
    bool open = false;
    bool after_cr = false;
    uint64_t first = 0;  // offsets in the file of its first and last character
    uint64_t last = 0;
    int width = 0;
    // Room for a caret pair at the last column, and whole to be copied in one move.
    char chars[text_width + 4] = {};
  };

  // `t` after what the other line began before it.
  void print(text& t, text& other) {
    if (other.open && other.first < t.first) write(other);
    write(t);
  }

  void write(text& t) {
    char* p = out_.room(3 + sizeof t.chars);
    *p++ = t.number;
    *p++ = ' ';
    *p++ = ' ';
    // All of it, a fixed size, and the line end over what is past the text.
    std::memcpy(p, t.chars, sizeof t.chars);
    p[t.width] = '\n';
    out_.advance(3 + static_cast<size_t>(t.width) + 1);
    t.open = false;
  }

  sink& out_;
  uint64_t offset_ = 0;
  text lines_[2];
};

// How a journal's byte is listed: every value in a form of its own.
struct escape {
  char text[4];
  uint8_t width;
};
constexpr escape escape_of(uint8_t b) {
  if (b == '\\') return {{'\\', '\\', 0, 0}, 2};
  if (b == '\r') return {{'\\', 'r', 0, 0}, 2};
  if (b == '\n') return {{'\\', 'n', 0, 0}, 2};
  if (b == '\t') return {{'\\', 't', 0, 0}, 2};
  if (b >= 0x20 && b < 0x7F) return {{static_cast<char>(b), 0, 0, 0}, 1};
  return {{'\\', 'x', hex_digits[b >> 4], hex_digits[b & 0x0F]}, 4};
}
struct escape_table {
  escape of[256];
  constexpr escape_table() : of() {
    for (int i = 0; i < 256; ++i) of[i] = escape_of(static_cast<uint8_t>(i));
  }
};
inline constexpr escape_table escapes;

// How a byte of a comment or of an interface's name is listed: printable ASCII as itself
// but for the backslash, doubled, and the bracket that ends a comment; every other byte as
// \xHH, so that nothing of a journal reaches the terminal as a control or forges a line.
constexpr escape text_escape_of(uint8_t b) {
  if (b == '\\') return {{'\\', '\\', 0, 0}, 2};
  if (b >= 0x20 && b < 0x7F && b != ']') return {{static_cast<char>(b), 0, 0, 0}, 1};
  return {{'\\', 'x', hex_digits[b >> 4], hex_digits[b & 0x0F]}, 4};
}
struct text_escape_table {
  escape of[256];
  constexpr text_escape_table() : of() {
    for (int i = 0; i < 256; ++i) of[i] = text_escape_of(static_cast<uint8_t>(i));
  }
};
inline constexpr text_escape_table text_escapes;

// Each packet of a journal of ours, with its interface, to f, which answers false to stop
// there; false with why in error for a file that is no journal of ours or that cannot be
// read to its end.
template <class F>
bool each_journal_packet(pcapng::reader& r, std::string& error, F f) {
  pcapng::packet p;
  while (r.next(p)) {
    const auto& i = r.interfaces()[p.interface];
    if (r.application_of_section() != pcapng::application || i.link_type != pcapng::link_type) {
      error = "a pcapng file, but no journal of twintap";
      return false;
    }
    if (!f(i, p)) return true;
  }
  error = r.error();
  return error.empty();
}

// A journal's packets: the line, the time and the gap, the condition, the bytes, each byte
// value in a form no other value has.
class journal_lister {
 public:
  journal_lister(sink& out, bool hex, bool wall_clock)
      : out_(out), hex_(hex), wall_clock_(wall_clock) {}

  // The packets of the reader's file; false with why in error for a file that is no journal
  // of ours or that cannot be read to its end.
  bool list(pcapng::reader& r, std::string& error) {
    return each_journal_packet(r, error, [this](const auto& i, const pcapng::packet& p) {
      std::optional<char> named = pcapng::interface_line(i.name);
      const escape& line = named ? text_escapes.of[static_cast<uint8_t>(*named)] : unnamed;
      put_packet(line, p);
      return out_.ok();
    });
  }

 private:
  static constexpr size_t text_room = 52;  // columns of bytes' text an output line takes
  static constexpr size_t hex_bytes = 12;  // bytes an output line takes with --hex
  static constexpr escape unnamed = {{'?', 0, 0, 0}, 1};

  void put_packet(const escape& line, const pcapng::packet& p) {
    if (!started_) {
      first_ = previous_ = p.time_ns;
      started_ = true;
    }
    char head[96];
    char* h = head;
    h = put_text(h, std::string_view(line.text, line.width));
    h = put_text(h, "  ");
    if (wall_clock_) {
      h = put_wall_clock(h, p.time_ns);
    } else if (p.time_ns < first_) {
      // Earlier than the first: a clock set back between two runs on one journal.
      *h++ = '-';
      h = put_seconds(h, first_ - p.time_ns);
    } else {
      h = put_seconds(h, p.time_ns - first_);
    }
    // A clock set back makes a negative gap: shown as such.
    bool back = p.time_ns < previous_;
    h = put_text(h, back ? "  -" : "  +");
    h = put_seconds(h, back ? previous_ - p.time_ns : p.time_ns - previous_);
    h = put_text(h, "  ");
    previous_ = p.time_ns;
    size_t indent = static_cast<size_t>(h - head);
    constexpr size_t line_room = 4 * hex_bytes + 4 * text_room + 16;
    size_t k = 0;
    bool first_line = true;
    do {
      char* out = out_.room(indent + line_room);
      if (first_line) {
        std::memcpy(out, head, indent);
      } else {
        std::memcpy(out, line.text, line.width);
        std::memset(out + line.width, ' ', indent - line.width);
      }
      char* q = out + indent;
      if (first_line && !p.comment.empty()) {
        out_.advance(indent);
        put_comment(p.comment);
        out = q = out_.room(line_room);
      }
      first_line = false;
      size_t end = k;
      if (hex_) {
        end = std::min<size_t>(p.size, k + hex_bytes);
        for (size_t j = k; j < end; ++j) {
          *q++ = hex_digits[p.data[j] >> 4];
          *q++ = hex_digits[p.data[j] & 0x0F];
          *q++ = ' ';
        }
        for (size_t j = end; j < k + hex_bytes; ++j, q += 3) std::memcpy(q, "   ", 3);
        *q++ = ' ';
      }
      size_t width = 0;
      for (; k < p.size && (hex_ ? k < end : width < text_room); ++k) {
        const escape& e = escapes.of[p.data[k]];
        std::memcpy(q, e.text, 4);
        q += e.width;
        width += e.width;
      }
      *q++ = '\n';
      out_.advance(static_cast<size_t>(q - out));
    } while (k < p.size);
  }

  // "[comment]  ", through the sink in pieces: a comment may be as long as a block, longer
  // than the sink's buffer.
  void put_comment(std::string_view comment) {
    constexpr size_t piece = 1024;
    *out_.room(1) = '[';
    out_.advance(1);
    for (size_t at = 0; at < comment.size(); at += piece) {
      char* start = out_.room(4 * piece);
      char* q = start;
      for (size_t j = at; j < std::min(comment.size(), at + piece); ++j) {
        const escape& e = text_escapes.of[static_cast<uint8_t>(comment[j])];
        std::memcpy(q, e.text, 4);
        q += e.width;
      }
      out_.advance(static_cast<size_t>(q - start));
    }
    std::memcpy(out_.room(3), "]  ", 3);
    out_.advance(3);
  }

  // The numbers of a line written by hand: a journal of short packets has a head for every
  // few bytes, and the formatted print costs more than all the rest of the listing.
  static char* put_text(char* to, std::string_view text) {
    std::memcpy(to, text.data(), text.size());
    return to + text.size();
  }
  // Digits of value, at least width of them.
  static char* put_digits(char* to, uint64_t value, int width) {
    char digits[20];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0 || n < width);
    while (n > 0) *to++ = digits[--n];
    return to;
  }
  // Seconds with six decimals, from nanoseconds.
  static char* put_seconds(char* to, uint64_t ns) {
    to = put_digits(to, ns / 1000000000u, 1);
    *to++ = '.';
    return put_digits(to, ns % 1000000000u / 1000u, 6);
  }
  // The local date and time, with six decimals; the conversion is done once a second.
  char* put_wall_clock(char* to, uint64_t ns) {
    auto seconds = static_cast<std::time_t>(ns / 1000000000u);
    if (!clock_known_ || seconds != clock_second_) {
      std::tm local{};
      localtime_r(&seconds, &local);
      clock_size_ = std::strftime(clock_text_, sizeof clock_text_, "%Y-%m-%d %H:%M:%S", &local);
      clock_second_ = seconds;
      clock_known_ = true;
    }
    to = put_text(to, std::string_view(clock_text_, clock_size_));
    *to++ = '.';
    return put_digits(to, ns % 1000000000u / 1000u, 6);
  }

  sink& out_;
  bool hex_;
  bool wall_clock_;
  bool started_ = false;
  uint64_t first_ = 0;
  uint64_t previous_ = 0;
  bool clock_known_ = false;
  std::time_t clock_second_ = 0;
  char clock_text_[64];
  size_t clock_size_ = 0;
};

}  // namespace dump
