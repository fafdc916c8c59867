// Tests of platform/win's Windows side under Wine: the fault guard around the Extension
// property buffer with bad pointers, the system's pointer probes, our non-blocking receive
// and readiness wait over real Winsock, the clock, and the extension tag's bytes with the
// system's GUID.
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "drivers/native/extension_buffer/extension_buffer.h"
#include "platform/mqmd/mqmd.h"
#include "platform/win/fault_guard.h"
#include "platform/win/winsock.h"

namespace {

// Drives the Windows layer with real faults, sockets and clock reads, without a test framework.
// main runs the test functions in turn; each reports through Check, which adds to the two counters
// below, and the exit status is 0 only when nothing failed. The pages that fault on access are
// made once in main and lent by reference to the guard and extension buffer tests, so they outlive
// both.
int passed = 0, failed = 0;

// A failure is printed and counted but does not stop the run, so a test that cannot go on after
// one has to return by itself.
void Check(bool ok, const char *what) {
    if (ok) {
        ++passed;
    } else {
        ++failed;
        std::printf("FAILED: %s\n", what);
    }
}

// A page that faults on any access, and one that faults on writes.
struct Pages {
    void *noAccess = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_NOACCESS);
    void *readOnly = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READONLY);
    ~Pages() {
        // MEM_RELEASE takes a size of 0 and frees the whole reservation that starts at this
        // address.
        VirtualFree(noAccess, 0, MEM_RELEASE);
        VirtualFree(readOnly, 0, MEM_RELEASE);
    }
};

// The volatile read keeps the compiler from dropping or reordering the load, so the fault really
// happens inside the guarded body.
HRESULT ReadFrom(const void *address) { return *static_cast<const volatile int *>(address); }

void GuardTurnsFaultsIntoTheStatus(const Pages &pages) {
    auto readNoAccess = [&]() -> HRESULT { return ReadFrom(pages.noAccess); };
    auto readNull = [&]() -> HRESULT { return ReadFrom(nullptr); };
    auto writeReadOnly = [&]() -> HRESULT { return *static_cast<volatile int *>(pages.readOnly) = 1; };
    // The explicit return type is needed here: with no return statement the lambda would otherwise
    // be deduced as returning void.
    auto throwing = [&]() -> HRESULT { throw std::runtime_error("thrown in the body"); };
    auto returning = [&]() -> HRESULT { return 5; };
    Check(platform::Guarded(readNoAccess, 0x1234) == 0x1234, "a read of a no-access page gives the fault status");
    Check(platform::Guarded(readNull, 0x1234) == 0x1234, "a read through null gives the fault status");
    Check(platform::Guarded(writeReadOnly, 0x1234) == 0x1234, "a write to a read-only page gives the fault status");
    Check(platform::Guarded(throwing, 0x99) == 0x99, "a C++ exception gives the fault status");
    Check(platform::Guarded(returning, 0x99) == 5, "a body that returns gives its own status");

    // Handlers nearer the fault come first: IsBadReadPtr catches its own probe's fault.
    auto probing = [&]() -> HRESULT { return IsBadReadPtr(pages.noAccess, 4) ? 7 : 8; };
    Check(platform::Guarded(probing, 0x1234) == 7, "a probe inside the guard answers for itself");
    // The inner guard turns the fault into 0x55 and the body adds 1, giving 0x56. Had the fault
    // reached the outer guard, the result would be 0x99.
    auto nested = [&]() -> HRESULT { return platform::Guarded(readNoAccess, 0x55) + 1; };
    Check(platform::Guarded(nested, 0x99) == 0x56, "an inner guard takes the fault and the outer body goes on");

    bool caught = false;
    try {
        throw 1;
    } catch (int) {
        caught = true;
    }
    Check(caught, "C++ exceptions still work after the guard took faults");
}

// The handle's checksum, kept right by hand after a field is changed from outside: the
// documented sum of the fields as 32-bit words, pointers as two.
uint32_t PointerWords(const void *p) {
    // Widening to 64 bits first keeps the shift by 32 defined where pointers have 32 bits; the
    // upper word is then 0. For example, 0x0000000100000002 gives 2 + 1 = 3.
    const uint64_t v = reinterpret_cast<uintptr_t>(p);
    return static_cast<uint32_t>(v) + static_cast<uint32_t>(v >> 32);
}

