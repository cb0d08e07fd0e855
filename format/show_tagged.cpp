#include "format/show_tagged.h"

namespace format {

// The same rule as the inlined way, with the caller's step run only before a write that comes.
void show_tagged(uint8_t tagged, before_write step) {
  show_tagged(tagged, [step](bool writes) {
    if (writes && step) step();
  });
}

}  // namespace format
