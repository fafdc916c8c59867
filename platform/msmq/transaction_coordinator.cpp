// The transaction coordinator over the process's store: the dispenser, the transactions it
// begins (a store unit each) and the transaction argument of the queue calls.
#include "platform/msmq/transaction_coordinator.h"

#include <atomic>
#include <cstring>
#include <new>

#include "platform/msmq/store_failure.h"
#include "platform/process/process_store.h"

namespace msmq_runtime {

namespace {

/// QueryInterface of an object with one interface besides IUnknown.
template <class Interface>
HRESULT QueryOneInterface(Interface *self, const IID &own, const IID &riid, void **object) {
    if (object == nullptr) return E_POINTER;
    // Either id yields the same pointer, with a reference added that the caller must release.
    if (memcmp(&riid, &IID_IUnknown, sizeof(IID)) == 0 || memcmp(&riid, &own, sizeof(IID)) == 0) {
        self->AddRef();
        *object = self;
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

// A reference-counted transaction that owns one store unit. Commit and Abort finish through End,
// after which unit() answers null and both calls return XACT_E_NOTRANSACTION. A plain transaction
// has then given up its unit, while a renewable one keeps the renewed unit for Renew. Only the
// reference count is atomic, so callers must not run the other methods on one transaction from
// several threads at once.
class LocalTransaction final : public ITransaction {
public:
    // renewable: Commit and Abort keep the store unit (renewed, empty) for Renew.
    LocalTransaction(qm_unit *unit, bool renewable) : unit_(unit), renewable_(renewable) {}

    HRESULT QueryInterface(const IID &riid, void **object) override {
        return QueryOneInterface<ITransaction>(this, IID_ITransaction, riid, object);
    }
    ULONG AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG Release() override {
        // The acquire and release ordering makes other threads' earlier use of the object visible
        // to the thread that deletes it.
        ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) {
            // Dropping the last reference rolls back work that was never committed. The test reads
            // unit_ and not unit(), which would hide the renewed unit of an ended renewable
            // transaction and leak it.
            if (unit_ != nullptr) qm_unit_abort(unit_);
            delete this;
        }
        return left;
    }
    HRESULT Commit(BOOL retaining, DWORD, DWORD) override {
        if (unit() == nullptr) return XACT_E_NOTRANSACTION;
        // Refused before the store is touched, so the transaction stays open and can still be
        // committed or aborted.
        if (retaining) return XACT_E_CANTRETAIN;
        qm_status status = renewable_ ? qm_unit_commit_and_renew(unit_) : qm_unit_commit(unit_);
        // The transaction ends even when the commit failed: an Abort after XACT_E_COMMITFAILED
        // gets XACT_E_NOTRANSACTION.
        End();
        return status == QM_OK ? S_OK : XACT_E_COMMITFAILED;
    }
    HRESULT Abort(void *, BOOL, BOOL) override {
        if (unit() == nullptr) return XACT_E_NOTRANSACTION;
        if (renewable_)
            qm_unit_abort_and_renew(unit_);
        else
            qm_unit_abort(unit_);
        End();
        return S_OK;
    }
    HRESULT GetTransactionInfo(void *) override { return E_NOTIMPL; }

    /// The store unit, or null once committed or aborted.
    qm_unit *unit() const { return ended_ ? nullptr : unit_; }
    /// Opens a renewable transaction that has ended again, on its renewed unit.
    bool Renew() {
        // A transaction that is still open is refused, so its pending work is not mistaken for a
        // fresh start.
        if (!renewable_ || !ended_) return false;
        ended_ = false;
        return true;
    }

private:
    // Private, so that outside code cannot delete the object and has to go through Release.
    ~LocalTransaction() = default;
    void End() {
        if (renewable_)
            ended_ = true;  // the unit stays, empty and renewed, until Release
        else
            unit_ = nullptr;
    }
    // Starts at 1 for the reference that BeginLocalTransaction hands to its caller.
    std::atomic<ULONG> refs_{1};
    qm_unit *unit_;
    const bool renewable_;
    bool ended_ = false;
};

// Reports a failure twice: as a COM status in the result and as a queue status in storeStatus, so
// each caller can return its own kind. Success leaves storeStatus untouched, and failure leaves
// *transaction untouched, so callers set both beforehand.
HRESULT BeginLocalTransaction(ITransaction **transaction, HRESULT *storeStatus, bool renewable = false) {
    qm_store *store = platform::ProcessStore();
    if (store == nullptr) {
        *storeStatus = MQ_ERROR_SERVICE_NOT_AVAILABLE;
        return E_FAIL;
    }
    qm_unit *unit = nullptr;
    qm_status status = qm_unit_begin(store, &unit);
    if (status != QM_OK) {
        *storeStatus = StoreFailure(status);
        return status == QM_NO_MEMORY ? E_OUTOFMEMORY : E_FAIL;
    }
    LocalTransaction *created = new (std::nothrow) LocalTransaction(unit, renewable);
    if (created == nullptr) {
        // No transaction owns the unit yet, so it has to be ended here.
        qm_unit_abort(unit);
        *storeStatus = MQ_ERROR_INSUFFICIENT_RESOURCES;
        return E_OUTOFMEMORY;
    }
    *transaction = created;
    return S_OK;
}

// Null for a transaction of another class. The cast reads the object itself, so marker values must
// be sorted out before the call.
LocalTransaction *AsLocal(ITransaction *transaction) { return dynamic_cast<LocalTransaction *>(transaction); }


class LocalDispenser final : public ITransactionDispenser {
public:
    HRESULT QueryInterface(const IID &riid, void **object) override {
        return QueryOneInterface<ITransactionDispenser>(this, IID_ITransactionDispenser, riid, object);
    }
    // The dispenser lives as long as the process; the count only answers callers.
    ULONG AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG Release() override { return refs_.fetch_sub(1, std::memory_order_relaxed) - 1; }
    HRESULT GetOptionsObject(void **) override { return E_NOTIMPL; }
    HRESULT BeginTransaction(void *outer, LONG, ULONG, void *, ITransaction **transaction) override {
        if (transaction == nullptr) return E_INVALIDARG;
        *transaction = nullptr;
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        HRESULT storeStatus = MQ_OK;
        return BeginLocalTransaction(transaction, &storeStatus);
    }

private:
    // Starts at 0 because the object is static and no reference is held until
    // DtcGetTransactionManager adds one; falling back to 0 frees nothing.
    std::atomic<ULONG> refs_{0};
};

LocalDispenser dispenser;

}  // namespace

HRESULT ResolveTransaction(ITransaction *transaction, qm_unit **unit) {
    *unit = nullptr;
    // The argument is judged as a number first, because small values are markers and not
    // addresses, and AsLocal would follow them as pointers. The unit handed back still belongs to
    // the transaction and is good only until that ends.
    uintptr_t value = reinterpret_cast<uintptr_t>(transaction);
    if (value == 0 || value == MQ_SINGLE_MESSAGE_VALUE) return MQ_OK;
    if (value < 16) return MQ_ERROR_TRANSACTION_USAGE;
    auto *local = AsLocal(transaction);
    if (local == nullptr) return MQ_ERROR_TRANSACTION_ENLIST;
    if (local->unit() == nullptr) return MQ_ERROR_TRANSACTION_USAGE;
    *unit = local->unit();
    return MQ_OK;
}

}  // namespace msmq_runtime

using msmq_runtime::LocalTransaction;

namespace {

HRESULT BeginWithQueueStatus(ITransaction **transaction, bool renewable) {
    if (transaction == nullptr) return MQ_ERROR_INVALID_PARAMETER;
    *transaction = nullptr;
    HRESULT storeStatus = MQ_OK;
    HRESULT status = msmq_runtime::BeginLocalTransaction(transaction, &storeStatus, renewable);
    // Swaps the COM status for the queue status, so a store that will not open gives
    // MQ_ERROR_SERVICE_NOT_AVAILABLE and not E_FAIL.
    return status == S_OK ? MQ_OK : storeStatus;
}

}  // namespace

HRESULT MQBeginTransaction(ITransaction **transaction) { return BeginWithQueueStatus(transaction, false); }

HRESULT LocalBeginRenewableTransaction(ITransaction **transaction) { return BeginWithQueueStatus(transaction, true); }

HRESULT LocalRenewTransaction(ITransaction *transaction) {
    uintptr_t value = reinterpret_cast<uintptr_t>(transaction);
    // Null falls under the first test, so AsLocal sees neither null nor a marker value.
    if (value < 16 || value == MQ_SINGLE_MESSAGE_VALUE) return MQ_ERROR_TRANSACTION_USAGE;
    LocalTransaction *local = msmq_runtime::AsLocal(transaction);
    return local != nullptr && local->Renew() ? MQ_OK : MQ_ERROR_TRANSACTION_USAGE;
}

HRESULT DtcGetTransactionManager(char *host, char *tmName, const IID &riid, DWORD, WORD, void *,
                                 void **object) {
    if (object == nullptr) return E_INVALIDARG;
    *object = nullptr;
    // Only the local coordinator can be had: a null or empty host and name both mean it, and any
    // other text is refused.
    if ((host != nullptr && host[0] != 0) || (tmName != nullptr && tmName[0] != 0))
        return XACT_E_TMNOTAVAILABLE;
    if (memcmp(&riid, &IID_ITransactionDispenser, sizeof(IID)) != 0 &&
        memcmp(&riid, &IID_IUnknown, sizeof(IID)) != 0)
        return E_NOINTERFACE;
    // ProcessStore opens the store on first use, so a store that cannot be opened is reported here
    // and not first by BeginTransaction.
    if (platform::ProcessStore() == nullptr) return MQ_ERROR_SERVICE_NOT_AVAILABLE;
    msmq_runtime::dispenser.AddRef();
    *object = static_cast<ITransactionDispenser *>(&msmq_runtime::dispenser);
    return S_OK;
}
