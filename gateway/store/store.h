// The gateway's queue store, as the session sees it: the MSMQ-style queue calls, made per
// connection. Two stores serve them: the local store (platform/msmq over qmgr, the default)
// and a RabbitMQ broker or cluster (gateway/amqp). The session keeps the protocol's rules
// (handles, the receive's wait slices and its take unit, the reply); a store keeps the
// queue's rules and answers with the runtime's statuses (platform/msmq/msmq.h tells them for
// each call; a store that cannot keep a call's rule refuses it with a status, never pretends).
//
// Threads: a StoreSession belongs to one connection and is used by its thread only; a Store
// makes sessions from any thread.
#pragma once

#include <memory>
#include <string>

#include "platform/msmq/msmq.h"

namespace gateway {

class StoreSession {
public:
    virtual ~StoreSession() = default;

    /// As MQPathNameToFormatName.
    virtual HRESULT PathNameToFormatName(const WCHAR *path, WCHAR *formatName, DWORD *count) = 0;
    /// As MQOpenQueue. The handle is the store's own; the session maps it to a protocol handle.
    virtual HRESULT OpenQueue(const WCHAR *formatName, DWORD access, DWORD shareMode, QUEUEHANDLE *queue) = 0;
    /// As MQCloseQueue.
    virtual HRESULT CloseQueue(QUEUEHANDLE queue) = 0;
    /// As MQBeginTransaction: a unit whose Commit, Abort and Release are the store's.
    virtual HRESULT BeginTransaction(ITransaction **transaction) = 0;
    /// A unit for the gateway's own take of one receive outside a client's unit, settled by
    /// the gateway's rule (committed when the client shows it read the reply, else aborted).
    /// It only ever receives, once: a store may settle it more cheaply than a client's unit
    /// (the AMQP store acknowledges or rejects the delivery instead of a transaction).
    virtual HRESULT BeginTakeUnit(ITransaction **transaction) { return BeginTransaction(transaction); }
    /// As MQSendMessage; transaction is MQ_NO_TRANSACTION, MQ_SINGLE_MESSAGE or a unit of this
    /// session's BeginTransaction.
    virtual HRESULT SendMessage(QUEUEHANDLE queue, MQMSGPROPS *props, ITransaction *transaction) = 0;
    /// As MQReceiveMessage without a cursor, an overlapped call or a callback. A put ends the
    /// wait at once; the session waits in slices of its own around it, unless the store can
    /// cancel the wait (CanCancelReceives).
    virtual HRESULT ReceiveMessage(QUEUEHANDLE queue, DWORD timeout, DWORD action, MQMSGPROPS *props,
                                   ITransaction *transaction) = 0;
    /// Whether CancelReceive ends a waiting ReceiveMessage. A store that cannot leaves the
    /// session to wait in slices and to look at its client between them.
    virtual bool CanCancelReceives() const { return false; }
    /// From any thread (the one exception to the rule above): ends the ReceiveMessage that
    /// waits on queue now, or else the next one on it, with MQ_ERROR_OPERATION_CANCELLED and
    /// nothing taken; the queue stays open. For a client that went away during the wait.
    virtual void CancelReceive(QUEUEHANDLE queue) { (void)queue; }
};

class Store {
public:
    virtual ~Store() = default;
    /// A session for one connection; null (with `error` set) when the store cannot serve one.
    virtual std::unique_ptr<StoreSession> NewSession(std::string &error) = 0;
    /// For the start line: what the store is ("local store in DIR", "amqp://host:port/vhost").
    virtual std::string Describe() const = 0;
};

/// The local store (WENDMARK_QM_DIR, see platform/msmq/msmq.h). Null, with `error` set, when
/// the store cannot be opened.
std::unique_ptr<Store> OpenLocalStore(std::string &error);

}  // namespace gateway
