// A unit of the broker store: the ITransaction a client (or the gateway's take) holds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/msmq/msmq.h"

namespace gateway::amqp {

class AmqpSession;

class AmqpUnit final : public ITransaction {
public:
    AmqpUnit(AmqpSession *session, uint64_t epoch, bool take) : session_(session), epoch_(epoch), take_(take) {}
    HRESULT QueryInterface(const IID &, void **object) override {
        if (object != nullptr) *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override;
    HRESULT Commit(BOOL retaining, DWORD, DWORD) override;
    HRESULT Abort(void *, BOOL, BOOL) override;
    HRESULT GetTransactionInfo(void *) override { return E_NOTIMPL; }

    /// A recycled unit begun again, as new, on the connection of `epoch`.
    void Restart(uint64_t epoch, bool take);

    AmqpSession *session_;
    uint64_t epoch_;  // the connection it was begun on
    bool take_;       // the gateway's take of one receive: settled without a transaction
    ULONG refs_ = 1;
    bool ended_ = false;
    int channel_ = -1;  // index into the session's unit channels, once it touches a queue
    std::string queue_;
    std::vector<uint64_t> taken_;  // delivery tags received in it
};

}  // namespace gateway::amqp
