// The queue names of WendmarkRemote: the benchmark queue and the two sync queues as narrow
// MSMQ path names, kept for the driver, which embeds one RemoteNames and forwards its
// StoreQueueName, HasQueueName and PrintQueueName to it.
//
// What goes in: the command-line text of -q (role 0) and of the two -z names (roles 1, 2),
// at most kMaxNameLength characters (a longer text is cut); a later store for the same role
// replaces the name. Other roles store nothing.
// What comes out: name(role) for MQPathNameToFormatName; the printout lines.
// Threads: main thread while parsing; name may be read from any thread afterwards.
#pragma once

#include <cstddef>

class RemoteNames {
public:
    /// Characters per name, without the terminating zero (a buffer of 256 bytes).
    static constexpr size_t kMaxNameLength = 255;

    void StoreQueueName(const char *text, int role);
    /// True when the benchmark queue name is not empty; the sync names are not examined.
    bool HasQueueName() const;
    /// "Queue Name:             %s\n", "Send Sync Queue Name:   %s\n" or
    /// "Recv Sync Queue Name:   %s\n" for role 0, 1, 2; nothing for other roles.
    void PrintQueueName(int role) const;

    /// The stored name of a role (empty until stored); an empty name for other roles.
    const char *name(int role) const;

private:
    char names_[3][kMaxNameLength + 1] = {};
};
