#pragma once
// An interrupt request line: the device drives its level, whatever listens (the PIC) sees it.
namespace hardware {

class irq_line {
 public:
  virtual ~irq_line() = default;
  virtual void set(bool high) = 0;
};

}  // namespace hardware
