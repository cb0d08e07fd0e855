// tapdump: lists a capture file or a journal as text: each line's characters gathered into
// lines of text of their own, each printed as the line's number, two spaces and the text in
// caret notation. With --runs an output line is a run of characters from one line instead;
// with --hex such a run also gives its offset in the file and its data bytes in hex. With
// --follow a journal is listed as it grows; --summary gives one table of each line's traffic.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "console/files.h"
#include "dump/listers.h"
#include "format/capture_file.h"
#include "format/show_tagged.h"
#include "format/tagged.h"
#include "pcapng/pcapng.h"
#include "platform/exit_status.h"
#include "platform/retry.h"
#include "platform/start.h"

namespace {

const char usage_text[] =
    "Usage: tapdump [--runs | --hex] [--wall-clock] [-f | --follow] FILE\n"
    "       tapdump --summary FILE\n"
    "Lists a capture file or a journal of twintap as text: each line's characters gathered\n"
    "into lines of text, each printed as \"1\" (COM1) or \"2\" (COM2), two spaces, and the\n"
    "text in caret notation (^M, ^[, 0x7F as ^?), in the order they began.\n"
    "A journal (pcapng) is listed packet by packet: the line, the time from its first packet,\n"
    "the gap since the packet before, the line condition in brackets, and the bytes: printable\n"
    "ASCII as itself, \\\\ for a backslash, \\r \\n \\t, and \\xHH for every other value.\n"
    "  --runs        one output line for each run of characters from one line instead\n"
    "  --hex         runs, with the offset of each in the file and its data bytes in hex;\n"
    "                for a journal, each packet's bytes in hex before their text\n"
    "  --wall-clock  a journal's times as the host's local date and time\n"
    "  -f, --follow  a journal listed as it grows, each packet as it comes, until Ctrl-C\n"
    "                (a file) or the end of a FIFO or pipe\n"
    "  --summary     each line's bytes, packets, conditions, busiest second, gaps between\n"
    "                its packets and answer times, as one table\n";

// The input of --follow: a file at its end waits for more, looked at every follow_poll, and a
// FIFO or a pipe waits in its read, so the reader never meets an end but the FIFO's. What the
// listing holds goes out before any wait.
constexpr long follow_poll_ns = 40000000;
struct follow_source {
  int fd;
  bool follow;
  bool regular;  // a file, which has an end while it grows
  dump::sink* out;
};
ssize_t follow_read(void* cookie, char* to, size_t size) {
  auto* s = static_cast<follow_source*>(cookie);
  for (;;) {
    if (s->follow && !s->regular) {
      pollfd ready{s->fd, POLLIN, 0};
      if (poll(&ready, 1, 0) == 0) s->out->finish();
    }
    ssize_t n = platform::retry_interrupted([&] { return ::read(s->fd, to, size); });
    if (n != 0 || !s->follow || !s->regular) return n;
    s->out->finish();
    timespec pause{0, follow_poll_ns};
    nanosleep(&pause, nullptr);
  }
}

// --summary: one table of what each line said. Times are the packets', in milliseconds.
class summary {
 public:
  // A journal's packets; false with why in error as for the listing.
  bool add_journal(pcapng::reader& r, std::string& error) {
    journal_ = true;
    int previous_line = -1;
    uint64_t previous_time = 0;
    return dump::each_journal_packet(r, error, [&](const auto& i, const pcapng::packet& p) {
      int line = pcapng::interface_line(i.name) == '2' ? 1 : 0;
      line_total& l = lines_[line];
      if (packets_ == 0) first_ = p.time_ns;
      last_ = p.time_ns;
      ++packets_;
      l.bytes += p.size;
      if (l.packets > 0) l.gaps.push_back(ms(p.time_ns, l.last));
      ++l.packets;
      l.last = p.time_ns;
      if (!p.comment.empty()) ++l.conditions[std::string(p.comment)];
      uint64_t second = (p.time_ns - first_) / 1000000000u;
      if (l.second_bytes == 0 || second != l.second) {
        l.second = second;
        l.second_bytes = 0;
      }
      l.second_bytes += p.size;
      if (l.second_bytes > l.busiest_bytes) {
        l.busiest_bytes = l.second_bytes;
        l.busiest = second;
      }
      // An answer: the packet right after one of the other line.
      if (previous_line >= 0 && previous_line != line)
        l.answers.push_back(ms(p.time_ns, previous_time));
      previous_line = line;
      previous_time = p.time_ns;
      return true;
    });
  }
  uint64_t packets() const { return packets_; }
  // A capture file's tagged bytes.
  void add_capture(const uint8_t* bytes, size_t n) {
    for (size_t k = 0; k < n; ++k) ++lines_[format::line_of(bytes[k]) == 2 ? 1 : 0].bytes;
  }

