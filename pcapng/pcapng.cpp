/*
 * Builds pcapng blocks in memory and reads them back from a stdio stream. The put_ functions
 * append to the caller's string, bracketed by begin_block and end_block, which patches in the
 * length. On the way back, next() has read_block load and check a block in block_, then hands it
 * to the parser for its type. Section headers and interface descriptions leave state behind (byte
 * order, interface list) that later packets are decoded with, so blocks must be taken in file
 * order. skim() walks the same stream by seeking and serves a writer that wants to append.
 */
#include "pcapng/pcapng.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>

namespace pcapng {
namespace {

// Apart from the end marker and the comment, a code has meaning only within its block type, so
// each parser compares just the codes of its own block.
constexpr uint16_t end_of_options = 0;
constexpr uint16_t opt_comment = 1;
constexpr uint16_t shb_userappl = 4;
constexpr uint16_t if_name = 2;
constexpr uint16_t if_description = 3;
constexpr uint16_t if_speed = 8;
constexpr uint16_t if_tsresol = 9;

// No block of ours comes near this; a length beyond it is a damaged file, not a reason to
// take the memory.
constexpr uint32_t largest_block = 16u << 20;

// Rounds up to a multiple of 4: 5 becomes 8, 8 stays 8.
size_t padded(size_t n) {
  return (n + 3) & ~size_t{3};
}

// Writes the value in host byte order. T sets the width of the field in the file, which is why
// callers spell out their casts and types.
template <typename T>
void put(std::string& out, T value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

void put_bytes(std::string& out, const void* data, size_t size) {
  out.append(static_cast<const char*>(data), size);
  out.append(padded(size) - size, '\0');
}

// The stored size is the unpadded one; a reader rounds it up itself to find the next option.
void put_option(std::string& out, uint16_t code, const void* value, size_t size) {
  put(out, code);
  put(out, static_cast<uint16_t>(size));
  put_bytes(out, value, size);
}

// A block is its type, its total length, the body and the total length again: the length is
// filled in once the body is there.
size_t begin_block(std::string& out, uint32_t type) {
  // An offset rather than a pointer, since later appends may move the string's memory.
  size_t start = out.size();
  put(out, type);
  put(out, uint32_t{0});
  return start;
}

void end_block(std::string& out, size_t start) {
  put(out, end_of_options);
  put(out, uint16_t{0});
  // The 4 added is the trailing length, not yet appended. A packet of 5 bytes without comment has
  // 8 of head, 20 of fields, 8 of padded data and 4 of end marker: 40, so the total is 44.
  auto total = static_cast<uint32_t>(out.size() - start + 4);
  std::memcpy(out.data() + start + 4, &total, 4);
  put(out, total);
}

}  // namespace

std::string interface_name(unsigned line, std::string_view device) {
  std::string name = "COM" + std::to_string(line);
  if (!device.empty()) name.append(" ").append(device);
  return name;
}

std::optional<char> interface_line(std::string_view name) {
  // The size test guarantees that name[3] exists; a bare "COM" names no line.
  if (name.size() < 4 || !name.starts_with("COM")) return std::nullopt;
  return name[3];
}

void put_section_header(std::string& out) {
  size_t start = begin_block(out, section_header);
  put(out, byte_order_magic);
  put(out, uint16_t{1});  // version 1.0
  put(out, uint16_t{0});
  put(out, int64_t{-1});  // section length not given: a journal grows as it is written
  put_option(out, shb_userappl, application.data(), application.size());
  end_block(out, start);
}

void put_interface(std::string& out, std::string_view name, uint64_t speed,
                   std::string_view description) {
  size_t start = begin_block(out, interface_description);
  put(out, link_type);
  put(out, uint16_t{0});
  put(out, uint32_t{0});  // no snap length
  put_option(out, if_name, name.data(), name.size());
  if (!description.empty()) put_option(out, if_description, description.data(), description.size());
  put_option(out, if_speed, &speed, sizeof speed);
  // Must agree with put_packet, which stores its times as nanoseconds unconverted.
  put_option(out, if_tsresol, &nanoseconds, 1);
  end_block(out, start);
}

void put_packet(std::string& out, uint32_t interface, uint64_t time_ns, const uint8_t* data,
                size_t size, std::string_view comment) {
  size_t start = begin_block(out, enhanced_packet);
  put(out, interface);
  // The high half goes first whatever the byte order; only the bytes within each half follow the
  // host.
  put(out, static_cast<uint32_t>(time_ns >> 32));
  put(out, static_cast<uint32_t>(time_ns));
  // Captured and original length are the same, as the data is stored uncut.
  put(out, static_cast<uint32_t>(size));
  put(out, static_cast<uint32_t>(size));
  put_bytes(out, data, size);
  if (!comment.empty()) put_option(out, opt_comment, comment.data(), comment.size());
  end_block(out, start);
}

// Skips bytes 4 to 7, the block length, and accepts the magic in either byte order.
bool starts_pcapng(const uint8_t* first, size_t size) {
  uint32_t type, magic;
  if (size < 12) return false;
  std::memcpy(&type, first, 4);
  std::memcpy(&magic, first + 8, 4);
  return type == section_header &&
         (magic == byte_order_magic || magic == __builtin_bswap32(byte_order_magic));
}

uint16_t reader::u16(size_t at) const {
  uint16_t v;
  std::memcpy(&v, block_.data() + at, 2);
  return swapped_ ? static_cast<uint16_t>(v << 8 | v >> 8) : v;
}

uint32_t reader::u32(size_t at) const {
  uint32_t v;
  std::memcpy(&v, block_.data() + at, 4);
  return swapped_ ? __builtin_bswap32(v) : v;
}

// Keeps the first error, the one nearest the cause, and returns false so that a caller can fail
// and return in one statement.
bool reader::fail(std::string what) {
  if (error_.empty()) error_ = std::move(what);
  return false;
}

std::string reader::where(const char* what) const {
  return where(what, "%s", "");
}

std::string reader::where(const char* what, const char* rest, ...) const {
  char text[160];
  va_list args;
  va_start(args, rest);
  std::vsnprintf(text, sizeof text, rest, args);
  va_end(args);
  return std::string(what) + " at offset " + std::to_string(block_at_) + text;
}

// From the bytes read ahead first, then from the file.
size_t reader::read(void* to, size_t size) {
  size_t ahead = std::min(size, first_.size() - first_taken_);
  if (ahead > 0) std::memcpy(to, first_.data() + first_taken_, ahead);
  // first_taken_ only grows, so once the bytes read ahead are used up, reads go straight to the
  // stream. at_ counts both sources, which keeps offsets true to the file.
  first_taken_ += ahead;
  size_t got = ahead;
  if (ahead < size) got += std::fread(static_cast<uint8_t*>(to) + ahead, 1, size - ahead, in_);
  at_ += got;
  return got;
}

// The whole block into block_, its type out; false at the end of the file or on an error.
bool reader::read_block(uint32_t& type) {
  uint8_t head[12];
  // Noted before anything is consumed, so that messages and packet.offset give the block's start.
  block_at_ = at_;
  size_t got = read(head, 8);
  // A clean end leaves error_ empty, which is how a caller tells it from a failure.
  if (got == 0 && !std::ferror(in_)) return false;
  if (got < 8) {
    if (std::ferror(in_)) return fail(std::strerror(errno));
    return fail(where("the file ends inside the block"));
  }
  std::memcpy(&type, head, 4);
  // This type reads the same with its bytes reversed, so it can be recognised before the section's
  // byte order is known.
  if (type == section_header) {
    // The byte order is the section's: its magic says which, before the length is read.
    if (read(head + 8, 4) != 4) return fail(where("the file ends inside the block"));
    uint32_t magic;
    std::memcpy(&magic, head + 8, 4);
    if (magic == byte_order_magic)
      swapped_ = false;
    else if (magic == __builtin_bswap32(byte_order_magic))
      swapped_ = true;
    else
      return fail(where("the section header", " has no byte-order magic (0x%08x)", magic));
  } else if (!in_section_) {
    return fail(where("the block", " (of type 0x%08x) comes before any section header", type));
  }
  // The head bytes already read go in first, so offsets into block_ count from the block's type
  // field. swapped_ must be settled by now, because u32 depends on it.
  block_.assign(head, head + (type == section_header ? 12 : 8));
  uint32_t length = u32(4);
  if (swapped_) type = __builtin_bswap32(type);
  // The 12 bytes of type and two lengths, plus the fixed fields: 16 for a section header, 8 for an
  // interface, 20 for a packet. The parsers read those fields without further checks.
  size_t least = type == section_header          ? 28
                 : type == interface_description ? 20
                 : type == enhanced_packet       ? 32
                                                 : 12;
  const char* what = type == section_header          ? "the section header"
                     : type == interface_description ? "the interface description"
                     : type == enhanced_packet       ? "the enhanced packet block"
                                                     : "the block";
  if (length < least) return fail(where(what, " has a length of %u < %zu", length, least));
  if (length % 4 != 0) return fail(where(what, " has a length of %u, not a multiple of 4", length));
  // Comes before the resize, so a damaged length cannot claim the memory.
  if (length > largest_block)
    return fail(where(what, " has a length of %u > %u", length, largest_block));
  size_t have = block_.size();
  block_.resize(length);
  if (read(block_.data() + have, length - have) != length - have) {
    if (std::ferror(in_)) return fail(std::strerror(errno));
    return fail(where("the file ends inside the block", ", of length %u", length));
  }
  if (uint32_t end = u32(length - 4); end != length)
    return fail(where(what, " has a length of %u at its start and %u at its end", length, end));
  if (type == section_header && u16(12) != 1)
    return fail(where(what, " has major version %u, not 1", u16(12)));
  return true;
}

template <typename F>
void reader::options(size_t at, F&& each) const {
  // Leaves out the trailing length. An option that would run past this point ends the walk
  // quietly, keeping those already delivered.
  size_t end = block_.size() - 4;
  while (at + 4 <= end) {
    uint16_t code = u16(at), size = u16(at + 2);
    at += 4;
    if (code == end_of_options || at + size > end) return;
    each(code, at, size);
    at += padded(size);
  }
}

void reader::read_section_header() {
  in_section_ = true;
  ++section_;
  // Packets name interfaces by their index within the section, so numbering starts afresh here.
  interfaces_.clear();
  application_.clear();
  options(24, [&](uint16_t code, size_t at, uint16_t size) {
    if (code == shb_userappl)
      application_.assign(reinterpret_cast<const char*>(block_.data() + at), size);
  });
}

void reader::read_interface() {
  interface i;
  i.link_type = u16(8);
  options(16, [&](uint16_t code, size_t at, uint16_t size) {
    if (code == if_name) {
      i.name.assign(reinterpret_cast<const char*>(block_.data() + at), size);
    } else if (code == if_description) {
      i.description.assign(reinterpret_cast<const char*>(block_.data() + at), size);
    } else if (code == if_speed && size == 8) {
      // u32 puts the bytes of each half right but not the halves: in a swapped section the first
      // word is the high one, despite the name low.
      uint64_t low = u32(at), high = u32(at + 4);
      // A 64-bit value in the section's order: its halves swap with its bytes.
      i.speed = swapped_ ? low << 32 | high : high << 32 | low;
    } else if (code == if_tsresol && size == 1) {
      uint8_t r = block_[at];
      uint64_t units = 1;
      // With the top bit set the rest is a power of two, otherwise the value is a power of ten:
      // 0x8A gives 1024 units a second, 6 gives 1000000.
      if (r & 0x80) {
        units = (r & 0x7F) < 64 ? uint64_t{1} << (r & 0x7F) : 0;
      } else {
        // Zero marks overflow: 10^19 still fits in 64 bits, 10^20 does not.
        for (int k = 0; k < r && units != 0; ++k) units = units > UINT64_MAX / 10 ? 0 : units * 10;
      }
      // A resolution that does not fit leaves the default of microseconds.
      if (units) i.units = units;
    }
  });
  // Added even when no option was understood: the position in the list is the number packets refer
  // to.
  interfaces_.push_back(std::move(i));
}

bool reader::read_packet(packet& p) {
  p.interface = u32(8);
  // Must precede the lookup of units below, which indexes with this number.
  if (p.interface >= interfaces_.size())
    return fail(where("the packet", " is of interface %u, where its section describes %zu",
                      p.interface, interfaces_.size()));
  uint64_t time = uint64_t{u32(12)} << 32 | u32(16);
  uint64_t units = interfaces_[p.interface].units;
  // In nanoseconds, exactly for the common resolutions; a time past what 64 bits of them hold
  // stays at the most they hold.
  if (units == 1000000000) {
    p.time_ns = time;
  } else if (units < 1000000000 && 1000000000 % units == 0) {
    // For microseconds scale is 1000, so a time of 1500000 becomes 1500000000 ns. Dividing the
    // maximum by scale tests for overflow without causing it.
    uint64_t scale = 1000000000 / units;
    p.time_ns = time > UINT64_MAX / scale ? UINT64_MAX : time * scale;
  } else {
    // For resolutions that do not divide a second's nanoseconds evenly, such as 1024 units; the
    // fraction is dropped.
    long double ns = static_cast<long double>(time) * 1e9L / units;
    p.time_ns = ns >= 0x1p64L ? UINT64_MAX : static_cast<uint64_t>(ns);
  }
  p.size = u32(20);
  // The fixed fields end at 28, and the padded data must stop before the trailing length.
  if (28 + padded(p.size) > block_.size() - 4)
    return fail(where("the packet",
                      " has a captured length of %u, past the end of its block of %zu", p.size,
                      block_.size()));
  // data and comment point into block_, so they hold only until the next block is read; a caller
  // that keeps a packet longer must copy them.
  p.data = block_.data() + 28;
  p.comment = {};
  options(28 + padded(p.size), [&](uint16_t code, size_t at, uint16_t size) {
    if (code == opt_comment)
      p.comment = std::string_view(reinterpret_cast<const char*>(block_.data() + at), size);
  });
  p.section = section_;
  p.offset = block_at_;
  return true;
}

// Reads the stream directly, past first_, and seeks in it, so it needs a seekable file positioned
// at its start. True with end.whole false means that a section was found but the file does not end
// cleanly after a block.
bool reader::skim(section_end& end) {
  end = {};
  struct stat st;
  if (::fstat(fileno(in_), &st) != 0) return false;
  for (;;) {
    uint8_t head[8];
    size_t got = std::fread(head, 1, 8, in_);
    if (got == 0 && !std::ferror(in_)) {
      end.whole = in_section_;
      return in_section_;
    }
    if (got < 8) return !std::ferror(in_) && in_section_;  // ends inside a block
    uint32_t type, length;
    std::memcpy(&type, head, 4);
    if (type == section_header) {
      // Read whole, from its start again: its byte order decides how the rest is read.
      if (std::fseek(in_, -8, SEEK_CUR) != 0) return in_section_;
      // read_block takes its offsets from at_, which the direct reads here do not advance.
      at_ = static_cast<uint64_t>(::ftello(in_));
      if (!read_block(type)) return in_section_;
      read_section_header();
      end.application = application_;
      end.swapped = swapped_;
      // Only the last section's count matters, so a new header restarts it.
      end.interfaces = 0;
      continue;
    }
    if (!in_section_) return false;
    std::memcpy(&length, head + 4, 4);
    if (swapped_) {
      type = __builtin_bswap32(type);
      length = __builtin_bswap32(length);
    }
    if (length < 12 || length % 4 != 0) return true;  // damaged: not whole
    if (type == interface_description) ++end.interfaces;
    off_t next = ::ftello(in_) - 8 + static_cast<off_t>(length);
    // Seeking past the end succeeds, and the next read would then look like a clean end; the size
    // comparison catches the cut block first.
    if (next > st.st_size) return true;
    if (::fseeko(in_, next, SEEK_SET) != 0) return false;
  }
}

bool reader::next(packet& p) {
  uint32_t type;
  // Blocks of other types have been consumed whole by read_block, so they are simply passed over.
  // Once error_ is set, further calls return false without reading.
  while (error_.empty() && read_block(type)) {
    if (type == section_header)
      read_section_header();
    else if (type == interface_description)
      read_interface();
    else if (type == enhanced_packet)
      return read_packet(p);
  }
  return false;
}

}  // namespace pcapng
