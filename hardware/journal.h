#pragma once
// The journal: every tagged byte the handlers store, appended to the file that
// TWINTAP_JOURNAL names, across every lap of the ring. The handlers only copy the byte into a
// buffer; a thread of its own writes the buffer out at least every half second, at once when
// it is half full, and completely when the journal is closed. A byte that finds the buffer
// full, or that could not be written, is counted as lost.
#include <cstdint>
#include <cstdio>

namespace hardware {

// The file that TWINTAP_JOURNAL names, or nullptr when it is unset or empty.
const char* journal_name();

// Opens the journal for appending and starts its thread; nothing to do without a name. 0, or
// the errno of the open that failed; EEXIST when the journal is the file capture is written
// to (by whatever name, and not a device), which its appends would corrupt. Its close is
// added to the way out, so the journal is written completely however the process ends.
int journal_open(std::FILE* capture);

// Interrupt context: one byte more for the journal. Does nothing while it is not open.
void journal_put(uint8_t tagged);

// Writes out what the buffer holds, stops the thread and closes the file; the bytes lost
// since the open, 0 when none (or no journal). Safe to call more than once and from any
// thread; the reason of the first failed write in error, 0 for one that did not keep up.
uint64_t journal_close(int& error);

}  // namespace hardware
