#pragma once
// The run-time library's file open and close as the programs know them, where a directory is
// no file and an output that stops taking bytes cannot hang the close.
#include <cstdio>

namespace console {

// fopen, except that a name that opens a directory fails the open (errno EISDIR), as it
// does on the PC. A file opened for writing keeps what is written to it until the close
// (up to a capture's worth and more).
std::FILE* fopen(const char* name, const char* mode);

// fclose: what the stream holds goes out with a bound (platform/bounded_write.h), so a
// reader that stops reading (a FIFO) fails the close (EOF, errno ETIMEDOUT) instead of
// hanging it.
int fclose(std::FILE* stream);

// Whether a file opened for reading is no regular file (a pipe, a terminal, a device), whose
// read can wait for its input as long as the writer takes: the console then holds nothing
// from one write to the next.
bool reads_may_wait();

}  // namespace console
