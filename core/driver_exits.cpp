// The driver interface's shared values and the two ways a failure ends the process
// (ReportFatal, ShowUsage), safe from any thread.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/driver_exits.h"
#include "core/queue_driver.h"
#include "platform/win/win.h"

const char kSyncText[2][kSyncTextSize] = {"BEGINSYNC ", "NORMALSYNC"};

namespace {

// -1: Windows shows the exit code as -1 (%ERRORLEVEL%); a Linux status keeps its low 8 bits, 255.
constexpr unsigned int kFailureExitStatus = static_cast<unsigned int>(-1);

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

unsigned char *AllocateMessageBody(uint32_t size, bool filled, const char *failure, uint32_t status) {
    auto *body = static_cast<unsigned char *>(std::malloc(size_t(size) + 1));
    if (body == nullptr) ReportFatal(failure, status);
    if (filled) std::memset(body, 0x61, size);
    return body;
}
