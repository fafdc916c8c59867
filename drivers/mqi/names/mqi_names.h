// The queue names of WendmarkMqi: seven fields of up to 48 characters, filled from
// -q QMGR\DEST-QMGR\QNAME and from each -z name DEST-QMGR\QNAME. The driver embeds one
// MqiNames and forwards its StoreQueueName, HasQueueName and PrintQueueName to it.
//
// Splitting: backslashes separate the parts; a run of them counts as one and leading ones
// are skipped; parts beyond those a role needs are ignored.
// StoreQueueName results:
//   true   stored, or nothing to store (a needed part is missing, or the role is not 0-2):
//          the fields keep what an earlier store put there, so a run that ends up without
//          all its names stops at HasQueueName;
//   false  a needed part is longer than kFieldLength characters: nothing is stored and
//          refusal() holds the line to print before the usage text. The driver passes it on
//          with RefuseQueueName(names_.refusal()).
// Fields are zero-terminated; a part of exactly kFieldLength characters fills its field.
// Threads: main thread while parsing; the accessors may be read from any thread afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class MqiNames {
public:
    /// The MQI's length of queue and queue-manager names.
    static constexpr size_t kFieldLength = 48;

    bool StoreQueueName(const char *text, int role);
    /// True when QMGR, DEST-QMGR and QNAME are set and, with a sync mode (not 0), the four
    /// sync fields too.
    bool HasQueueName(int32_t syncMode) const;
    /// Role 0: "Queue Name:             DEST-QMGR\QNAME connected to QMGR"; roles 1 and 2:
    /// "Send Sync Queue Name:   " / "Recv Sync Queue Name:   " with the sync queue's
    /// DEST-QMGR\QNAME and the benchmark queue's QMGR; nothing for other roles.
    void PrintQueueName(int role) const;

    /// Why the last StoreQueueName returned false ("" before any refusal).
    const char *refusal() const { return refusal_.c_str(); }

    const char *qmgr() const { return qmgr_; }          // the queue manager to connect to
    const char *destQMgr() const { return destQMgr_; }  // owner of the benchmark queue
    const char *qName() const { return qName_; }        // the benchmark queue
    const char *sendSyncDestQMgr() const { return sendSyncDestQMgr_; }
    const char *sendSyncQName() const { return sendSyncQName_; }
    const char *receiveSyncDestQMgr() const { return receiveSyncDestQMgr_; }
    const char *receiveSyncQName() const { return receiveSyncQName_; }

private:
    char qmgr_[kFieldLength + 1] = {};
    char destQMgr_[kFieldLength + 1] = {};
    char qName_[kFieldLength + 1] = {};
    char sendSyncDestQMgr_[kFieldLength + 1] = {};
    char sendSyncQName_[kFieldLength + 1] = {};
    char receiveSyncDestQMgr_[kFieldLength + 1] = {};
    char receiveSyncQName_[kFieldLength + 1] = {};
    std::string refusal_;
};
