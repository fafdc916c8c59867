// The recording MSMQ-style runtime of the native driver's tests.
#include "tests/drivers/native/fake_runtime.h"

#include <cstdio>
#include <cstring>

namespace fake {

namespace {

// Queue and transaction calls land here, are noted in the single g_runtime and get the statuses a
// test put there. Sends and receives go through Record, which copies the properties before the
// call is answered; a receive with properties then has Deliver fill the caller's buffers.
// MQBeginTransaction and the dispenser both end in Begin, so they share one status and one
// counter. Nothing here locks, so calls must not overlap between threads.
Runtime g_runtime;

// Each format must hold exactly one %lu; callers with nothing to count pass 0, which is why a
// commit shows up as "commit 0". The flush gets the line out before a process end that might skip
// the usual stream cleanup.
void Log(const char *format, unsigned long value) {
    std::fprintf(stderr, format, value);
    std::fflush(stderr);
}

Call Record(QUEUEHANDLE queue, MQMSGPROPS *props, ITransaction *transaction, DWORD timeout) {
    Call call{queue, transaction, timeout, props, 0, nullptr, {}};
    // A clearing receive passes no properties; its record keeps count 0 and an empty list.
    if (props == nullptr) return call;
    call.count = props->cProp;
    call.statuses = props->aStatus;
    for (DWORD i = 0; i < props->cProp; ++i) {
        const MQPROPVARIANT &v = props->aPropVar[i];
        Property p{props->aPropID[i], v.vt, 0, {}, 0, nullptr};
        if (v.vt == (VT_UI1 | VT_VECTOR)) {
            p.count = v.caub.cElems;
            p.elements = v.caub.pElems;
            // The bytes are copied because the caller may reuse its buffer for the next call. With
            // a null buffer the element count is still recorded and the bytes stay empty.
            if (v.caub.pElems != nullptr) p.bytes.assign(v.caub.pElems, v.caub.pElems + v.caub.cElems);
        } else if (v.vt == VT_UI1) {
            p.number = v.bVal;
        } else {
            p.number = v.ulVal;
        }
        call.properties.push_back(p);
    }
    return call;
}

// Copies the smaller of the two sizes: 19 bytes into a 10-byte buffer write 10, while 3 bytes
// write 3 and leave the rest of the buffer as it was. cElems is not changed.
void CopyCut(MQPROPVARIANT &value, const std::vector<uint8_t> &bytes) {
    if (value.caub.pElems == nullptr) return;
    std::memcpy(value.caub.pElems, bytes.data(), bytes.size() < value.caub.cElems ? bytes.size() : value.caub.cElems);
}

void Deliver(MQMSGPROPS *props) {
    if (g_runtime.deliveries.empty()) return;
    // A copy, since pop_front destroys the element that front() refers to.
    Delivery d = g_runtime.deliveries.front();
    g_runtime.deliveries.pop_front();
    for (DWORD i = 0; i < props->cProp; ++i) {
        MQPROPVARIANT &v = props->aPropVar[i];
        if (props->aPropID[i] == PROPID_M_BODY) CopyCut(v, d.body);
        if (props->aPropID[i] == PROPID_M_EXTENSION) CopyCut(v, d.extension);
        if (props->aPropID[i] == PROPID_M_EXTENSION_LEN) v.ulVal = static_cast<ULONG>(d.extension.size());
    }
}

// References are not counted: the first Release deletes the object, so each successful Begin must
// be matched by exactly one Release.
struct FakeTransaction final : ITransaction {
    HRESULT QueryInterface(const IID &, void **) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return 1; }
    ULONG Release() override {
        ++g_runtime.releases;
        Log("release transaction %lu\n", 0);
        delete this;
        return 0;
    }
    // A commit is counted even when the scripted status is a failure, and it does not free the
    // object.
    HRESULT Commit(BOOL, DWORD, DWORD) override {
        ++g_runtime.commits;
        Log("commit %lu\n", 0);
        return g_runtime.commitStatus;
    }
    HRESULT Abort(void *, BOOL, BOOL) override { return S_OK; }
    HRESULT GetTransactionInfo(void *) override { return E_NOTIMPL; }
};

// On a scripted failure nothing is counted and *transaction is left untouched.
HRESULT Begin(ITransaction **transaction) {
    if (g_runtime.beginStatus < 0) return g_runtime.beginStatus;
    ++g_runtime.transactionsBegun;
    *transaction = new FakeTransaction;
    return S_OK;
}

struct FakeDispenser final : ITransactionDispenser {
    HRESULT QueryInterface(const IID &, void **) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return 1; }
    // Only counted, because the one dispenser is a static object and must not be deleted.
    ULONG Release() override {
        ++g_runtime.dispenserReleases;
        return 0;
    }
    HRESULT GetOptionsObject(void **) override { return E_NOTIMPL; }
    HRESULT BeginTransaction(void *outer, LONG isoLevel, ULONG isoFlags, void *options,
                             ITransaction **transaction) override {
        // Other arguments are refused before Begin, so they never count as a begun transaction.
        if (outer != nullptr || options != nullptr || isoLevel != ISOLATIONLEVEL_ISOLATED ||
            isoFlags != ISOFLAG_RETAIN_DONTCARE)
            return E_INVALIDARG;
        return Begin(transaction);
    }
};
FakeDispenser g_dispenser;

}  // namespace

