#pragma once
// Output that cannot hang a run: a write that gives up on a descriptor that takes nothing for
// a bounded time, however long it has been moving before. The capture file, the journal and
// the terminal go out this way.
#include <chrono>
#include <cstddef>

namespace platform {

// How long an output may take nothing before it is abandoned.
inline constexpr std::chrono::milliseconds default_stall_bound{2000};
std::chrono::milliseconds stall_bound();
// A shorter bound for the process, so that the suite need not wait out the default; never a
// longer one, since the bound is what keeps an ending from hanging.
void shorten_stall_bound(std::chrono::milliseconds bound);
// The bound from the environment's TWINTAP_STALL_MS (milliseconds, shorter than the default
// only), read once at a program's start.
void stall_bound_from_environment();

// Writes all of size bytes: 0, or the errno of the failure: the write's own, or ETIMEDOUT for
// an output that took nothing for stall_bound() (or, once writes are cut, for a moment, unless it
// has taken bytes after it was found full in this write: a reader that reads is waited for). A
// descriptor in blocking mode is written only as far as poll says it takes bytes, so give a
// description of its own with O_NONBLOCK where the output can fill (own_description).
int bounded_write(int fd, const void* data, std::size_t size);
// The same with a bound of the caller's (the cut still shortens it), and how many bytes went
// in written whatever the outcome: a writer that must look up now and then (the journal's,
// which is also told to stop) writes in slices of its own.
int bounded_write(int fd, const void* data, std::size_t size, std::chrono::milliseconds stall,
                  std::size_t& written);

// A description of its own, non-blocking, for the file of fd where that can block (a
// terminal, a pipe): fd's own flags, shared with whoever else holds it, stay as they are. -1
// where none can be had (then bounded_write on fd itself is all there is); close it after use.
int own_description(int fd);

// Standard output, and standard error where it is the same file, get a description of their
// own that never blocks: an output given up holds no message or stream flush on the way out.
void never_block_on_stdout();

// A later end signal has come while the run ends: from now on an output that does not move
// is given up at once, so the ending finishes; one that has read since it was full is not.
void cut_writes();
bool writes_cut();

}  // namespace platform