void ExtensionBufferProbesAndGuard(const Pages &pages) {
    // One complete record without data: a little-endian length of 20, which counts itself, then 16
    // bytes of tag.
    const uint8_t record[20] = {20, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    EPHandle *h = nullptr;
    Check(EPOpen(&h, pages.noAccess, 20) == MQ_ERROR_INVALID_PARAMETER, "EPOpen refuses a buffer it cannot read");
    Check(EPOpen(static_cast<EPHandle **>(pages.readOnly), record, 20) == MQ_ERROR_INVALID_PARAMETER,
          "EPOpen refuses a handle place it cannot write");
    Check(EPGet(static_cast<EPHandle *>(pages.noAccess), EP_GET_NEXT, nullptr, nullptr, nullptr, nullptr) ==
              MQ_ERROR_INVALID_HANDLE,
          "a handle on a no-access page fails the handle check");
    if (EPOpen(&h, record, sizeof record) != MQ_OK) {
        Check(false, "EPOpen of one record");
        return;
    }
    // The length goes in as the room available and comes back as the bytes written. Here it is
    // exactly enough, so only the destination can be the reason for the refusal.
    uint32_t length = sizeof record;
    Check(EPGetBuffer(h, pages.readOnly, &length) == MQ_ERROR_INVALID_PARAMETER,
          "EPGetBuffer refuses a destination it cannot write");

    // A sealed handle whose data pointer leads nowhere passes every probe; the copy faults.
    uint8_t *data = h->flatData;
    h->flatData = static_cast<uint8_t *>(pages.noAccess);
    // Swaps the old pointer's words for the new one's in the sum. Unsigned arithmetic wraps, so a
    // smaller new value works too: with a sum of 100 and words going from 30 to 12, 100 + (12 -
    // 30) = 82.
    h->checksum += PointerWords(h->flatData) - PointerWords(data);
    uint8_t out[64];
    length = sizeof out;
    // MQ_ERROR, unlike the MQ_ERROR_INVALID_PARAMETER of the refusals above, shows that the
    // failure came from the copy and not from a probe.
    Check(EPGetBuffer(h, out, &length) == MQ_ERROR, "a fault inside EPGetBuffer returns MQ_ERROR");
    h->flatData = data;
    // Takes back the same difference. It names the no-access page directly because flatData
    // already holds the old pointer again.
    h->checksum -= PointerWords(pages.noAccess) - PointerWords(data);
    length = sizeof out;
    Check(EPGetBuffer(h, out, &length) == MQ_OK && length == 20 && std::memcmp(out, record, 20) == 0,
          "the handle works again once its pointer is restored");
    Check(EPClose(&h) == MQ_OK && h == nullptr, "EPClose after a fault");
}

// A connected pair on loopback, with the system's own calls.
struct Pair {
    // INVALID_SOCKET marks what was never opened: the destructor skips it, and a server still
    // holding it tells the test that setup stopped early.
    SOCKET listener = INVALID_SOCKET, client = INVALID_SOCKET, server = INVALID_SOCKET;
    Pair() {
        // The zeroed port lets bind choose a free one; getsockname then writes it back into
        // address for connect to use.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = inet_addr("127.0.0.1");
        int size = sizeof address;
        listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (bind(listener, reinterpret_cast<sockaddr *>(&address), size) != 0 || listen(listener, 1) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size) != 0)
            return;
        client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        // This can finish before accept is called, since the listen backlog holds the connection,
        // so one thread can play both ends.
        if (connect(client, reinterpret_cast<sockaddr *>(&address), size) != 0) return;
        server = accept(listener, nullptr, nullptr);
    }
    ~Pair() {
        for (SOCKET s : {listener, client, server})
            if (s != INVALID_SOCKET) closesocket(s);
    }
};

