// The failure hook of late (delay-loaded) imports: a program whose runtime DLL is missing, or
// lacks a call, ends with one line, as any other failure does, instead of an unhandled
// exception.
#include <cstdio>

#include "platform/win/win.h"
#include <delayimp.h>

namespace {

// -1, the exit code of every failure of the programs.
constexpr UINT kFailureExitStatus = static_cast<UINT>(-1);

FARPROC WINAPI ReportLateImportFailure(unsigned notification, PDelayLoadInfo info) {
    if (notification != dliFailLoadLib && notification != dliFailGetProc) return nullptr;
    const unsigned long error = info->dwLastError;
    if (notification == dliFailLoadLib) {
        std::printf("%s could not be loaded (is its runtime installed?), %lul(%#lx)\n", info->szDll, error, error);
    } else if (info->dlp.fImportByName) {
        std::printf("%s has no %s, %lul(%#lx)\n", info->szDll, info->dlp.szProcName, error, error);
    } else {
        std::printf("%s has no export %lu, %lul(%#lx)\n", info->szDll,
                    static_cast<unsigned long>(info->dlp.dwOrdinal), error, error);
    }
    ExitProcess(kFailureExitStatus);
}

}  // namespace

extern "C" {
// The name the delay-load helper calls; it must be a non-const object of this type.
PfnDliHook __pfnDliFailureHook2 = ReportLateImportFailure;
}
