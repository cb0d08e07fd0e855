/*
 * Builds pcapng journals from packets and reads them back in two ways, through the project's own
 * reader and through tshark, so that tests can compare the two; capinfos serves as a further check
 * of a file. The outside tools go through run_helper, which collects their exit result and both
 * output streams in a scratch directory.
 */
#include "testkit/journals.h"

#include <sstream>

#include "testkit/files.h"

namespace testkit {

std::string journal_of(const std::vector<journal_entry>& packets,
                       const std::vector<std::string>& names) {
  std::string out;
  pcapng::put_section_header(out);
  // Interfaces are numbered by the order they are put here, so an entry with interface 1 belongs
  // to the second name. They have to precede the packets that refer to them.
  for (const std::string& name : names) pcapng::put_interface(out, name, 9600);
  for (const journal_entry& p : packets)
    pcapng::put_packet(out, p.interface, p.time_ns,
                       reinterpret_cast<const uint8_t*>(p.bytes.data()), p.bytes.size(), p.comment);
  return out;
}

std::vector<std::string> journal_reading::interface_names() const {
  std::vector<std::string> names;
  for (const pcapng::interface& i : interfaces) names.push_back(i.name);
  return names;
}

journal_reading read_journal(std::FILE* f) {
  journal_reading r;
  pcapng::reader in(f);
  pcapng::packet p;
  // The loop ends both at the end of the journal and at an error, so packets read before a fault
  // are kept and r.error tells the two apart.
  while (in.next(p))
    r.packets.push_back({in.interfaces()[p.interface].name, p.time_ns,
                         std::string(reinterpret_cast<const char*>(p.data), p.size),
                         std::string(p.comment)});
  r.interfaces = in.interfaces();
  r.error = in.error();
  return r;
}

journal_reading read_journal(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return {{}, {}, "cannot open " + path};
  journal_reading r = read_journal(f);
  std::fclose(f);
  return r;
}

said run_helper(const std::vector<std::string>& argv) {
  scratch_dir d;
  child c(argv, "/dev/null", d.file("out"), d.file("err"));
  // Braced initialisers are evaluated from left to right, so wait() has returned before the output
  // files are read.
  said s{c.wait(), read_file(d.file("out")).value_or(""), read_file(d.file("err")).value_or("")};
  if (s.err.starts_with("Running as user \"root\"")) s.err.erase(0, s.err.find('\n') + 1);
  return s;
}

namespace {

std::string unhex(const std::string& hex) {
  std::string bytes;
  // Takes two digits at a time, so "4a6f" gives the bytes 0x4A and 0x6F; a single digit left at
  // the end is dropped.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

}  // namespace

check tshark_reading(const std::string& path, std::vector<journal_packet>& packets) {
  // The fields come out separated by tabs in the order of the -e options, and the getline calls
  // below rely on that order.
  said s = run_helper({"tshark", "-r", path, "-T", "fields", "-e", "frame.time_epoch", "-e",
                       "frame.interface_name", "-e", "data", "-e", "frame.comment"});
  if (!exited_with(s.end, 0) || !s.err.empty())
    return check::fail() << "tshark: " << s.end << "\n" << s.err;
  std::istringstream out(s.out);
  std::string row;
  while (std::getline(out, row)) {
    journal_packet p;
    std::istringstream fields(row);
    std::string time, hex;
    std::getline(fields, time, '\t');
    std::getline(fields, p.interface, '\t');
    std::getline(fields, hex, '\t');
    std::getline(fields, p.comment, '\t');
    size_t dot = time.find('.');
    // Whole seconds and fraction are converted as integers, as a double could not hold an epoch
    // time to the nanosecond. The fraction is padded and cut to nine digits: "12.5" gives
    // 12000000000 plus 500000000.
    p.time_ns = std::stoull(time.substr(0, dot)) * 1000000000u;
    if (dot != std::string::npos)
      p.time_ns += std::stoull((time.substr(dot + 1) + "000000000").substr(0, 9));
    p.bytes = unhex(hex);
    // Packets are appended; what the caller's vector already held stays in front.
    packets.push_back(std::move(p));
  }
  return check::pass();
}

check capinfos_reads(const std::string& path) {
  said s = run_helper({"capinfos", path});
  if (!exited_with(s.end, 0) || !s.err.empty())
    return check::fail() << "capinfos " << path << ": " << s.end << "\n" << s.err;
  return check::pass();
}

}  // namespace testkit
