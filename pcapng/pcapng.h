#pragma once
// The journal's file format, pcapng: a section header, an interface description for each
// line, an enhanced packet block for each burst, every field in the writing host's byte order
// (the section header's byte-order magic tells a reader which that was).
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pcapng {

constexpr uint32_t section_header = 0x0A0D0D0A;
constexpr uint32_t interface_description = 0x00000001;
constexpr uint32_t enhanced_packet = 0x00000006;
constexpr uint32_t byte_order_magic = 0x1A2B3C4D;

// LINKTYPE_USER0: the bytes of a serial line, no framing of their own; a reader is told what
// to make of them (the README shows how for Wireshark).
constexpr uint16_t link_type = 147;
// The section's application, by which a reader knows a journal of ours.
constexpr std::string_view application = "twintap";

// Times in nanoseconds (if_tsresol 9).
constexpr uint8_t nanoseconds = 9;

// A line's interface is named by its COM port, then its host device where there is one:
// "COM1 /dev/ttyUSB0". The writer makes the name and the lister reads the line from it.
std::string interface_name(unsigned line, std::string_view device);
// The character that names the line in such a name ('1' in "COM1 ..."); none for a name that
// does not begin with a COM port.
std::optional<char> interface_line(std::string_view name);

// Appends one block to out.
void put_section_header(std::string& out);
// An interface: its name, its rate (if_speed) and, when not empty, its description.
void put_interface(std::string& out, std::string_view name, uint64_t speed,
                   std::string_view description = {});
// A packet of interface, stamped time_ns (nanoseconds since the epoch); a comment when not
// empty.
void put_packet(std::string& out, uint32_t interface, uint64_t time_ns, const uint8_t* data,
                size_t size, std::string_view comment);

// True when the file begins as a pcapng file does: a section header's block type and its
// byte-order magic.
bool starts_pcapng(const uint8_t* first, size_t size);

struct interface {
  uint16_t link_type = 0;
  std::string name;
  std::string description;
  uint64_t speed = 0;
  // Units of the packets' times a second, from if_tsresol (microseconds by default).
  uint64_t units = 1000000;
};

struct packet {
  uint32_t interface = 0;
  uint64_t time_ns = 0;
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  std::string_view comment;
  uint32_t section = 0;  // counted from 1
  uint64_t offset = 0;   // of its block in the file
};

// How a file ends, for a writer that carries on its last section: that section's
// application and byte order, the interfaces it describes, and whether the file ends where a
// block does.
struct section_end {
  std::string application;
  bool swapped = false;
  uint32_t interfaces = 0;
  bool whole = false;
};

// Reads a pcapng file block by block: memory as large as its largest block, whatever the
// file's length. Either byte order.
class reader {
 public:
  explicit reader(std::FILE* in) : in_(in) {}
  // The file's first bytes already read from in (a look at its type, where in cannot seek).
  reader(std::FILE* in, const uint8_t* first, size_t size) : in_(in), first_(first, first + size) {}

  // The next packet; false at the end of the file or on an error (then error() says which).
  bool next(packet& p);
  // Goes through the blocks from the start to the end of the file, reading only the heads
  // of all but section headers: false when it is no pcapng file or cannot be read.
  bool skim(section_end& end);
  // Empty, or what is wrong with the file or its reading.
  const std::string& error() const { return error_; }
  // The current section's interfaces and application (shb_userappl).
  const std::vector<interface>& interfaces() const { return interfaces_; }
  const std::string& application_of_section() const { return application_; }

 private:
  bool read_block(uint32_t& type);
  size_t read(void* to, size_t size);
  uint16_t u16(size_t at) const;
  uint32_t u32(size_t at) const;
  bool fail(std::string what);
  // What is wrong with the block being read: what, " at offset " and its offset, the rest.
  std::string where(const char* what) const;
  std::string where(const char* what, const char* rest, ...) const
      __attribute__((format(printf, 3, 4)));
  void read_section_header();
  void read_interface();
  bool read_packet(packet& p);
  // The options from at to the block's trailing length: code, value.
  template <typename F>
  void options(size_t at, F&& each) const;

  std::FILE* in_;
  std::vector<uint8_t> first_;
  size_t first_taken_ = 0;
  std::vector<uint8_t> block_;
  uint64_t at_ = 0;        // in the file, of the next byte to be read
  uint64_t block_at_ = 0;  // of the block being read
  bool swapped_ = false;
  bool in_section_ = false;
  uint32_t section_ = 0;
  std::vector<interface> interfaces_;
  std::string application_;
  std::string error_;
};

}  // namespace pcapng