Runtime &runtime() { return g_runtime; }
// Assigns over the same object, so a reference from runtime() stays valid, but references to
// recorded calls inside it do not.
void Reset() { g_runtime = Runtime(); }

QUEUEHANDLE HandleNumber(int n) { return reinterpret_cast<QUEUEHANDLE>(static_cast<uintptr_t>(0x1000 + n)); }

std::vector<uint8_t> MessageIdNumber(int n) {
    std::vector<uint8_t> id(20, 0xA5);
    id[19] = static_cast<uint8_t>(n);
    return id;
}

}  // namespace fake

using fake::g_runtime;

HRESULT MQPathNameToFormatName(const WCHAR *path, WCHAR *formatName, DWORD *count) {
    ++g_runtime.pathNameCalls;
    fake::Log("path name %lu\n", g_runtime.pathNameCalls);
    HRESULT status = MQ_OK;
    if (!g_runtime.pathNameStatuses.empty()) {
        status = g_runtime.pathNameStatuses.front();
        g_runtime.pathNameStatuses.pop_front();
    }
    // Only negative statuses are failures; an information status goes on to write the name and is
    // returned with it.
    if (status < 0) return status;
    std::wstring name = L"DIRECT=OS:" + std::wstring(path);
    // The count is in characters with the terminator: "M\bench" has 7, the prefix adds 10, so 18
    // are needed.
    if (name.size() + 1 > *count) return MQ_ERROR_FORMATNAME_BUFFER_TOO_SMALL;
    std::wmemcpy(formatName, name.c_str(), name.size() + 1);
    *count = static_cast<DWORD>(name.size() + 1);
    return status;
}

HRESULT MQOpenQueue(const WCHAR *formatName, DWORD access, DWORD shareMode, QUEUEHANDLE *queue) {
    if (g_runtime.openStatus < 0 || shareMode != MQ_DENY_NONE) return g_runtime.openStatus;
    // Pushed before numbering, so the first successful open yields handle 1 and logs "open h1". A
    // failed open logs nothing.
    g_runtime.openedNames.push_back(formatName);
    g_runtime.openedAccess.push_back(access);
    *queue = fake::HandleNumber(static_cast<int>(g_runtime.openedNames.size()));
    fake::Log("open h%lu\n", g_runtime.openedNames.size());
    return MQ_OK;
}

HRESULT MQSendMessage(QUEUEHANDLE queue, MQMSGPROPS *props, ITransaction *transaction) {
    // Recorded before the status is looked at, so a failed send also takes a number. A message id
    // property is recorded as the caller left it, before the new id is written.
    g_runtime.sends.push_back(fake::Record(queue, props, transaction, 0));
    fake::Log("send %lu\n", g_runtime.sends.size());
    if (g_runtime.sendStatus < 0) return g_runtime.sendStatus;
    std::vector<uint8_t> id = fake::MessageIdNumber(static_cast<int>(g_runtime.sends.size()));
    for (DWORD i = 0; props != nullptr && i < props->cProp; ++i) {
        if (props->aPropID[i] == PROPID_M_MSGID) std::memcpy(props->aPropVar[i].caub.pElems, id.data(), 20);
    }
    return MQ_OK;
}

HRESULT MQReceiveMessage(QUEUEHANDLE queue, DWORD timeout, DWORD, MQMSGPROPS *props, void *, void *, HANDLE,
                         ITransaction *transaction) {
    g_runtime.receives.push_back(fake::Record(queue, props, transaction, timeout));
    fake::Log("receive %lu\n", g_runtime.receives.size());
    // Properties tell a real receive from a clearing one. A delivery is written even if
    // receiveStatus is a failure.
    if (props != nullptr) {
        fake::Deliver(props);
        return g_runtime.receiveStatus;
    }
    // With 3 messages waiting, three calls succeed and the fourth times out, which is what ends a
    // clearing loop.
    if (g_runtime.waitingMessages == 0) return MQ_ERROR_IO_TIMEOUT;
    --g_runtime.waitingMessages;
    return MQ_OK;
}

HRESULT MQBeginTransaction(ITransaction **transaction) { return fake::Begin(transaction); }

HRESULT MQCloseQueue(QUEUEHANDLE queue) {
    g_runtime.closed.push_back(queue);
    fake::Log("close h%lu\n", reinterpret_cast<uintptr_t>(queue) - 0x1000);
    return MQ_OK;
}

// The interface id is compared byte by byte, and anything but a request for the dispenser without
// host or manager name is refused.
HRESULT DtcGetTransactionManager(char *host, char *tmName, const IID &riid, DWORD, WORD, void *, void **object) {
    if (g_runtime.dtcStatus < 0) return g_runtime.dtcStatus;
    if (host != nullptr || tmName != nullptr || std::memcmp(&riid, &IID_ITransactionDispenser, sizeof riid) != 0)
        return E_INVALIDARG;
    *object = static_cast<ITransactionDispenser *>(&fake::g_dispenser);
    return S_OK;
}
