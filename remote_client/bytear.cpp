// ByteArray operations with their growth rule and failure reports.
#include "remote_client/bytear.h"

#include <cstdlib>
#include <cstring>

#include "remote_client/rverrors.h"

namespace {
constexpr uint32_t kGrowthStep = 16;
}

// Overwrites the pointer without freeing it, so the array must own no storage here. BAFree frees
// first, and the null it leaves makes a second BAFree harmless.
void BAInit(ByteArray &array) { array = ByteArray{nullptr, 0, 0, 0, 0}; }

void BAFree(ByteArray &array) {
    std::free(array.buffer);
    BAInit(array);
}

uint32_t BAGetSize(const ByteArray &array) { return array.size; }
uint32_t BAGetCursor(const ByteArray &array) { return array.cursor; }
uint8_t *BAGetBuffer(const ByteArray &array) { return array.buffer; }

namespace {

// BASetSize's rule; `zero` says whether the bytes that become content are zeroed.
bool SetSize(ByteArray &array, uint32_t n, bool zero) {
    array.growBy = kGrowthStep;
    // The cursor stays where it was, here and on any shrink, so it can lie beyond size; the read
    // and add functions check for that.
    if (n == 0) {
        std::free(array.buffer);
        array.buffer = nullptr;
        array.maxSize = array.size = 0;
        return true;
    }
    if (array.buffer == nullptr) {
        uint8_t *fresh = static_cast<uint8_t *>(zero ? std::calloc(n, 1) : std::malloc(n));
        if (fresh == nullptr) {
            RV_REPORT_MESSAGE(6, "", n);
            return false;
        }
        array.buffer = fresh;
        array.maxSize = array.size = n;
        return true;
    }
    // Shrinking keeps the storage and its old bytes, which is why growing again within it has to
    // zero them.
    if (n <= array.maxSize) {
        if (zero && n > array.size) std::memset(array.buffer + array.size, 0, n - array.size);
        array.size = n;
        return true;
    }
    // The step is added in 32 bits on purpose: a capacity that wraps is caught by the guard.
    uint32_t capacity = array.maxSize + array.growBy;
    // With maxSize 100, a request for 105 gets 116 bytes, one for 200 gets exactly 200.
    if (n > capacity) capacity = n;
    if (capacity <= array.maxSize) {
        RV_REPORT_MESSAGE(4, "", capacity, array.maxSize);
        return false;
    }
    // The old block stays valid when realloc fails, so the array is changed only after success.
    // Success may move the block: pointers from BAGetBuffer are then stale.
    uint8_t *grown = static_cast<uint8_t *>(std::realloc(array.buffer, capacity));
    if (grown == nullptr) {
        RV_REPORT_MESSAGE(6, "", capacity);
        return false;
    }
    array.buffer = grown;
    array.maxSize = capacity;
    if (n < array.size) {
        RV_REPORT_MESSAGE(5, "", n, array.size);
        return false;
    }
    if (zero) std::memset(array.buffer + array.size, 0, n - array.size);
    array.size = n;
    return true;
}

}  // namespace

bool BASetSize(ByteArray &array, uint32_t n) { return SetSize(array, n, true); }

// The bytes added beyond the old size are indeterminate until the caller writes them.
bool BASetSizeToFill(ByteArray &array, uint32_t n) { return SetSize(array, n, false); }

// A position equal to size is allowed: it is where the next add appends.
bool BASeek(ByteArray &array, uint32_t position) {
    if (position > array.size) {
        RV_REPORT_MESSAGE(1, "", array.size, position);
        return false;
    }
    array.cursor = position;
    return true;
}

bool BAReset(ByteArray &array) {
    if (!BASeek(array, 0)) {
        RV_REPORT_CALLER();
        return false;
    }
    return true;
}

bool BAGetArray(ByteArray &array, void *destination, uint32_t length) {
    // The cursor is compared first because the unsigned subtraction would wrap: size 8 with cursor
    // 12 would seem to leave about 4 billion bytes. A refused read leaves the cursor in place.
    if (array.cursor > array.size || array.size - array.cursor < length) {
        RV_REPORT_MESSAGE(2, "", array.size, length);
        return false;
    }
    // An empty array has a null buffer, which memmove must not be given even for no bytes.
    if (length > 0) std::memmove(destination, array.buffer + array.cursor, length);
    array.cursor += length;
    return true;
}

bool BAGetDWord(ByteArray &array, uint32_t *destination) {
    if (!BAGetArray(array, destination, sizeof(*destination))) {
        RV_REPORT_CALLER();
        return false;
    }
    return true;
}

bool BAGetWord(ByteArray &array, uint16_t *destination) {
    if (!BAGetArray(array, destination, sizeof(*destination))) {
        RV_REPORT_CALLER();
        return false;
    }
    return true;
}

// Writes at the cursor, over existing content, and extends size only when the end passes it: size
// 10, cursor 8 and length 4 give size and cursor 12.
bool BAAddArray(ByteArray &array, const void *source, uint32_t length) {
    const uint64_t end = static_cast<uint64_t>(array.cursor) + length;
    if (end > UINT32_MAX) {
        RV_REPORT_MESSAGE(6, "", length);
        return false;
    }
    if (end > array.size) {
        // Within the storage the bytes between the old size and the end are written below:
        // zeroing them first (BASetSize) would touch a large body twice.
        if (array.buffer != nullptr && end <= array.maxSize && array.cursor <= array.size) {
            // A cursor beyond size takes the other branch, since the gap before it would otherwise
            // become content without being zeroed.
            array.size = static_cast<uint32_t>(end);
        } else if (!BASetSize(array, static_cast<uint32_t>(end))) {
            RV_REPORT_CALLER();
            return false;
        }
    }
    // The address is formed only now because BASetSize may have moved the buffer.
    if (length > 0) std::memmove(array.buffer + array.cursor, source, length);
    array.cursor = static_cast<uint32_t>(end);
    return true;
}

// The bytes go in the machine's own order and without alignment padding, as BAGetDWord reads them.
bool BAAddDWord(ByteArray &array, uint32_t value) {
    if (!BAAddArray(array, &value, sizeof(value))) {
        RV_REPORT_CALLER();
        return false;
    }
    return true;
}

bool BAAddWord(ByteArray &array, uint16_t value) {
    if (!BAAddArray(array, &value, sizeof(value))) {
        RV_REPORT_CALLER();
        return false;
    }
    return true;
}
