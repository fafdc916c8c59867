// The gateway's back end, as the session sees it: the MSMQ-style queue calls, made per
// connection. Two back ends serve them: the local queue manager (platform/msmq over qmgr, the
// default) and a RabbitMQ broker or cluster (gateway/amqp). The session keeps the protocol's
// rules (handles, the receive's wait slices and its take unit, the reply); a back end keeps
// the queue's rules and answers with the runtime's statuses (platform/msmq/msmq.h tells them
// for each call; a back end that cannot keep a call's rule refuses it with a status, never
// pretends).
//
// Threads: a BackendSession belongs to one connection and is used by its thread only; a
// Backend makes sessions from any thread.
#pragma once

#include <memory>
#include <string>

#include "platform/msmq/msmq.h"

namespace gateway {

class BackendSession {
public:
    virtual ~BackendSession() = default;

    /// As MQPathNameToFormatName.
    virtual HRESULT PathNameToFormatName(const WCHAR *path, WCHAR *formatName, DWORD *count) = 0;
    /// As MQOpenQueue. The handle is the back end's own; the session maps it to a protocol handle.
    virtual HRESULT OpenQueue(const WCHAR *formatName, DWORD access, DWORD shareMode, QUEUEHANDLE *queue) = 0;
    /// As MQCloseQueue.
    virtual HRESULT CloseQueue(QUEUEHANDLE queue) = 0;
    /// As MQBeginTransaction: a unit whose Commit, Abort and Release are the back end's.
    virtual HRESULT BeginTransaction(ITransaction **transaction) = 0;
    /// A unit for the gateway's own take of one receive outside a client's unit, settled by
    /// the gateway's rule (committed when the client shows it read the reply, else aborted).
    /// It only ever receives, once: a back end may settle it more cheaply than a client's unit
    /// (the broker back end acknowledges or rejects the delivery instead of a transaction).
    virtual HRESULT BeginTakeUnit(ITransaction **transaction) { return BeginTransaction(transaction); }
    /// As MQSendMessage; transaction is MQ_NO_TRANSACTION, MQ_SINGLE_MESSAGE or a unit of this
    /// session's BeginTransaction.
    virtual HRESULT SendMessage(QUEUEHANDLE queue, MQMSGPROPS *props, ITransaction *transaction) = 0;
    /// As MQReceiveMessage without a cursor, an overlapped call or a callback. A put ends the
    /// wait at once; the session waits in slices of its own around it, unless the back end can
    /// cancel the wait (CanCancelReceives).
    virtual HRESULT ReceiveMessage(QUEUEHANDLE queue, DWORD timeout, DWORD action, MQMSGPROPS *props,
                                   ITransaction *transaction) = 0;
    /// Whether CancelReceive ends a waiting ReceiveMessage. A back end that cannot leaves the
    /// session to wait in slices and to look at its client between them.
    virtual bool CanCancelReceives() const { return false; }
    /// From any thread (the one exception to the rule above): ends the ReceiveMessage that
    /// waits on queue now, or else the next one on it, with MQ_ERROR_OPERATION_CANCELLED and
    /// nothing taken; the queue stays open. For a client that went away during the wait.
    virtual void CancelReceive(QUEUEHANDLE queue) { (void)queue; }
    /// Sends at once what the session kept back to leave with its next write to the store (a
    /// take's acknowledgement that rides with the next request's frame). The gateway calls it
    /// before it waits for its client, so nothing kept back waits on the client's pause.
    virtual void SendWhatWaits() {}
};

class Backend {
public:
    virtual ~Backend() = default;
    /// A session for one connection; null (with `error` set) when the back end cannot serve one.
    virtual std::unique_ptr<BackendSession> NewSession(std::string &error) = 0;
    /// For the start line: what the back end is ("local store in DIR", "amqp://host:port/vhost").
    virtual std::string Describe() const = 0;
};

/// The local queue manager's back end (WENDMARK_QM_DIR, see platform/msmq/msmq.h). Null, with `error` set, when
/// its store cannot be opened.
std::unique_ptr<Backend> OpenLocalBackend(std::string &error);

}  // namespace gateway
