// tapdump: lists a capture file or a journal as text, one output line for each run of
// characters from one line: the line's number, two spaces, and the run in caret notation.
// With --hex each line also gives the run's offset in the file and its data bytes in hex.
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "console/files.h"
#include "format/capture_file.h"
#include "format/tagged.h"
#include "platform/exit_status.h"
#include "platform/start.h"

namespace {

// "1  " and a run of this width keep each output line under 80 columns.
constexpr int text_width = 76;
// With the offset and the hex in front, a run holds at most this many bytes:
// 3 + 8 + 2 + (12 * 3 - 1) + 2 + 12 * 2 = 74 columns.
constexpr int hex_run = 12;
constexpr int offset_digits = 8;

const char usage_text[] =
    "Usage: tapdump [--hex] FILE\n"
    "Lists a capture file or a journal of twintap as text: one output line for each run of\n"
    "characters from one line, \"1\" (COM1) or \"2\" (COM2), two spaces, and the run in caret\n"
    "notation (^M, ^[, 0x7F as ^?).\n"
    "  --hex   also the offset of the run in the file and its data bytes in hex\n";

// How a tagged byte is listed: its line and its data in caret notation (itself, or a caret
// and the character 0x40 above it; 0x7F is ^?), one table entry for each of the 256 values.
struct glyph {
  char text[2];
  uint8_t width;
  uint8_t line;
  uint8_t data;
};
constexpr glyph glyph_of(uint8_t tagged) {
  uint8_t data = format::data_of(tagged);
  auto line = static_cast<uint8_t>(format::line_of(tagged));
  if (data < 0x20) return {{'^', static_cast<char>(data + 0x40)}, 2, line, data};
  if (data == 0x7F) return {{'^', '?'}, 2, line, data};
  return {{static_cast<char>(data), 0}, 1, line, data};
}
struct glyph_table {
  glyph of[256];
  constexpr glyph_table() : of() {
    for (int i = 0; i < 256; ++i) of[i] = glyph_of(static_cast<uint8_t>(i));
  }
};
constexpr glyph_table glyphs;

constexpr char hex_digits[] = "0123456789abcdef";

// Writes the listing as the bytes come, through a buffer of its own that goes out when it
// runs short.
class lister {
 public:
  lister(std::FILE* out, bool hex) : out_(out), hex_(hex) {}

  void put(const uint8_t* bytes, size_t n) {
    if (hex_)
      put_runs<true>(bytes, n);
    else
      put_runs<false>(bytes, n);
  }

  // The last run ended, then everything to the stream. False when the output failed.
  bool finish() {
    end_run();
    flush();
    if (ok_ && std::fflush(out_) != 0) fail();
    return ok_;
  }

  bool ok() const { return ok_; }
  // The reason of the failed write.
  int error() const { return error_; }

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
        char* slot = buf_ + hex_at_ + 3 * (width_ / 2);
        slot[0] = hex_digits[g.data >> 4];
        slot[1] = hex_digits[g.data & 0x0F];
      }
      buf_[used_] = g.text[0];
      buf_[used_ + 1] = g.text[1];
      used_ += g.width;
      width_ += cost;
      // A line feed ends its run, so each line of the traffic starts an output line.
      if (g.data == 0x0A) end_run();
    }
    offset_ += n;
  }

  void end_run() {
    if (line_ == 0) return;
    buf_[used_++] = '\n';
    line_ = 0;
  }

  // "N  ", and with --hex the offset and room for the hex, laid out in full now so that the
  // text can follow at once.
  void start_run(uint8_t line, uint64_t offset) {
    end_run();
    // The longest output line fits in what is left.
    if (sizeof buf_ - used_ < 256) flush();
    char* p = buf_ + used_;
    *p++ = static_cast<char>('0' + line);
    *p++ = ' ';
    *p++ = ' ';
    if (hex_) {
      int digits = offset_digits;
      while (digits < 16 && (offset >> (4 * digits)) != 0) ++digits;
      for (int d = digits - 1; d >= 0; --d) *p++ = hex_digits[(offset >> (4 * d)) & 0x0F];
      *p++ = ' ';
      *p++ = ' ';
      hex_at_ = static_cast<size_t>(p - buf_);
      std::memset(p, ' ', 3 * hex_run + 1);
      p += 3 * hex_run + 1;
    }
    used_ = static_cast<size_t>(p - buf_);
    line_ = line;
    width_ = 0;
  }

  void flush() {
    if (used_ > 0 && ok_ && std::fwrite(buf_, 1, used_, out_) != used_) fail();
    used_ = 0;
  }

  void fail() {
    ok_ = false;
    error_ = errno;
  }

  std::FILE* out_;
  bool hex_;
  bool ok_ = true;
  int error_ = 0;
  uint64_t offset_ = 0;  // in the file, of the first byte of the next block
  // The run being written: its line (0: none), its cost so far, where its hex goes.
  uint8_t line_ = 0;
  int width_ = 0;
  size_t hex_at_ = 0;
  char buf_[65536];
  size_t used_ = 0;
};

uint8_t block[65536];

}  // namespace

int main(int argc, char** argv) {
  // Nothing to give back: the reader gone, the listing ends there, as cat does.
  platform::start_process(platform::broken_pipe::ends);
  bool hex = false;
  const char* name = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--hex") {
      hex = true;
    } else if (arg == "--help") {
      std::fputs(usage_text, stdout);
      return platform::status::ok;
    } else if (arg.starts_with("-") || name != nullptr) {
      std::fputs(usage_text, stderr);
      return platform::status::usage;
    } else {
      name = argv[i];
    }
  }
  if (name == nullptr) {
    std::fputs(usage_text, stderr);
    return platform::status::usage;
  }
  // A directory is no file to list, as for tapshow: refused at the open.
  std::FILE* source = console::fopen(name, format::capture_read_mode);
  if (source == nullptr) {
    std::fprintf(stderr, "Failed to open input file %s: %s\n", name, std::strerror(errno));
    return platform::status::input_open;
  }
  // Static: its buffer is larger than a stack should carry.
  static lister listing(stdout, hex);
  for (;;) {
    size_t n = std::fread(block, 1, sizeof block, source);
    listing.put(block, n);
    if (!listing.ok()) break;
    if (n < sizeof block) {
      if (std::ferror(source)) {
        int err = errno;
        listing.finish();
        std::fprintf(stderr, "Failed to read input file %s: %s\n", name, std::strerror(err));
        return platform::status::input_read;
      }
      break;
    }
  }
  std::fclose(source);
  if (!listing.finish()) {
    std::fprintf(stderr, "Failed to write standard output: %s\n", std::strerror(listing.error()));
    return platform::status::output_write;
  }
  return platform::status::ok;
}
