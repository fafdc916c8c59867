// How the driver interface's two exits learn the running program's usage text: the core
// registers a printer, so the drivers link only the interface target, not the whole core.
#pragma once

/// Prints the running program's usage text on standard output.
typedef void (*UsagePrinter)();

/// ShowUsage calls the printer (none: it prints nothing) before it ends the process.
void SetUsagePrinter(UsagePrinter printer);
