#include "format/show_tagged.h"

namespace format {

void show_tagged(uint8_t tagged, before_write step) {
  show_tagged(tagged, [step](bool write) {
    if (write && step) step();
  });
}

}  // namespace format
