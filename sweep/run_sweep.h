// The whole sweep: what wendmark-sweep's main calls once the command line is read.
#pragma once

#include "sweep/sweep.h"

namespace sweep {

/// Runs every point, writes the tables and plots, prints the table of medians. Returns the
/// exit status: 0, 1 when a run (or the set-up) failed, 130 when interrupted.
int RunSweep(const SweepOptions &options);

}  // namespace sweep
