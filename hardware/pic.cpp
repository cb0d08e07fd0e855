/*
 * Binds the controller's eight input lines to their bits.
 */
#include "hardware/pic.h"

namespace hardware {

pic::pic() {
  // Until attached, a line's set() would dereference null.
  for (int n = 0; n < 8; ++n) inputs_[n].attach(this, n);
}

}  // namespace hardware