void ReceiveWithoutWaitAndPoll() {
    WSADATA data;
    Check(WSAStartup(MAKEWORD(1, 1), &data) == 0, "WSAStartup 1.1");
    // Declared after WSAStartup because its constructor already opens sockets.
    Pair pair;
    if (pair.server == INVALID_SOCKET) {
        Check(false, "a connected loopback pair");
        return;
    }
    char buffer[8];
    Check(recv(pair.client, buffer, sizeof buffer, WSA_MSG_DONTWAIT) == SOCKET_ERROR &&
              WSAGetLastError() == WSAEWOULDBLOCK,
          "a receive that does not wait finds nothing: WSAEWOULDBLOCK");
    WSAPOLLFD wait{pair.client, WSA_POLLIN, 0};
    const int64_t before = GetSystemTime100ns();
    Check(WSAPoll(&wait, 1, 100) == 0 && wait.revents == 0, "WSAPoll times out on a quiet socket");
    // 100 ms is 1,000,000 units of 100 ns; the bound of 800,000 accepts a wait as short as 80 ms.
    Check(GetSystemTime100ns() - before >= 800000, "the time-out lasted about its 100 ms");
    send(pair.server, "abc", 3, 0);
    Check(WSAPoll(&wait, 1, 5000) == 1 && (wait.revents & WSA_POLLRDNORM) != 0, "WSAPoll sees data arrive");
    // This also empties the socket, so the next poll can only be woken by the close.
    Check(recv(pair.client, buffer, sizeof buffer, WSA_MSG_DONTWAIT) == 3 && std::memcmp(buffer, "abc", 3) == 0,
          "the receive that does not wait takes what arrived");
    closesocket(pair.server);
    // Keeps the destructor from closing the handle a second time, and supplies the invalid
    // descriptor for the last poll.
    pair.server = INVALID_SOCKET;
    Check(WSAPoll(&wait, 1, 5000) == 1, "WSAPoll sees the peer's close");
    Check(recv(pair.client, buffer, sizeof buffer, WSA_MSG_DONTWAIT) == 0, "the peer's close reads as 0");
    WSAPOLLFD closed{pair.server, WSA_POLLIN, 0};
    Check(WSAPoll(&closed, 1, 0) == SOCKET_ERROR && WSAGetLastError() == WSAENOTSOCK,
          "WSAPoll on a closed socket fails with WSAENOTSOCK");
}

void ClockCountsHundredNanoseconds() {
    const int64_t before = GetSystemTime100ns();
    Sleep(50);
    const int64_t elapsed = GetSystemTime100ns() - before;
    // From 45 ms, allowing for a coarse timer, up to 5 s for a busy machine.
    Check(elapsed >= 450000 && elapsed < 50000000, "Sleep(50) lasts about 500000 units of the clock");
}

// The tag and the record that carries an MQMD between the two APIs, byte for byte as Linux
// writes them, although Windows declares GUID's first field an unsigned long.
void ExtensionTagBytes() {
    const uint8_t tag[16] = {0x81, 0x49, 0x5B, 0x59, 0xBE, 0x8F, 0xD0, 0x11,
                             0x86, 0x4D, 0x00, 0xA0, 0x24, 0xED, 0xE0, 0xAF};
    Check(std::memcmp(&MQMD_EXTENSION_TAG, tag, sizeof tag) == 0, "MQMD_EXTENSION_TAG in its in-memory byte order");
    uint8_t record[platform::kMqmdRecordSize];
    platform::WriteMqmdRecord(MQMD_DEFAULT, record);
    // 0x58 + 0x01 * 256 = 88 + 256 = 344. The tag follows the 4-byte size, so the descriptor
    // starts at 4 + 16 = 20.
    Check(record[0] == 0x58 && record[1] == 0x01 && record[2] == 0 && record[3] == 0 &&
              std::memcmp(record + 4, tag, sizeof tag) == 0 && std::memcmp(record + 20, "MD  ", 4) == 0,
          "the MQMD record: size 344 little-endian, the tag, then the descriptor");
}

}  // namespace

int main() {
    Pages pages;
    GuardTurnsFaultsIntoTheStatus(pages);
    ExtensionBufferProbesAndGuard(pages);
    ReceiveWithoutWaitAndPoll();
    ClockCountsHundredNanoseconds();
    ExtensionTagBytes();
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
