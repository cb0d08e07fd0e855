#pragma once
// The journal: the wire itself, as the host devices deliver it (to the stand-in PC or to
// tapcap), written as pcapng (pcapng/pcapng.h): an interface for each line, named after its
// port and device, a packet for each burst of one line, stamped with the host's wall-clock
// time of the read of its first byte. Each line is framed on its own, as its receiver would: a
// burst ends at a pause of its line longer than the gap, at a marked byte (a break, a bad
// byte, an overrun: a packet of its own, its condition in the packet's comment), or at a
// bound (packet_bound bytes, or a period of a line that never pauses), never at the other
// line's bytes. Packets go into the file in the order of their first bytes: one that ends
// while the other line's burst began before it and goes on waits for that burst, at most a
// period.
//
// The interrupt side only copies each read into a buffer; a thread of its own makes the
// packets and writes them out at least every period (a FIFO or a socket, whose reader
// follows the wire, every live_period), at once when the buffer is half full, and completely
// when the journal is closed. A byte that finds the buffer full, or that
// could not be written, is counted as lost. A reader that stops taking the file holds the
// close no longer than platform::stall_bound() once it stops moving.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "wire/read_observer.h"

namespace wire {

// Why a journal cannot be had: a refusal of its own, or the system's error.
enum class journal_refusal : uint8_t {
  none,
  system,  // the error of the call that failed says why
  gap_not_a_number,
  gap_too_long,
  capture_file,
  terminal_or_disk,
  not_a_journal,
  held,
  nobody_reads,
};

// A refusal of its own in the words the run reports it in; nullptr for none and system.
constexpr const char* words_of(journal_refusal why) {
  switch (why) {
    case journal_refusal::gap_not_a_number:
      return "TWINTAP_GAP is no number of milliseconds";
    case journal_refusal::gap_too_long:
      return "TWINTAP_GAP is more than a day (86400000 milliseconds)";
    case journal_refusal::capture_file:
      return "It is the capture file";
    case journal_refusal::terminal_or_disk:
      return "It is a terminal, a serial device or a disk";
    case journal_refusal::not_a_journal:
      return "It holds no journal of twintap, or one cut short";
    case journal_refusal::held:
      return "Another run holds it";
    case journal_refusal::nobody_reads:
      return "Nobody reads the FIFO";
    case journal_refusal::none:
    case journal_refusal::system:
      break;
  }
  return nullptr;
}

struct journal_refused {
  journal_refusal why = journal_refusal::none;
  int error = 0;  // where why is system
  explicit operator bool() const { return why != journal_refusal::none; }
  bool operator==(const journal_refused&) const = default;
};
// The refusal's own words, or the system's for its error.
const char* words_of(const journal_refused& refused);

class journal final : public read_observer {
 public:
  static constexpr size_t capacity = size_t{1} << 22;  // seconds of both lines at full speed
  static constexpr size_t packet_bound = 4096;
  static constexpr std::chrono::milliseconds period{500};
  static constexpr int64_t period_ns = 500000000;
  static constexpr std::chrono::milliseconds live_period{40};
  // Lines a journal can describe: twintap's two, or the lines of a recorder.
  static constexpr unsigned max_lines = 64;

  journal();
  ~journal() override;
  journal(const journal&) = delete;
  journal& operator=(const journal&) = delete;

  // Opens name for appending and starts the writer: a new file gets a section of its own, a
  // journal of ours goes on in its last section (tools read one section best), and anything
  // else that holds bytes is refused, never written after. gap: milliseconds as text, or
  // nullptr for 3.5 character times at each line's rate. Nothing refused, or why: the capture
  // file capture_name is refused by whatever name (checked before either is opened or made).
  // A file it made for a refused journal is taken away again while it holds it, and only
  // then: never a file another run made or holds.
  journal_refused open(const char* name, const char* capture_name, const char* gap);
  // A day: beyond, a pause would never end a burst before its bounds do.
  static constexpr uint64_t longest_gap_ms = 86400000;

  bool is_open() const { return accepting_.load(std::memory_order_relaxed); }
  // The longest the reads of a line at baud in format (below) may be held off without hiding
  // a pause that ends a burst: half its gap.
  std::chrono::nanoseconds longest_read_hold(unsigned baud, uint8_t format = 0x03) const override;

  // The interrupt side, one caller at a time. A line programmed with its device (the name
  // of its interface), rate and format (a line control register's low six bits; 0x03 is
  // 8N1); a line programmed again before its interface is in the file is described as last
  // programmed. One read of number's device at time_ns (nanoseconds since the epoch): size
  // bytes, conditions (wire/host_tty.h) marking all of them. held: the read came at the
  // end of a hold, so its bytes may have come any time since the line's read before; its
  // line's pause is counted from the earliest they can have ended.
  void line_programmed(unsigned number, const std::string& device, unsigned baud,
                       uint8_t format = 0x03) override;
  void put(unsigned number, uint64_t time_ns, const uint8_t* bytes, size_t size, uint8_t conditions,
           bool held = false) override;
  // Something that befell line number at time_ns rather than a byte (its device gone, or
  // back): a packet of no bytes on its interface, what it was in the comment.
  void note(unsigned number, uint64_t time_ns, std::string_view what);
  void line_event(unsigned number, uint64_t time_ns, const char* what) override {
    note(number, time_ns, what);
  }
  // Before the open: the interfaces' names before their devices, line by line (else COMn).
  void set_labels(std::vector<std::string> labels) { labels_ = std::move(labels); }
  // The packets of line number made so far, for a count shown while the run goes on.
  uint64_t packets(unsigned number) const {
    return number >= 1 && number <= max_lines ? packets_[number - 1].load(std::memory_order_relaxed)
                                              : 0;
  }

