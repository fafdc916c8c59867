// Fuzz harness of the Extension property buffer: EPOpen on any bytes, then every way of
// reading the handle, each checked against the records the buffer format says are there.
//
// Input: byte 0 sizes the caller's destination and picks a tag to seek, the rest is the
// buffer. Destinations are heap blocks of exactly their announced room.
#include <algorithm>
#include <cstring>
#include <vector>

#include "drivers/native/extension_buffer/extension_buffer.h"
#include "tests/fuzz/fuzz_harness.h"

namespace {

struct Record {
    GUID tag;
    const uint8_t *data;
    uint32_t size;  // of the data
};

uint32_t LoadLE32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// The records of a buffer by its format alone; false when it is no record sequence.
bool ReadRecords(const uint8_t *buffer, uint32_t length, std::vector<Record> &out) {
    uint64_t at = 0;
    while (at < length) {
        if (length - at < EP_RECORD_HEADER_SIZE) return false;
        uint32_t size = LoadLE32(buffer + at);
        if (size < EP_RECORD_HEADER_SIZE || size > length - at) return false;
        Record r;
        std::memcpy(&r.tag, buffer + at + 4, 16);
        r.data = buffer + at + EP_RECORD_HEADER_SIZE;
        r.size = size - EP_RECORD_HEADER_SIZE;
        out.push_back(r);
        at += size;
    }
    return true;
}

// Tag order: byte 15 is the most significant.
bool TagBefore(const GUID &x, const GUID &y) {
    const uint8_t *a = reinterpret_cast<const uint8_t *>(&x), *b = reinterpret_cast<const uint8_t *>(&y);
    for (int i = 15; i >= 0; --i)
        if (a[i] != b[i]) return a[i] < b[i];
    return false;
}
bool SameTag(const GUID &x, const GUID &y) { return std::memcmp(&x, &y, 16) == 0; }

// One EPGet with a destination of exactly `room` bytes, checked against the record expected
// (or against none).
void GetAndCheck(EPHandle *h, uint32_t mode, EPCursor *cursor, GUID tag, uint32_t room, const Record *expected) {
    uint8_t *destination = room > 0 ? static_cast<uint8_t *>(std::malloc(room)) : nullptr;
    uint32_t length = room;
    MqStatus status = EPGet(h, mode, cursor, &tag, destination, &length);
    if (expected == nullptr) {
        FUZZ_CHECK(status == EP_ERROR_NO_RECORD);
    } else {
        FUZZ_CHECK(SameTag(tag, expected->tag));
        FUZZ_CHECK(length == expected->size);
        if (destination == nullptr || expected->size <= room) {
            // Without a destination the call only tells the size.
            FUZZ_CHECK(status == MQ_OK);
            FUZZ_CHECK(destination == nullptr || expected->size == 0 ||
                       std::memcmp(destination, expected->data, expected->size) == 0);
        } else {
            FUZZ_CHECK(status == MQ_ERROR_USER_BUFFER_TOO_SMALL);
        }
    }
    std::free(destination);
}

// The whole buffer as EPGetBuffer gives it, checked against the expected concatenation.
void CheckBuffer(EPHandle *h, const std::vector<uint8_t> &expected) {
    uint32_t needed = 0;
    MqStatus status = EPGetBuffer(h, nullptr, &needed);
    FUZZ_CHECK(needed == expected.size());
    FUZZ_CHECK(status == (expected.empty() ? MQ_OK : MQ_ERROR_USER_BUFFER_TOO_SMALL));
    std::vector<uint8_t> out(expected.size());
    uint32_t room = uint32_t(out.size());
    FUZZ_CHECK(EPGetBuffer(h, out.empty() ? nullptr : out.data(), &room) == MQ_OK);
    FUZZ_CHECK(out == expected);
}

void Append(std::vector<uint8_t> &out, const Record &r) {
    uint32_t size = r.size + EP_RECORD_HEADER_SIZE;
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(size >> (8 * i)));
    const uint8_t *tag = reinterpret_cast<const uint8_t *>(&r.tag);
    out.insert(out.end(), tag, tag + 16);
    out.insert(out.end(), r.data, r.data + r.size);
}

