// WendmarkMqi's queue names: backslash-separated parts into seven 48-character fields.
#include "drivers/mqi/names/mqi_names.h"

#include <cstdio>
#include <cstring>

namespace {

// One part of a name: where it starts in the text and how long it is.
struct Part {
    // Points into the caller's text, so a part is not zero-terminated and is usable just as long
    // as that text is.
    const char *start;
    size_t length;
};

// Splits text at backslashes (runs count as one, leading ones skipped) into at most
// wanted parts; returns how many it found.
size_t SplitParts(const char *text, Part *parts, size_t wanted) {
    size_t found = 0;
    const char *p = text;
    // Stopping at wanted keeps writes inside the caller's array; StoreQueueName passes at most 3,
    // the size of its own.
    while (found < wanted) {
        while (*p == '\\') ++p;
        // Trailing backslashes end here without producing an empty part, so "A\B\" yields two
        // parts and each part found has at least one character.
        if (*p == '\0') break;
        const char *start = p;
        while (*p != '\0' && *p != '\\') ++p;
        parts[found++] = Part{start, static_cast<size_t>(p - start)};
    }
    return found;
}

// The caller must have checked that the length is at most kFieldLength: a 48-character part puts
// its terminator at index 48, the field's last byte.
void CopyPart(char *field, const Part &part) {
    std::memcpy(field, part.start, part.length);
    field[part.length] = '\0';
}

}  // namespace

bool MqiNames::StoreQueueName(const char *text, int role) {
    if (role < 0 || role > 2) return true;
    size_t wanted = role == 0 ? 3 : 2;
    Part parts[3];
    if (SplitParts(text, parts, wanted) < wanted) return true;
    // Checks all needed parts before the first copy, so a long third part cannot leave the first
    // two fields already replaced.
    for (size_t i = 0; i < wanted; ++i) {
        if (parts[i].length > kFieldLength) {
            refusal_ = "Queue name part longer than 48 characters: ";
            // Appends by length because the part runs on into the rest of the text.
            refusal_.append(parts[i].start, parts[i].length);
            refusal_ += "\n";
            return false;
        }
    }
    if (role == 0) {
        CopyPart(qmgr_, parts[0]);
        CopyPart(destQMgr_, parts[1]);
        CopyPart(qName_, parts[2]);
    } else if (role == 1) {
        CopyPart(sendSyncDestQMgr_, parts[0]);
        CopyPart(sendSyncQName_, parts[1]);
    } else {
        CopyPart(receiveSyncDestQMgr_, parts[0]);
        CopyPart(receiveSyncQName_, parts[1]);
    }
    return true;
}

bool MqiNames::HasQueueName(int32_t syncMode) const {
    bool bench = qmgr_[0] != '\0' && destQMgr_[0] != '\0' && qName_[0] != '\0';
    // Without a sync mode the benchmark names decide alone; with one, the four sync fields are
    // tested as well.
    if (!bench || syncMode == 0) return bench;
    return sendSyncDestQMgr_[0] != '\0' && sendSyncQName_[0] != '\0' &&
           receiveSyncDestQMgr_[0] != '\0' && receiveSyncQName_[0] != '\0';
}

void MqiNames::PrintQueueName(int role) const {
    switch (role) {
        case 0:
            std::printf("Queue Name:             %s\\%s connected to %s\n", destQMgr_, qName_, qmgr_);
            break;
        case 1:
            std::printf("Send Sync Queue Name:   %s\\%s connected to %s\n", sendSyncDestQMgr_,
                        sendSyncQName_, qmgr_);
            break;
        case 2:
            std::printf("Recv Sync Queue Name:   %s\\%s connected to %s\n", receiveSyncDestQMgr_,
                        receiveSyncQName_, qmgr_);
            break;
        default:
            break;
    }
}
