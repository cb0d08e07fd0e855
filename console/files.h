#pragma once
// The run-time library's file open as the programs know it, where a directory is no file.
#include <cstdio>

namespace console {

// fopen, except that a name that opens a directory fails the open (errno EISDIR), as it
// does on the PC.
std::FILE* fopen(const char* name, const char* mode);

}  // namespace console