// Unparsed: lookups scan the opened records in buffer order; an append is seen by
// EPGetBuffer only.
void CheckUnparsed(const uint8_t *buffer, uint32_t length, const std::vector<Record> &records, uint8_t control) {
    EPHandle *h = nullptr;
    FUZZ_CHECK(EPOpen(&h, buffer, length) == MQ_OK);
    const uint32_t room = control % 48;
    GetAndCheck(h, EP_GET_NEXT, nullptr, GUID{}, room, records.empty() ? nullptr : &records[0]);
    if (!records.empty()) {
        const GUID sought = records[control % records.size()].tag;
        const Record *first = nullptr;
        for (const Record &r : records)
            if (SameTag(r.tag, sought)) {
                first = &r;
                break;
            }
        GetAndCheck(h, EP_GET_NEXT_TAG, nullptr, sought, room, first);
    }
    static const uint8_t kExtra[3] = {1, 2, 3};
    GUID tag{};
    std::memset(&tag, control, sizeof(tag));
    FUZZ_CHECK(EPAdd(h, &tag, kExtra, sizeof(kExtra), nullptr) == MQ_OK);
    std::vector<uint8_t> expected(buffer, buffer + length);
    Append(expected, Record{tag, kExtra, sizeof(kExtra)});
    CheckBuffer(h, expected);
    FUZZ_CHECK(EPClose(&h) == MQ_OK);
    FUZZ_CHECK(h == nullptr);
}

// Parsed: a cursor walks the records in tag order, equal tags in buffer order.
void CheckParsed(const uint8_t *buffer, uint32_t length, std::vector<Record> sorted, uint8_t control) {
    std::stable_sort(sorted.begin(), sorted.end(), [](const Record &x, const Record &y) { return TagBefore(x.tag, y.tag); });
    EPHandle *h = nullptr;
    FUZZ_CHECK(EPOpen(&h, buffer, length) == MQ_OK);
    const uint32_t room = (control >> 2) % 48;

    EPCursor cursor = nullptr;
    for (const Record &r : sorted) {
        GetAndCheck(h, EP_GET_NEXT, &cursor, GUID{}, room, &r);
        FUZZ_CHECK(cursor != nullptr);
        GetAndCheck(h, EP_GET_CURRENT, &cursor, GUID{}, room, &r);
    }
    GetAndCheck(h, EP_GET_NEXT, &cursor, GUID{}, room, nullptr);
    FUZZ_CHECK(cursor == nullptr);

    // From the start, the first record of each tag; bounded so long inputs stay quick.
    for (size_t i = 0; i < sorted.size() && i < 64; ++i) {
        if (i > 0 && SameTag(sorted[i].tag, sorted[i - 1].tag)) continue;
        EPCursor start = nullptr;
        GetAndCheck(h, EP_GET_NEXT_TAG, &start, sorted[i].tag, room, &sorted[i]);
    }
    std::vector<uint8_t> expected;
    for (const Record &r : sorted) Append(expected, r);
    CheckBuffer(h, expected);

    // A record added through a cursor lands after every record of its tag.
    static const uint8_t kExtra[2] = {9, 8};
    GUID tag = sorted.empty() ? GUID{} : sorted[control % sorted.size()].tag;
    EPCursor added = nullptr;
    FUZZ_CHECK(EPAdd(h, &tag, kExtra, sizeof(kExtra), &added) == MQ_OK);
    Record extra{tag, kExtra, sizeof(kExtra)};
    GetAndCheck(h, EP_GET_CURRENT, &added, GUID{}, room, &extra);
    auto at = std::upper_bound(sorted.begin(), sorted.end(), extra,
                               [](const Record &x, const Record &y) { return TagBefore(x.tag, y.tag); });
    GetAndCheck(h, EP_GET_NEXT, &added, GUID{}, room, at == sorted.end() ? nullptr : &*at);

    FUZZ_CHECK(EPClose(&h) == MQ_OK);
    FUZZ_CHECK(EPClose(&h) == MQ_ERROR_INVALID_HANDLE);
}

}  // namespace

int FuzzExtensionBuffer(const uint8_t *data, size_t size) {
    if (size < 1 || size - 1 > UINT32_MAX) return 0;
    const uint8_t control = data[0];
    const uint32_t length = uint32_t(size - 1);
    // An exact-size copy, so reading past the caller's buffer is a sanitizer report.
    uint8_t *buffer = length > 0 ? static_cast<uint8_t *>(std::malloc(length)) : nullptr;
    if (length > 0) std::memcpy(buffer, data + 1, length);

    std::vector<Record> records;
    const bool valid = ReadRecords(buffer, length, records);
    EPHandle *h = nullptr;
    MqStatus status = EPOpen(&h, buffer, length);
    if (!valid) {
        FUZZ_CHECK(status == EP_ERROR_BAD_BUFFER);
        FUZZ_CHECK(h == nullptr);
    } else {
        FUZZ_CHECK(status == MQ_OK);
        FUZZ_CHECK(EPClose(&h) == MQ_OK);
        CheckUnparsed(buffer, length, records, control);
        CheckParsed(buffer, length, records, control);
    }
    std::free(buffer);
    return 0;
}

FUZZ_ENTRY(FuzzExtensionBuffer)
