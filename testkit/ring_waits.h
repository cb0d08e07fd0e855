#pragma once
// The ring in tests: waits on the ring filled by a machine's interrupt thread, for the
// receiver tests, and its write-out read back. A header over the capture library, which those
// tests link.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "capture/ring.h"
#include "capture/ring_probe.h"
#include "testkit/check.h"
#include "testkit/process.h"

namespace testkit {

inline bool stored(uint64_t n) {
  return eventually([n] { return capture::ring_stored() >= n; });
}

// Everything the ring holds, taken.
inline std::vector<uint8_t> ring_bytes() {
  std::vector<uint8_t> bytes;
  for (uint8_t t; capture::ring_take(t);) bytes.push_back(t);
  return bytes;
}

// The capture file the write-out with the shown count m makes, read back from a temporary
// file; a write-out that fails is reported as the test's failure.
inline std::vector<uint8_t> written_out(int32_t m) {
  std::vector<uint8_t> back;
  std::FILE* f = std::tmpfile();
  if (f == nullptr) {
    report_failure("no temporary file for the write-out");
    return back;
  }
  if (!capture::ring_write(f, m)) report_failure("the write-out failed");
  std::rewind(f);
  for (int ch; (ch = std::fgetc(f)) != EOF;) back.push_back(static_cast<uint8_t>(ch));
  std::fclose(f);
  return back;
}

}  // namespace testkit
