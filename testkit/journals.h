#pragma once
// Journals in tests: made from packets for a reader to read, and read back by our own reader,
// by tshark and by capinfos.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "pcapng/pcapng.h"
#include "testkit/check.h"
#include "testkit/process.h"

namespace testkit {

// A packet to write: its interface by number, in the order the section describes them.
struct journal_entry {
  uint32_t interface;
  uint64_t time_ns;
  std::string bytes;
  std::string comment;
};

// One section with an interface of each name at 9600 baud, then the packets: twintap's two
// lines unless other names are given.
std::string journal_of(const std::vector<journal_entry>& packets,
                       const std::vector<std::string>& names = {"COM1 /dev/pts/90",
                                                                "COM2 /dev/pts/91"});

// A packet read back, its interface by name.
struct journal_packet {
  std::string interface;
  uint64_t time_ns = 0;
  std::string bytes;
  std::string comment;  // a note of ours, or a comment tshark shows
};

// What our reader finds: the packets, the interfaces and its complaint, if any.
struct journal_reading {
  std::vector<journal_packet> packets;
  std::vector<pcapng::interface> interfaces;
  std::string error;

  std::vector<std::string> interface_names() const;
};
journal_reading read_journal(std::FILE* f);
// "cannot open PATH" as the error where the file cannot be opened.
journal_reading read_journal(const std::string& path);

// What a run of a helper program said, its root warning taken off: tshark run as root warns
// first.
struct said {
  exit_result end;
  std::string out, err;
};
said run_helper(const std::vector<std::string>& argv);

// The packets as tshark reads them, in packets: time, interface name, bytes and comment.
// Fails where tshark fails or says anything on standard error.
check tshark_reading(const std::string& path, std::vector<journal_packet>& packets);
// capinfos finds nothing wrong with the file.
check capinfos_reads(const std::string& path);

}  // namespace testkit
