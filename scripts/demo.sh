#!/usr/bin/env bash
# The demo benchmark: runs the programs of build dir $1 on a fresh store.
set -euo pipefail
bin=${1:-build}/bin
if [ -x "$bin/core_overhead" ]; then
  "$bin/core_overhead" -se 1000000 100 -q demo -p
fi
