// Fuzz harness of the gateway's request reader: one frame from a client, any bytes.
#include <cstring>
#include <vector>

#include "gateway/wire.h"
#include "remote_client/msg.h"
#include "tests/fuzz/fuzz_harness.h"

namespace {

// The bytes a parsed item hands out, by its encoding.
size_t ItemBytes(const gateway::WireItem &item) {
    switch (item.vt) {
    case VT_VECTOR | VT_UI4: return size_t(item.len1) * 4;
    case VT_CLSID: return 16;
    case VT_LPSTR:
    case VT_LPWSTR:
    case VT_VECTOR | VT_UI1: return item.len1;
    default: return 0;
    }
}

// Every byte an item points at lies in the frame after the header; reading them all lets
// the sanitizer see a pointer that the range test would miss.
unsigned CheckItems(const std::vector<gateway::WireItem> &items, const uint8_t *frame, size_t size) {
    FUZZ_CHECK(items.size() <= MSG_MAX_PROPS);
    unsigned sum = 0;
    for (const gateway::WireItem &item : items) {
        size_t n = ItemBytes(item);
        if (n == 0) continue;
        FUZZ_CHECK(item.bytes != nullptr);
        FUZZ_CHECK(item.bytes >= frame + MSG_HEADER_SIZE);
        FUZZ_CHECK(size_t(item.bytes - frame) + n <= size);
        for (size_t i = 0; i < n; ++i) sum += item.bytes[i];
    }
    return sum;
}

}  // namespace

int FuzzWireRequest(const uint8_t *data, size_t size) {
    if (size > UINT32_MAX) return 0;
    // An exact-size copy: a read one past the frame is a sanitizer report, not a lucky byte.
    uint8_t *frame = static_cast<uint8_t *>(std::malloc(size > 0 ? size : 1));
    if (size > 0) std::memcpy(frame, data, size);
    // Ask for the real length word too, so the parser gets past its first check.
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1) {
            if (size < 4) break;
            gateway::PutU32(frame, uint32_t(size));
        }
        gateway::WireRequest request;
        gateway::WireError error = gateway::ParseRequest(frame, uint32_t(size), request);
        FUZZ_CHECK(gateway::WireErrorText(error) != nullptr);
        if (size >= MSG_HEADER_SIZE) FUZZ_CHECK(request.opcode == gateway::GetU32(frame + MSG_OPCODE_OFFSET));
        if (error != gateway::WireError::NONE) continue;
        FUZZ_CHECK(size >= MSG_HEADER_SIZE);
        volatile unsigned sink = CheckItems(request.params, frame, size) + CheckItems(request.msgProps, frame, size) +
                                 CheckItems(request.extra, frame, size);
        (void)sink;
        FUZZ_CHECK(request.objectPropCount <= MSG_MAX_PROPS);
    }
    std::free(frame);
    return 0;
}

FUZZ_ENTRY(FuzzWireRequest)
