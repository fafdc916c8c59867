// The queue names of WendmarkNative: the benchmark queue and the two sync queues as wide
// MSMQ path names, kept for the driver, which embeds one NativeNames and forwards its
// StoreQueueName, HasQueueName and PrintQueueName to it.
//
// What goes in: the command-line text of -q (role 0) and of the two -z names (roles 1, 2).
// Each byte becomes the wide character of the same code, so the conversion does not depend
// on the locale; at most kNameCapacity - 1 characters are kept (a longer text is cut) and a
// later store for the same role replaces the name. Other roles store nothing.
// What comes out: wideName(role) for MQPathNameToFormatName; the printout lines.
// Printing writes narrow bytes: standard output never turns wide-oriented, because
// everything else on it is narrow (a stream switched to wide would drop narrow output).
// Threads: main thread while parsing; wideName may be read from any thread afterwards.
#pragma once

#include <cstddef>
#include <cwchar>

class NativeNames {
public:
    /// Wide characters per name, the terminating zero included.
    static constexpr size_t kNameCapacity = 260;

    void StoreQueueName(const char *text, int role);
    /// True when the benchmark queue name is not empty; the sync names are not examined.
    bool HasQueueName() const;
    /// "Queue Name:             %s\n", "Send Sync Queue Name:   %s\n" or
    /// "Recv Sync Queue Name:   %s\n" for role 0, 1, 2; nothing for other roles.
    void PrintQueueName(int role) const;

    /// The stored name of a role (empty until stored); an empty name for other roles.
    const wchar_t *wideName(int role) const;

private:
    wchar_t names_[3][kNameCapacity] = {};
};
