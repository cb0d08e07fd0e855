#pragma once
// The capture file: the tagged bytes of one capture, oldest first, and nothing else: no
// header, no trailer, every value 0x00-0xFF as it is. 0 to 65536 bytes.
namespace format {

// Binary modes: no byte is translated, 0x1A is data.
constexpr const char* capture_write_mode = "wb";
constexpr const char* capture_read_mode = "rb";

}  // namespace format
