#pragma once
// What a halted foreground may do for the other threads, and nothing else: serve the interrupt
// side's device reads and handlers held for the frame grid's tick, and draw a frame the display
// owes. The program's main builds it and hands it to the machine, the console and the halt
// (platform/cpu.h), so the halt's borrowed work is named where it is given.
#include <atomic>
#include <mutex>
#include <type_traits>

namespace platform {

class halt_work {
 public:
  // The interrupt side's work that can wait for the tick (hardware::machine): a halted
  // foreground whose halt's first stretch ends on the tick runs it before it looks at the
  // count, as a processor woken from hlt by the timer serves the pending interrupts first.
  // True: it has work at a later tick.
  class device_reads {
   public:
    virtual bool serve_tick() = 0;

   protected:
    ~device_reads() = default;
  };
  // The display's frame left for its next change (the console): drawn at a tick that brought
  // the foreground nothing, before a halt that may last.
  class owed_frame {
   public:
    virtual void draw_owed() = 0;

   protected:
    ~owed_frame() = default;
  };

  // Lending or taking back the reads waits for a run under way to end; taking back takes them
  // only where they are still the ones lent.
  void lend(device_reads& reads);
  void take_back(device_reads& reads);
  void lend(owed_frame& frame) { frame_.store(&frame); }

  // The halt's side. serve_device_reads: whether there is work at a later tick.
  bool serve_device_reads();
  void draw_owed_frame() {
    if (owed_frame* f = frame_.load()) f->draw_owed();
  }

 private:
  std::mutex reads_lock_;
  device_reads* reads_ = nullptr;
  std::atomic<owed_frame*> frame_{nullptr};
};

// Never torn down: the way out may take back the reads after the static destructors.
static_assert(std::is_trivially_destructible_v<halt_work>);

// The work of every halt from now on; nullptr: none.
void halt_with(halt_work* work);

}  // namespace platform