  void write(std::FILE* out, const char* name) {
    if (!journal_) {
      std::fprintf(out, "%s: a capture file of %llu bytes\n", name,
                   static_cast<unsigned long long>(lines_[0].bytes + lines_[1].bytes));
      std::fprintf(out, "%-16s %-30s %s\n", "", "line 1", "line 2");
      row(out, "bytes", [](const line_total& l) { return std::to_string(l.bytes); });
      return;
    }
    std::fprintf(out, "%s: a journal of %llu packets over %.3f s\n", name,
                 static_cast<unsigned long long>(packets_),
                 packets_ ? static_cast<double>(last_ - first_) * 1e-9 : 0.0);
    std::fprintf(out, "%-16s %-30s %s\n", "", "line 1", "line 2");
    row(out, "bytes", [](const line_total& l) { return std::to_string(l.bytes); });
    row(out, "packets", [](const line_total& l) { return std::to_string(l.packets); });
    row(out, "conditions", [](const line_total& l) {
      std::string text;
      for (const auto& [what, count] : l.conditions) {
        if (!text.empty()) text += ", ";
        text += std::to_string(count);
        text += ' ';
        text += what;
      }
      return text.empty() ? std::string("none") : text;
    });
    row(out, "busiest second", [](const line_total& l) {
      if (l.packets == 0) return std::string("-");
      return std::to_string(l.busiest_bytes) + " bytes at " + std::to_string(l.busiest) + " s";
    });
    row(out, "gaps, ms", [](const line_total& l) { return spread(l.gaps); });
    row(out, "answers, ms", [](const line_total& l) { return spread(l.answers); });
    std::fputs(
        "ms: min/median/p99/max from one packet's time to the next's: gaps on the line,\n"
        "answers from the other line's packet to the line's packet right after it\n",
        out);
  }

 private:
  struct line_total {
    uint64_t bytes = 0;
    uint64_t packets = 0;
    uint64_t last = 0;
    std::map<std::string, uint64_t> conditions;
    uint64_t second = 0, second_bytes = 0;  // the second being counted
    uint64_t busiest = 0, busiest_bytes = 0;
    std::vector<double> gaps;     // from its packet before
    std::vector<double> answers;  // from the other line's packet just before
  };

  static double ms(uint64_t later, uint64_t earlier) {
    // A clock set back makes a negative time: shown as such.
    return later >= earlier ? static_cast<double>(later - earlier) * 1e-6
                            : -static_cast<double>(earlier - later) * 1e-6;
  }
  static std::string spread(std::vector<double> v) {
    if (v.empty()) return "-";
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
      size_t k = static_cast<size_t>(q * static_cast<double>(v.size()));
      return v[std::min(k, v.size() - 1)];
    };
    char text[96];
    std::snprintf(text, sizeof text, "%.2f/%.2f/%.2f/%.2f", v.front(), at(0.5), at(0.99), v.back());
    return text;
  }
  template <typename F>
  void row(std::FILE* out, const char* what, F value) {
    std::fprintf(out, "%-16s %-30s %s\n", what, value(lines_[0]).c_str(), value(lines_[1]).c_str());
  }

  bool journal_ = false;
  uint64_t packets_ = 0;
  uint64_t first_ = 0, last_ = 0;
  line_total lines_[2];
};

uint8_t block[65536];

}  // namespace