  // Stops taking bytes, writes out what it holds, stops the writer and closes the file: the
  // bytes lost since the open, 0 when none (or no journal). Safe to call more than once and
  // from any thread; error is the reason of the first failed write, 0 for one that did not
  // keep up (a full buffer, or a reader that stopped). A file whose write fails is cut back then
  // to the end of its last whole block, so that it reads whole and a later run goes on with it.
  uint64_t close(int& error);

  // The lock on the file goes to flock, or to a stand-in that lets another run in between the
  // open and the lock: for tests.
  using lock_call = int (*)(int fd, int operation);
  static void set_lock_calls(lock_call call);  // nullptr: flock

 private:
  struct record;  // a read or a line's description, as the buffer holds it
  struct line_state {
    std::string name;
    uint64_t baud = 0;
    uint8_t format = 0x03;
    bool programmed = false;
    int64_t interface = -1;  // described in the file as this interface, once it is
  };

  void put_record(const record& head, const void* payload, size_t size);
  void copy_out(uint64_t from, void* to, size_t size) const;
  void wake_writer();
  void write_out();
  void drain(bool last);
  void take(const record& head, const uint8_t* payload);
  void describe(unsigned number);
  struct made_packet {
    unsigned number;
    uint64_t first;
    std::vector<uint8_t> bytes;
    std::string comment;
  };
  void end_packet(unsigned number, std::string_view comment);
  void put_made(unsigned number, uint64_t first, const std::vector<uint8_t>& bytes,
                std::string_view comment);
  void write_made();
  void emit(unsigned number, uint64_t first, const std::vector<uint8_t>& bytes,
            std::string_view comment);
  bool burst_over(unsigned number, uint64_t t) const;
  bool any_open() const;
  // Whether a burst of another line than number began before first and goes on.
  bool earlier_open(unsigned number, uint64_t first) const;
  void write_blocks(bool last);
  uint64_t gap_of(uint64_t baud, uint8_t format) const;
  uint64_t gap_of(const line_state& l) const { return gap_of(l.baud, l.format); }

  std::unique_ptr<uint8_t[]> buffer_;
  // Counts of bytes since the open: put by the interrupt side, taken by the writer. The
  // buffer holds [taken, put), each byte at its count modulo the capacity.
  std::atomic<uint64_t> put_{0};
  std::atomic<uint64_t> taken_{0};
  std::atomic<uint64_t> lost_{0};
  std::atomic<bool> accepting_{false};
  // Set by the writer before it waits for a first byte; the put that finds it set wakes it.
  // Both sides store, then load the other's flag, sequentially consistent, so at least one
  // of them sees the other: no byte can wait unseen.
  std::atomic<bool> idle_{false};

  int fd_ = -1;
  // A regular file's end after the last whole block written, and after the last byte written:
  // what a failed write is cut back to, and whether it must be.
  bool truncatable_ = false;
  int64_t kept_ = 0;
  int64_t written_to_ = 0;
  uint32_t interfaces_before_ = 0;  // the section's, from earlier runs
  int64_t gap_ns_ = -1;             // -1: each line's own
  bool live_ = false;               // a FIFO or a socket: its reader follows the wire

  // The writer's side.
  int first_error_ = 0;
  bool failed_ = false;  // from the first failed write on, bytes are only counted
  line_state lines_[max_lines];
  std::vector<std::string> labels_;
  std::atomic<uint64_t> packets_[max_lines] = {};
  unsigned used_ = 0;  // the highest line number described or read
  std::vector<uint8_t> payload_;
  // Each line's packet being made: its first and latest read, its bytes.
  struct open_packet {
    bool open = false;
    uint64_t first = 0;
    uint64_t latest = 0;
    uint64_t quiet = 0;  // its pause began no later than this
    std::vector<uint8_t> bytes;
  };
  open_packet open_[max_lines];
  // Packets ended that wait for an earlier one of another line, in the order of their first
  // bytes.
  std::vector<made_packet> made_;
  uint64_t written_ = 0;  // the latest packet's time in the file
  // The blocks made and not yet written, with how many of the lines' bytes each holds.
  std::string blocks_;
  std::vector<std::pair<size_t, size_t>> block_ends_;  // end in blocks_, bytes in it
  std::chrono::steady_clock::time_point moved_;        // the file last took bytes

  std::mutex waits_;  // the writer's waits and the wake-ups; never held across a write
  std::condition_variable wakeup_;
  bool stopping_ = false;

  std::mutex closing_;  // one close at a time, from the program or the way out
  bool closed_ = false;
  std::thread writer_;
};

}  // namespace wire
