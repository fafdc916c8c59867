// The driver interface's shared values and the two ways a failure ends the process
// (ReportFatal, ShowUsage), safe from any thread.
#include <cstdio>

#include "core/driver_exits.h"
#include "core/queue_driver.h"
#include "platform/win/win.h"

const char kSyncText[2][kSyncTextSize] = {"BEGINSYNC ", "NORMALSYNC"};

namespace {

// -1 as the process sees it.
constexpr unsigned int kFailureExitStatus = 255;

// Set once by the main thread before parsing, read by whichever thread ends the process.
UsagePrinter usagePrinter = nullptr;

}  // namespace

void SetUsagePrinter(UsagePrinter printer) { usagePrinter = printer; }

void ShowUsage() {
    if (usagePrinter != nullptr) usagePrinter();
    ExitProcess(kFailureExitStatus);
}

void ReportFatal(const char *message, uint32_t status) {
    std::printf("%s, %ul(%#x)\n", message, status, status);
    ExitProcess(kFailureExitStatus);
}