int main(int argc, char** argv) {
  // Nothing to give back: the reader gone, the listing ends there, as cat does.
  platform::start_process(platform::broken_pipe::ends);
  bool hex = false;
  bool runs = false;
  bool wall_clock = false;
  bool follow = false;
  bool summarise = false;
  const char* name = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--hex") {
      hex = true;
    } else if (arg == "--runs") {
      runs = true;
    } else if (arg == "--wall-clock") {
      wall_clock = true;
    } else if (arg == "-f" || arg == "--follow") {
      follow = true;
    } else if (arg == "--summary") {
      summarise = true;
    } else if (arg == "--help") {
      std::fputs(usage_text, stdout);
      return platform::status::ok;
    } else if (arg.starts_with("-") || name != nullptr) {
      std::fputs(usage_text, stderr);
      return platform::status::usage;
    } else {
      name = argv[i];
    }
  }
  if (name == nullptr || (summarise && (follow || hex || runs || wall_clock))) {
    std::fputs(usage_text, stderr);
    return platform::status::usage;
  }
  // A directory is no file to list, as for tapshow: refused at the open.
  std::FILE* opened = console::fopen(name, format::capture_read_mode);
  if (opened == nullptr) {
    std::fprintf(stderr, "Failed to open input file %s: %s\n", name, std::strerror(errno));
    return platform::status::input_open;
  }
  // Static: its buffer is larger than a stack should carry.
  static dump::sink out(stdout);
  // Followed, the file is read through a stream whose reads wait at its end.
  struct stat st {};
  ::fstat(fileno(opened), &st);
  follow_source followed{fileno(opened), follow, S_ISREG(st.st_mode), &out};
  std::FILE* source = opened;
  if (follow) {
    cookie_io_functions_t io{follow_read, nullptr, nullptr, nullptr};
    source = fopencookie(&followed, "rb", io);
    if (source == nullptr) {
      std::fprintf(stderr, "Failed to open input file %s: %s\n", name, std::strerror(errno));
      return platform::status::input_open;
    }
  }
  auto close_all = [&] {
    if (source != opened) std::fclose(source);
    std::fclose(opened);
  };
  // A journal is known by its first block, a section header; a capture file of tagged bytes
  // can begin the same way only by chance, and a listing says so then. Followed, only the
  // head of that block: a FIFO may bring no more for a long while.
  size_t wanted = follow ? 12 : sizeof block;
  size_t n = std::fread(block, 1, wanted, source);
  if (pcapng::starts_pcapng(block, n)) {
    pcapng::reader r(source, block, n);
    std::string error;
    bool read;
    if (summarise) {
      summary totals;
      read = totals.add_journal(r, error);
      // A file that is no journal has nothing to sum up; one cut short, what it holds.
      if (read || totals.packets() > 0) totals.write(stdout, name);
      std::fflush(stdout);
    } else {
      dump::journal_lister listing(out, hex, wall_clock);
      read = listing.list(r, error);
    }
    close_all();
    if (!out.finish() || std::ferror(stdout)) {
      std::fprintf(stderr, "Failed to write standard output: %s\n",
                   std::strerror(out.error() ? out.error() : errno));
      return platform::status::output_write;
    }
    if (!read) {
      std::fprintf(stderr, "Failed to read input file %s: %s\n", name, error.c_str());
      return platform::status::input_read;
    }
    return platform::status::ok;
  }
  // A capture file is written whole at F10: there is nothing to follow.
  followed.follow = false;
  summary totals;
  dump::lister run_listing(out, hex);
  dump::text_lister text_listing(out);
  bool by_runs = runs || hex;
  auto finish = [&] {
    if (summarise) {
      totals.write(stdout, name);
      return std::fflush(stdout) == 0 && !std::ferror(stdout);
    }
    if (by_runs)
      run_listing.finish();
    else
      text_listing.finish();
    return out.finish();
  };
  for (;;) {
    if (summarise)
      totals.add_capture(block, n);
    else if (by_runs)
      run_listing.put(block, n);
    else
      text_listing.put(block, n);
    if (!out.ok()) break;
    if (n < wanted) {
      if (std::ferror(source)) {
        int err = errno;
        finish();
        std::fprintf(stderr, "Failed to read input file %s: %s\n", name, std::strerror(err));
        return platform::status::input_read;
      }
      break;
    }
    wanted = sizeof block;
    n = std::fread(block, 1, wanted, source);
  }
  close_all();
  if (!finish()) {
    std::fprintf(stderr, "Failed to write standard output: %s\n",
                 std::strerror(out.error() ? out.error() : errno));
    return platform::status::output_write;
  }
  return platform::status::ok;
}
