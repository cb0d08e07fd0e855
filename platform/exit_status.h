#pragma once
// The exit statuses of the programs, one table for all of them. A status has one name for one
// meaning; where two meanings share a number, they belong to different programs (the README's
// tables say which). An end by signal n is the system's 128 + n.
#include <cerrno>

namespace platform::status {

inline constexpr int ok = 0;
inline constexpr int usage = 1;         // every program: the command line is wrong
inline constexpr int input_open = 1;    // tapshow, tapdump: the file to show cannot be opened
inline constexpr int output_open = 2;   // twintap: the capture file or the journal cannot be
                                        // opened
inline constexpr int input_read = 2;    // tapshow, tapdump: a read of the file failed
inline constexpr int bad_rate = 3;      // twintap: not one of the rates
inline constexpr int output_write = 3;  // tapshow, tapdump: standard output cannot be written
inline constexpr int port_open = 4;     // twintap, tapcap: a serial port cannot be opened or held
inline constexpr int output_lost = 5;   // twintap: the capture file or the journal not written
                                        // whole
inline constexpr int no_resource = 6;   // every program: a thread, memory, a descriptor
inline constexpr int lines_gone = 7;    // tapcap: every line gone for longer than --give-up

// A failure for want of a resource (descriptors, memory), not of the thing asked for: ends
// with no_resource wherever it comes.
inline bool short_of(int err) {
  return err == EMFILE || err == ENFILE || err == ENOMEM;
}

}  // namespace platform::status
