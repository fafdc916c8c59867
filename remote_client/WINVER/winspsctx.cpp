// The user name, the process identification and the context-list mutex.
#include "remote_client/WINVER/winspsctx.h"

#include <cstdio>
#include <cstring>

#include "remote_client/rverrors.h"

namespace {

constexpr DWORD kModuleNameRoom = 256;

// The identification's ids part for 4-digit ids: "(" 4 "-" 4 ")"; the name takes what is
// left of the buffer after 13 characters.
constexpr int kShortIdsLength = 11;
constexpr int kNameReserve = 13;

// The program's name as the logon shows it: cut at the last '.', then what follows the last
// path separator ('\' or '/'). The cut comes first, so a dot in a directory name of a file
// without an extension ends the name there (C:\my.dir\prog gives "my").
void ProgramBaseName(const char *path, const char **name, int *nameLength) {
    const char *end = std::strrchr(path, '.');
    if (end == nullptr) end = path + std::strlen(path);
    const char *start = path;
    for (const char *p = path; p < end; ++p) {
        if (*p == '\\' || *p == '/') start = p + 1;
    }
    *name = start;
    *nameLength = static_cast<int>(end - start);
}

HANDLE ClientListMutex() {
    // A function-local static is initialised exactly once, also when several threads come
    // here first at the same time; the others wait until the mutex exists.
    static HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
    return mutex;
}

}  // namespace

bool GetUserName(char *buffer, DWORD *size) {
    if (!GetUserNameA(buffer, size)) {
        RV_REPORT_MESSAGE(27, GetSystemErrorName(GetLastError()));
        return false;
    }
    return true;
}

bool FormatProcessIdentification(const char *programPath, DWORD processId, DWORD threadId, char *buffer,
                                 uint32_t length) {
    if (length < RV_MIN_IDENTIFICATION_LENGTH) return false;
    char ids[2 * 8 + 4];
    const int idsLength = std::snprintf(ids, sizeof ids, "(%4.4lX-%4.4lX)", static_cast<unsigned long>(processId),
                                        static_cast<unsigned long>(threadId));
    // Ids of more than four digits take their extra digits from the name, so the text keeps
    // within the buffer: the name's room shrinks by what the ids part grows beyond 11.
    int precision = static_cast<int>(length) - kNameReserve - (idsLength - kShortIdsLength);
    if (precision < 0) precision = 0;
    const char *name = nullptr;
    int nameLength = 0;
    ProgramBaseName(programPath, &name, &nameLength);
    if (nameLength < precision) precision = nameLength;
    std::snprintf(buffer, length, "%.*s%s", precision, name, ids);
    return true;
}

bool GetProcessIdentification(char *buffer, uint32_t length) {
    char path[kModuleNameRoom] = {};
    if (GetModuleFileNameA(nullptr, path, kModuleNameRoom) == 0) {
        RV_REPORT_MESSAGE(28, GetSystemErrorName(GetLastError()));
        return false;
    }
    path[kModuleNameRoom - 1] = '\0';
    if (length < RV_MIN_IDENTIFICATION_LENGTH) {
        RV_REPORT_MESSAGE(29, "", RV_MIN_IDENTIFICATION_LENGTH, length);
        return false;
    }
    return FormatProcessIdentification(path, GetCurrentProcessId(), GetCurrentThreadId(), buffer, length);
}

void lockClientList() { WaitForSingleObject(ClientListMutex(), INFINITE); }

void unlockClientList() { ReleaseMutex(ClientListMutex()); }
