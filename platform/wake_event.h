#pragma once
// The wake-up of a thread that waits in poll or epoll: any thread signals it, the waiter
// finds the descriptor readable and clears it. One eventfd, closed with the object.
namespace platform {

class wake_event {
 public:
  // No event can be made (out of descriptors): valid() is false, signal() does nothing and
  // the waiter must look on a clock instead.
  wake_event();
  ~wake_event();
  wake_event(const wake_event&) = delete;
  wake_event& operator=(const wake_event&) = delete;

  bool valid() const { return fd_ >= 0; }
  // What the waiter polls for POLLIN (or EPOLLIN).
  int fd() const { return fd_; }
  // From any thread, a signal handler too: the next or the current wait returns.
  void signal() const;
  // By the waiter, after its wait returned for the event.
  void clear() const;

 private:
  int fd_;
};

}  // namespace platform
