// The journal reader on random files: each packet it gives is the bytes of a whole block of
// the file at the offset it names, its comment inside that block; the offsets go forward and
// an error names a block that starts inside the file; what it reads does not change with how
// much of the file was read ahead; and a file it reads to its end without an error is one
// that the skim of a writer carrying it on takes as whole, with the same last section.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pcapng/pcapng.h"

namespace {

namespace pcapng = pcapng;

[[noreturn]] void fail(const char* what, unsigned long long a = 0, unsigned long long b = 0) {
  std::fprintf(stderr, "fuzz_pcapng: %s (%llu, %llu)\n", what, a, b);
  std::abort();
}

uint32_t u32(const uint8_t* at, bool swapped) {
  uint32_t v;
  std::memcpy(&v, at, 4);
  return swapped ? __builtin_bswap32(v) : v;
}

struct read_packet {
  uint32_t interface;
  uint64_t time_ns;
  std::string bytes;
  std::string comment;
  uint32_t section;
  uint64_t offset;
  bool operator==(const read_packet&) const = default;
};

struct reading {
  std::vector<read_packet> packets;
  std::string error;
  std::string application;
  size_t interfaces = 0;
};

// The file as a descriptor of its own, for the reads and the skim's look at its size.
std::FILE* file_of(const uint8_t* data, size_t size, long from) {
  int fd = ::memfd_create("journal", MFD_CLOEXEC);
  if (fd < 0) fail("no memfd");
  for (size_t done = 0; done < size;) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) fail("memfd write");
    done += static_cast<size_t>(n);
  }
  std::FILE* f = ::fdopen(fd, "rb");
  if (f == nullptr || std::fseek(f, from, SEEK_SET) != 0) fail("memfd stream");
  return f;
}

// Where the packet says its block is, that block is whole in the file, in one byte order or
// the other, with the packet's bytes and comment inside it.
void check_packet(const pcapng::packet& p, const uint8_t* data, size_t size) {
  if (p.offset > size || size - p.offset < 32) fail("a packet's block past the file", p.offset);
  const uint8_t* block = data + p.offset;
  bool placed = false;
  for (bool swapped : {false, true}) {
    uint32_t length = u32(block + 4, swapped);
    if (u32(block, swapped) != pcapng::enhanced_packet || length > size - p.offset || length < 32 ||
        u32(block + length - 4, swapped) != length || u32(block + 8, swapped) != p.interface ||
        u32(block + 20, swapped) != p.size)
      continue;
    if (p.size > length - 32) fail("packet bytes past their block", p.size, length);
    if (std::memcmp(block + 28, p.data, p.size) != 0) fail("packet bytes not the file's");
    if (!p.comment.empty()) {
      // The comment lies after the bytes, where the block's copy holds it.
      auto from = static_cast<size_t>(reinterpret_cast<const uint8_t*>(p.comment.data()) - p.data);
      if (from < p.size || from > length - 32 || p.comment.size() > length - 32 - from)
        fail("a comment outside its block", from, p.comment.size());
      if (std::memcmp(block + 28 + from, p.comment.data(), p.comment.size()) != 0)
        fail("a comment not the file's");
    }
    placed = true;
    break;
  }
  if (!placed) fail("a packet where the file has no such block", p.offset);
}

// The offset an error names, past "at offset ": inside the file, after every packet's.
void check_error(const std::string& error, size_t size, const reading& r) {
  size_t at = error.find(" at offset ");
  if (at == std::string::npos) return;
  unsigned long long offset = std::strtoull(error.c_str() + at + 11, nullptr, 10);
  if (offset >= size) fail("an error at an offset past the file", offset, size);
  if (!r.packets.empty() && offset <= r.packets.back().offset)
    fail("an error before the last packet", offset, r.packets.back().offset);
}

reading read_all(pcapng::reader& r, const uint8_t* data, size_t size) {
  reading out;
  pcapng::packet p;
  uint32_t section = 0;
  while (r.next(p)) {
    if (p.interface >= r.interfaces().size())
      fail("a packet of no interface", p.interface, r.interfaces().size());
    if (p.section < section || p.section == 0) fail("sections out of order", p.section, section);
    if (!out.packets.empty() && p.offset <= out.packets.back().offset)
      fail("packets out of order", p.offset, out.packets.back().offset);
    section = p.section;
    check_packet(p, data, size);
    out.packets.push_back({p.interface, p.time_ns,
                           std::string(reinterpret_cast<const char*>(p.data), p.size),
                           std::string(p.comment), p.section, p.offset});
  }
  out.error = r.error();
  out.application = r.application_of_section();
  out.interfaces = r.interfaces().size();
  check_error(out.error, size, out);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::FILE* f = file_of(data, size, 0);
  pcapng::reader whole(f);
  reading all = read_all(whole, data, size);
  std::fclose(f);

  // The same file with a part of it read ahead, as tapdump does for its look at the type.
  size_t ahead = size == 0 ? 0 : data[0] % (size + 1);
  f = file_of(data, size, static_cast<long>(ahead));
  pcapng::reader split(f, data, ahead);
  reading again = read_all(split, data, size);
  std::fclose(f);
  if (again.packets != all.packets) fail("packets change with the read ahead", ahead);
  if (again.error != all.error) fail("the error changes with the read ahead", ahead);

  f = file_of(data, size, 0);
  pcapng::section_end end;
  bool ours = pcapng::reader(f).skim(end);
  std::fclose(f);
  if (size > 0 && all.error.empty()) {
    if (!ours || !end.whole) fail("a file read whole that the skim does not take", size);
    if (end.interfaces != all.interfaces)
      fail("the skim's interfaces unlike the reading's", end.interfaces, all.interfaces);
    if (end.application != all.application) fail("the skim's application unlike the reading's");
  }
  return 0;
}
