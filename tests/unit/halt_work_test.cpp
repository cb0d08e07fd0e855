// What a halted foreground does for the other threads: only the work lent to it, on its own
// thread, the device reads before the owed frame, and the frame only at a tick that brought
// nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "hardware/machine.h"
#include "platform/cpu.h"
#include "platform/halt_work.h"
#include "testkit/process.h"

namespace {

using testkit::eventually;

// What the duties did, in order, and whether each ran on the halting thread.
class journal_of_work {
 public:
  void note(const char* what) {
    std::lock_guard hold(lock_);
    done_.push_back(what);
    if (std::this_thread::get_id() != halting_) elsewhere_ = true;
  }
  std::vector<std::string> done() {
    std::lock_guard hold(lock_);
    return done_;
  }
  bool elsewhere() {
    std::lock_guard hold(lock_);
    return elsewhere_;
  }
  void halting_on(std::thread::id id) {
    std::lock_guard hold(lock_);
    halting_ = id;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> done_;
  std::thread::id halting_;
  bool elsewhere_ = false;
};

// Device reads that have work at `later` more ticks, and may bring an event as a handler that
// stored a byte does.
struct noting_reads final : platform::halt_work::device_reads {
  journal_of_work& journal;
  int later;
  bool brings_event;
  noting_reads(journal_of_work& j, int l, bool e) : journal(j), later(l), brings_event(e) {}
  bool serve_tick() override {
    journal.note("reads");
    if (brings_event) platform::wake_on_tick();
    return later-- > 0;
  }
};

struct noting_frame final : platform::halt_work::owed_frame {
  journal_of_work& journal;
  explicit noting_frame(journal_of_work& j) : journal(j) {}
  void draw_owed() override { journal.note("frame"); }
};

enum class lending { reads, reads_taken_back, others_taken_back };

struct halt_case {
  const char* name;
  lending lent;
  int later;  // ticks at which the reads have work again
  bool brings_event;
  std::vector<std::string> want;
};

void PrintTo(const halt_case& c, std::ostream* os) {
  *os << c.name;
}

class HaltWork : public ::testing::TestWithParam<halt_case> {
 protected:
  void TearDown() override { platform::halt_with(nullptr); }
};

TEST_P(HaltWork, DoesOnlyTheLentWorkInOrderOnItsOwnThread) {
  const halt_case& c = GetParam();
  journal_of_work journal;
  noting_reads reads(journal, c.later, c.brings_event);
  noting_reads other(journal, 0, false);
  noting_frame frame(journal);
  platform::halt_work work;
  work.lend(reads);
  if (c.lent == lending::reads_taken_back) work.take_back(reads);
  if (c.lent == lending::others_taken_back) work.take_back(other);
  work.lend(frame);
  platform::halt_with(&work);

  std::atomic<bool> returned{false};
  uint32_t seen = platform::hlt_arm();
  std::thread foreground([&] {
    journal.halting_on(std::this_thread::get_id());
    platform::hlt(seen);
    returned.store(true);
  });
  // The last piece of work is done once the halt has no more ticks to serve; where the reads
  // brought an event, the halt ends by itself.
  bool all_done = eventually([&] { return journal.done().size() >= c.want.size(); });
  if (!c.brings_event) {
    EXPECT_FALSE(returned.load()) << "a halt whose ticks brought nothing waits for an event";
    platform::wake();
  }
  foreground.join();
  EXPECT_TRUE(all_done);
  EXPECT_EQ(journal.done(), c.want);
  EXPECT_FALSE(journal.elsewhere()) << "the lent work runs on the halted foreground's thread";
}

using steps = std::vector<std::string>;
INSTANTIATE_TEST_SUITE_P(
    Cases, HaltWork,
    ::testing::Values(
        halt_case{"ReadsThenTheFrame", lending::reads, 0, false, steps{"reads", "frame"}},
        halt_case{"LaterWork", lending::reads, 1, false, steps{"reads", "frame", "reads", "frame"}},
        halt_case{"AnEventEndsItFrameless", lending::reads, 0, true, steps{"reads"}},
        halt_case{"ReadsTakenBack", lending::reads_taken_back, 0, false, steps{"frame"}},
        halt_case{"OthersTakenBack", lending::others_taken_back, 0, false,
                  steps{"reads", "frame"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A machine takes its reads back as it shuts down, and from a work it was lent to before the
// latest: a halt with either after the machine has gone serves the frame alone and never
// reaches the machine (a sanitizer build reports the reach otherwise).
class HaltWorkMachine : public ::testing::TestWithParam<bool> {};

TEST_P(HaltWorkMachine, AMachineGoneIsTakenBack) {
  const bool halt_with_the_first = GetParam();
  journal_of_work journal;
  noting_frame frame(journal);
  platform::halt_work first, latest;
  first.lend(frame);
  latest.lend(frame);
  {
    hardware::machine pc;
    pc.serve_at_halt(first);
    pc.serve_at_halt(latest);
  }
  platform::halt_with(halt_with_the_first ? &first : &latest);
  uint32_t seen = platform::hlt_arm();
  std::thread foreground([&] {
    journal.halting_on(std::this_thread::get_id());
    platform::hlt(seen);
  });
  EXPECT_TRUE(eventually([&] { return !journal.done().empty(); }));
  platform::wake();
  foreground.join();
  platform::halt_with(nullptr);
  EXPECT_EQ(journal.done(), std::vector<std::string>{"frame"});
}

INSTANTIATE_TEST_SUITE_P(Works, HaltWorkMachine, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "First" : "Latest"; });

}  // namespace
