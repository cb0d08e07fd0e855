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

}  // namespace console
