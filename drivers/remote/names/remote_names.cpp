// WendmarkRemote's queue names: narrow text, cut at 255 characters.
#include "drivers/remote/names/remote_names.h"

#include <cstdio>

namespace {

// Keeps three narrow names indexed by role, which is also the index of the format line each is
// printed with; other roles are refused.
const char *const kNameLines[3] = {
    "Queue Name:             %s\n",
    "Send Sync Queue Name:   %s\n",
    "Recv Sync Queue Name:   %s\n",
};

bool IsRole(int role) { return role >= 0 && role < 3; }

}  // namespace

void RemoteNames::StoreQueueName(const char *text, int role) {
    if (!IsRole(role)) return;
    char *name = names_[role];
    size_t n = 0;
    // Stops at 255 at the latest, so the zero written next still fits the 256-byte row: of 300
    // characters the first 255 stay.
    for (; n < kMaxNameLength && text[n] != '\0'; ++n) name[n] = text[n];
    name[n] = '\0';
}

bool RemoteNames::HasQueueName() const { return names_[0][0] != '\0'; }

void RemoteNames::PrintQueueName(int role) const {
    if (IsRole(role)) std::printf(kNameLines[role], names_[role]);
}

const char *RemoteNames::name(int role) const { return IsRole(role) ? names_[role] : ""; }
