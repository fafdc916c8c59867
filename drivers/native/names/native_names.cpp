// WendmarkNative's queue names: widened byte by byte, printed narrow.
#include "drivers/native/names/native_names.h"

#include <cstdio>

namespace {

// Keeps three wide names indexed by role, widening text as it is stored and narrowing it again to
// print through the format line of the same index; a role outside 0 to 2 is turned away before it
// indexes anything.
const char *const kNameLines[3] = {
    "Queue Name:             %s\n",
    "Send Sync Queue Name:   %s\n",
    "Recv Sync Queue Name:   %s\n",
};

const wchar_t kEmptyName[1] = {0};

bool IsRole(int role) { return role >= 0 && role < 3; }

}  // namespace

void NativeNames::StoreQueueName(const char *text, int role) {
    if (!IsRole(role)) return;
    wchar_t *name = names_[role];
    size_t n = 0;
    for (; n < kNameCapacity - 1 && text[n] != '\0'; ++n) {
        // The step through unsigned char keeps bytes from 0x80 up positive: 0xE9 is stored as
        // 0x00E9, where a signed char would be sign-extended first.
        name[n] = static_cast<wchar_t>(static_cast<unsigned char>(text[n]));
    }
    name[n] = 0;
}

bool NativeNames::HasQueueName() const { return names_[0][0] != 0; }

void NativeNames::PrintQueueName(int role) const {
    if (!IsRole(role)) return;
    // Every stored character came from one byte, so narrowing back is exact.
    char narrow[kNameCapacity];
    size_t n = 0;
    for (const wchar_t *w = names_[role]; *w != 0; ++w) narrow[n++] = static_cast<char>(*w);
    narrow[n] = '\0';
    std::printf(kNameLines[role], narrow);
}

const wchar_t *NativeNames::wideName(int role) const {
    return IsRole(role) ? names_[role] : kEmptyName;
}
