#!/usr/bin/env bash
# scripts/check-layers on copies of the tree's sources, each with one include planted: every
# plant that points up or sideways fails the check with its file and line named; one that points
# down, and the copy as it is, pass.
#   tests/check_layers_test.sh SOURCE_DIR
set -euo pipefail
source_dir=${1:?usage: tests/check_layers_test.sh SOURCE_DIR}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

copy() {
  rm -rf "$work/tree"
  mkdir -p "$work/tree"
  (cd "$source_dir" && find . \( -path './build*' -o -path './.git' \) -prune -o \
    \( -name '*.cpp' -o -name '*.h' -o -path ./scripts/check-layers \) -print0 |
    xargs -0 cp --parents -t "$work/tree")
}

status=0
copy
if ! out=$("$work/tree/scripts/check-layers" 2>&1); then
  echo "FAIL: the tree as it is: $out"
  status=1
fi

# file | the include planted at its end | what the check must say, or nothing where it
# points down and passes
while IFS='|' read -r file include expected; do
  cp "$source_dir/$file" "$work/tree/$file"
  echo "$include" >>"$work/tree/$file"
  line=$(wc -l <"$work/tree/$file")
  if out=$("$work/tree/scripts/check-layers" 2>&1); then
    if [ -n "$expected" ]; then
      echo "FAIL: $file with '$include' passed the check"
      status=1
    fi
  elif [ -z "$expected" ]; then
    echo "FAIL: $file with '$include', which points down: $out"
    status=1
  elif [[ $out != *"$file:$line includes $expected"* ]]; then
    echo "FAIL: $file with '$include': $out"
    status=1
  fi
  cp "$source_dir/$file" "$work/tree/$file"
done <<'EOF'
hardware/machine.cpp|#include "format/show_tagged.h"|format/show_tagged.h: format/ is not under hardware/
wire/journal.cpp|#include "hardware/machine.h"|hardware/machine.h: hardware/ is not under wire/
wire/host_tty.cpp|#include "console/console.h"|console/console.h: console/ is not under wire/
wire/journal.cpp|#include "pcapng/pcapng.h"|
platform/cpu.cpp|#include "hardware/machine.h"|hardware/machine.h: hardware/ is not under platform/
pcapng/pcapng.cpp|#include "wire/journal.h"|wire/journal.h: wire/ is not under pcapng/
pcapng/pcapng.cpp|#include "platform/exit_status.h"|
capture/loop.cpp|#include "pcapng/pcapng.h"|
recorder/lines.cpp|#include "hardware/pc.h"|hardware/pc.h: recorder/ records the wire, without the stand-in PC
recorder/tapcap.cpp|#include "wire/line_format.h"|
console/video.cpp|#include "hardware/bus.h"|hardware/bus.h: hardware/ is not under console/
format/show_tagged.cpp|#include "capture/ring.h"|capture/ring.h: capture/ is not under format/
viewer/tapshow.cpp|#include "capture/ring.h"|capture/ring.h: capture/ is not under viewer/
capture/loop.cpp|#include "testkit/check.h"|testkit/check.h, support code beside the product
tools/linksim.cpp|#include "platform/cpu.h"|platform/cpu.h: tools/ includes only its own
format/show_tagged.cpp|#include <unistd.h>|<unistd.h>, a header of the host, in program code
capture/loop.cpp|#include <sys/stat.h>|<sys/stat.h>, a header of the host, in program code
viewer/tapshow.cpp|#include <curses.h>|<curses.h>, a header of the host, in program code
EOF

# A folder that the floors do not name is refused, not passed over.
mkdir -p "$work/tree/annex"
echo '#include "platform/cpu.h"' >"$work/tree/annex/new.cpp"
if out=$("$work/tree/scripts/check-layers" 2>&1) ||
  [[ $out != *"annex/new.cpp: its folder annex/ stands on no floor"* ]]; then
  echo "FAIL: a folder on no floor: $out"
  status=1
fi
exit $status
