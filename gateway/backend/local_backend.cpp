// The local back end: the gateway's queue calls made on the MSMQ-style runtime over qmgr.
#include <cstdio>
#include <memory>
#include <string>

#include "gateway/backend/backend.h"
#include "qmgr/qmgr.h"

namespace gateway {

namespace {

class LocalBackendSession final : public BackendSession {
public:
    LocalBackendSession() = default;
    LocalBackendSession(const LocalBackendSession &) = delete;
    LocalBackendSession &operator=(const LocalBackendSession &) = delete;
    ~LocalBackendSession() override {
        if (spare_ != nullptr) spare_->Release();
    }

    HRESULT PathNameToFormatName(const WCHAR *path, WCHAR *formatName, DWORD *count) override {
        return MQPathNameToFormatName(path, formatName, count);
    }
    HRESULT OpenQueue(const WCHAR *formatName, DWORD access, DWORD shareMode, QUEUEHANDLE *queue) override {
        return MQOpenQueue(formatName, access, shareMode, queue);
    }
    HRESULT CloseQueue(QUEUEHANDLE queue) override { return MQCloseQueue(queue); }
    HRESULT BeginTransaction(ITransaction **transaction) override { return MQBeginTransaction(transaction); }

    // A connection begins a take unit for every receive that takes a message outside a
    // transaction of its client's, and ends it at the client's next step: the newest one it
    // was given is kept, and begun again once the session has ended and released it, so that
    // a steady stream of receives allocates no unit and takes no store-wide lock to begin one.
    HRESULT BeginTakeUnit(ITransaction **transaction) override {
        if (transaction == nullptr) return MQ_ERROR_INVALID_PARAMETER;
        if (spare_ != nullptr) {
            // A count of 2 after our AddRef: no one but us holds it.
            if (spare_->AddRef() == 2 && LocalRenewTransaction(spare_) == MQ_OK) {
                *transaction = spare_;
                return MQ_OK;
            }
            spare_->Release();
        }
        HRESULT status = LocalBeginRenewableTransaction(transaction);
        if (status != MQ_OK) return status;
        if (spare_ != nullptr) spare_->Release();  // still held by the session, or aborted now
        spare_ = *transaction;
        spare_->AddRef();
        return MQ_OK;
    }

    HRESULT SendMessage(QUEUEHANDLE queue, MQMSGPROPS *props, ITransaction *transaction) override {
        return MQSendMessage(queue, props, transaction);
    }
    HRESULT ReceiveMessage(QUEUEHANDLE queue, DWORD timeout, DWORD action, MQMSGPROPS *props,
                           ITransaction *transaction) override {
        return MQReceiveMessage(queue, timeout, action, props, nullptr, nullptr, nullptr, transaction);
    }
    bool CanCancelReceives() const override { return true; }
    void CancelReceive(QUEUEHANDLE queue) override { LocalCancelReceive(queue); }

private:
    ITransaction *spare_ = nullptr;  // one reference of ours
};

// The store directory the runtime opens (qmgr's own rule), for messages only.
std::string StoreDirectory() {
    char path[4096];
    qm_store_path(nullptr, path, sizeof path);
    return path;
}

class LocalBackend final : public Backend {
public:
    explicit LocalBackend(std::string directory) : directory_(std::move(directory)) {}
    std::unique_ptr<BackendSession> NewSession(std::string &) override { return std::make_unique<LocalBackendSession>(); }
    std::string Describe() const override { return "local store in " + directory_; }

private:
    std::string directory_;
};

}  // namespace

// A gateway that cannot reach its queues would refuse every call after a good logon: it
// rather does not start. A path lookup is the runtime's cheapest call that opens the store.
std::unique_ptr<Backend> OpenLocalBackend(std::string &error) {
    const WCHAR path[] = {'.', '\\', 'w', 'm', 0};
    WCHAR formatName[64];
    DWORD count = 64;
    HRESULT status = MQPathNameToFormatName(path, formatName, &count);
    if (status == MQ_ERROR_SERVICE_NOT_AVAILABLE) {
        char text[32];
        std::snprintf(text, sizeof text, "0x%08x", unsigned(status));
        error = "cannot open the queue store in " + StoreDirectory() + " (status " + text + ")";
        return nullptr;
    }
    return std::make_unique<LocalBackend>(StoreDirectory());
}

}  // namespace gateway
