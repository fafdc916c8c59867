// The Extension property buffer: record validation, the two handle states, and the five calls.
#include "drivers/native/extension_buffer/extension_buffer.h"

#include <cstdlib>
#include <cstring>

#include "platform/win/fault_guard.h"
#include "platform/win/win.h"

namespace {

// The platform's probes (a probe of 0 bytes always passes). IsBadWritePtr takes a pointer to
// writable memory by its signature; it only probes it.
bool Readable(const void *p, uint64_t size) { return !IsBadReadPtr(p, size); }
bool Writable(const void *p, uint64_t size) { return !IsBadWritePtr(const_cast<void *>(p), size); }
bool ReadWritable(const void *p, uint64_t size) { return Readable(p, size) && Writable(p, size); }

// Runs a call's body under the platform's fault guard: a fault inside it becomes MQ_ERROR.
template <typename Body>
MqStatus Guarded(Body body) {
    return platform::Guarded(body, MQ_ERROR);
}

// Assembles the value byte by byte, so it works at any alignment and on any host byte order: 1C 00
// 00 00 gives 28.
uint32_t LoadLE32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void StoreLE32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// Checksums add every field as 32-bit words; a pointer wider than 32 bits adds each of its
// words, so any change to any of its bits changes the sum.
uint32_t AddWord(uint32_t sum, uint32_t v) { return sum + v; }
// Widening to 64 bits keeps the shift by 32 defined. With 8-byte pointers the loop runs twice:
// 0x0000000500000010 adds 0x10, then 5.
uint32_t AddPointer(uint32_t sum, const void *p) {
    uint64_t v = reinterpret_cast<uintptr_t>(p);
    for (unsigned i = 0; i < sizeof(void *) / 4; ++i) sum += static_cast<uint32_t>(v >> (32 * i));
    return sum;
}
// Adds the tag's 16 bytes as four words.
uint32_t AddTag(uint32_t sum, const GUID &tag) {
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&tag);
    for (int i = 0; i < 16; i += 4) sum += LoadLE32(b + i);
    return sum;
}

// Sums field by field, so structure padding never enters, and leaves out the checksum itself. A
// field added to EPHandle has to be added here too, or changes to it go unnoticed.
uint32_t HandleSum(const EPHandle *h) {
    uint32_t s = AddWord(0, h->magic);
    s = AddWord(s, h->ownerKey);
    s = AddPointer(s, h->first);
    s = AddWord(s, h->parsed);
    s = AddPointer(s, h->flatData);
    s = AddWord(s, h->flatSize);
    s = AddPointer(s, h->addedData);
    s = AddWord(s, h->addedSize);
    s = AddPointer(s, h->nodeBlock);
    return s;
}

// Covers the links as well as the contents, which is why relinking a neighbour means sealing it
// again.
uint32_t NodeSum(const EPNode *n) {
    uint32_t s = AddWord(0, n->ownerKey);
    s = AddPointer(s, n->next);
    s = AddPointer(s, n->prev);
    s = AddTag(s, n->tag);
    s = AddPointer(s, n->data);
    s = AddWord(s, n->dataSize);
    s = AddWord(s, n->ownsNode);
    s = AddWord(s, n->ownsData);
    return s;
}

// Has to follow a change to a summed field before the call returns; otherwise the next call finds
// a mismatch and answers MQ_ERROR_INVALID_HANDLE.
void Seal(EPHandle *h) { h->checksum = HandleSum(h); }
void Seal(EPNode *n) { n->checksum = NodeSum(n); }

// The order matters: the probe comes before any field is read, and the cheap magic test before the
// sum.
bool HandleIsSound(const EPHandle *h) {
    return ReadWritable(h, sizeof(EPHandle)) && h->magic == EP_HANDLE_MAGIC && h->checksum == HandleSum(h);
}

// Expects a handle that has already passed HandleIsSound, since its ownerKey is the reference. A
// node carrying another key is rejected even when its own checksum is right.
bool NodeIsSound(const EPHandle *h, const EPNode *n) {
    return ReadWritable(n, sizeof(EPNode)) && n->ownerKey == h->ownerKey && n->checksum == NodeSum(n);
}

// Tag order: the last byte is the most significant.
int CompareTags(const GUID &a, const GUID &b) {
    // Compares as unsigned bytes from index 15 down, so a tag ending in 02 sorts after one ending
    // in 01 whatever the other 15 bytes hold.
    const uint8_t *x = reinterpret_cast<const uint8_t *>(&a);
    const uint8_t *y = reinterpret_cast<const uint8_t *>(&b);
    for (int i = 15; i >= 0; --i) {
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    }
    return 0;
}

bool SameTag(const GUID &a, const GUID &b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

// A record sequence is valid when it is empty or its sizes (each >= 20) add up exactly to
// its length. The offset is kept in 64 bits so a huge size cannot wrap it back into range.
bool IsValidBuffer(const uint8_t *p, uint32_t n) {
    // One to three bytes cannot hold a size word, so below 4 just the empty buffer passes. This
    // also lets the loop read its first size without a further test.
    if (n < 4) return n == 0;
    uint64_t offset = 0;
    do {
        // Four bytes are known to remain here. With n = 50, sizes 20 and 30 bring the offset to
        // exactly 50. With n = 46, sizes 20 and 24 stop at 44 with 2 bytes left over, and the
        // final comparison fails.
        uint32_t size = LoadLE32(p + offset);
        if (size < EP_RECORD_HEADER_SIZE) return false;
        offset += size;
        if (offset > n) return false;
    } while (n - offset >= 4);
    return offset == n;
}

// Walks the records of a buffer already known to be valid.
struct RecordView {
    // Borrowed from the scanned buffer, which has to outlive the view and any node built from its
    // data pointer.
    const uint8_t *record;
    uint32_t size;
    // Records sit at any byte offset, so the tag is copied out rather than referenced.
    GUID tag() const {
        GUID g;
        std::memcpy(&g, record + 4, sizeof g);
        return g;
    }
    const uint8_t *data() const { return record + EP_RECORD_HEADER_SIZE; }
    // Cannot wrap for a validated record, whose size is at least 20: a size of 28 gives 8 data
    // bytes.
    uint32_t dataSize() const { return size - EP_RECORD_HEADER_SIZE; }
};

// The visitor returns true to go on and false to stop. Sizes are not checked again here, so the
// buffer must be one that IsValidBuffer accepted or AppendRecord built; a size of 0 would never
// advance the offset.
template <typename Visit>
void ForEachRecord(const uint8_t *p, uint32_t n, Visit visit) {
    for (uint32_t offset = 0; offset < n;) {
        RecordView r{p + offset, LoadLE32(p + offset)};
        if (!visit(r)) return;
        offset += r.size;
    }
}

uint32_t CountRecords(const uint8_t *p, uint32_t n) {
    uint32_t count = 0;
    // The comma expression counts the record and then yields true, so the scan reaches the end.
    ForEachRecord(p, n, [&](const RecordView &) { return ++count, true; });
    return count;
}

// Places the node after every node whose tag is not above its own, relinking and resealing
// each neighbour it touches. A node without storage (data added after parsing) is allocated.
MqStatus InsertNode(EPHandle *h, EPNode *node, const GUID &tag, const uint8_t *data, uint32_t dataSize,
                    EPNode **inserted) {
    EPNode *before = nullptr;  // the node that will precede the new one
    EPNode *after = h->first;
    // Walking past equal tags as well as smaller ones is what keeps equal tags in insertion order.
    // Adding a second 5 to 3, 5, 9 stops at 9 and links the node between the old 5 and 9.
    while (after != nullptr && CompareTags(after->tag, tag) <= 0) {
        before = after;
        after = after->next;
    }
    // A null node means the caller hands over a separately allocated copy of the data. This
    // allocation is the one way to fail, and it comes before any link changes, so the list is
    // intact on error.
    if (node == nullptr) {
        node = static_cast<EPNode *>(std::calloc(1, sizeof(EPNode)));
        if (node == nullptr) return EP_ERROR_NO_MEMORY;
        node->ownsNode = 1;
        node->ownsData = 1;
    } else {
        // A supplied node belongs to nodeBlock and its data to a handle buffer, so FreeAll must
        // not free either one through the node.
        node->ownsNode = 0;
        node->ownsData = 0;
    }
    node->ownerKey = h->ownerKey;
    node->tag = tag;
    node->data = data;
    node->dataSize = dataSize;
    node->prev = before;
    node->next = after;
    if (after != nullptr) {
        // The neighbour's prev is part of its checksum; unsealed, it would be refused as a cursor.
        after->prev = node;
        Seal(after);
    }
    if (before != nullptr) {
        before->next = node;
        Seal(before);
    } else {
        // No predecessor means a new head, and first is covered by the handle's checksum.
        h->first = node;
        Seal(h);
    }
    // The new node is sealed last, once its owner, contents and both links are final.
    Seal(node);
    if (inserted != nullptr) *inserted = node;
    return MQ_OK;
}

// Builds the sorted list over the records of both buffers, pointing into them.
MqStatus Parse(EPHandle *h) {
    // Building a second list would lose track of the existing nodes, so a handle that already has
    // any is refused.
    if (h->parsed == 1 || h->first != nullptr || h->nodeBlock != nullptr) return MQ_ERROR;
    uint32_t count = CountRecords(h->flatData, h->flatSize) + CountRecords(h->addedData, h->addedSize);
    // Asks for at least one node because calloc of zero elements may return null, which would make
    // parsing an empty handle look like a lack of memory.
    EPNode *block = static_cast<EPNode *>(std::calloc(count == 0 ? 1 : count, sizeof(EPNode)));
    if (block == nullptr) return EP_ERROR_NO_MEMORY;
    // The handle takes ownership before any node is linked, so FreeAll can release the block from
    // here on.
    h->nodeBlock = block;
    Seal(h);
    EPNode *next = block;
    auto insert = [&](const RecordView &r) {
        InsertNode(h, next++, r.tag(), r.data(), r.dataSize(), nullptr);  // cannot fail: the node is supplied
        return true;
    };
    // Opened records go in before appended ones; with the insertion rule for equal tags, this
    // preserves buffer order among them.
    ForEachRecord(h->flatData, h->flatSize, insert);
    ForEachRecord(h->addedData, h->addedSize, insert);
    // Set after the last insertion, so the flag stands for a complete list.
    h->parsed = 1;
    Seal(h);
    return MQ_OK;
}

// malloc(0) may give null, which would read as a failure; a zero-byte block is still made.
void *AllocateBytes(uint64_t n) {
    // Sizes in the record format are 32-bit, so a larger total is reported as a failed allocation
    // instead of being narrowed.
    if (n > UINT32_MAX) return nullptr;
    return std::malloc(n == 0 ? 1 : static_cast<size_t>(n));
}

// Skips memcpy for zero bytes because its pointers must be valid even then, and addedData or the
// caller's data may be null.
void CopyBytes(void *to, const void *from, size_t n) {
    if (n != 0) std::memcpy(to, from, n);
}

// Builds a larger block and swaps it in when complete, so a failure leaves the handle as it was.
// With addedSize 28 and 10 data bytes, the record takes 30, the total is 58 and the new record
// starts at offset 28.
MqStatus AppendRecord(EPHandle *h, const GUID &tag, const uint8_t *data, uint32_t n) {
    uint64_t recordSize = uint64_t{n} + EP_RECORD_HEADER_SIZE;
    uint64_t total = uint64_t{h->addedSize} + recordSize;
    if (recordSize > UINT32_MAX || total > UINT32_MAX) return EP_ERROR_NO_MEMORY;
    uint8_t *grown = static_cast<uint8_t *>(AllocateBytes(total));
    if (grown == nullptr) return EP_ERROR_NO_MEMORY;
    CopyBytes(grown, h->addedData, h->addedSize);
    uint8_t *record = grown + h->addedSize;
    StoreLE32(record, static_cast<uint32_t>(recordSize));
    std::memcpy(record + 4, &tag, sizeof(GUID));
    CopyBytes(record + EP_RECORD_HEADER_SIZE, data, n);
    // The old block is released after its records have been copied; pointers and size then change
    // together under one new seal.
    std::free(h->addedData);
    h->addedData = grown;
    h->addedSize = static_cast<uint32_t>(total);
    Seal(h);
    return MQ_OK;
}

MqStatus AddOwnNode(EPHandle *h, const GUID &tag, const uint8_t *data, uint32_t n, EPCursor *outNode) {
    // Keeps dataSize + 20 within 32 bits, which EPGetBuffer relies on when it writes the size word
    // and advances its output pointer.
    if (uint64_t{n} + EP_RECORD_HEADER_SIZE > UINT32_MAX) return EP_ERROR_NO_MEMORY;
    uint8_t *copy = static_cast<uint8_t *>(AllocateBytes(n));
    if (copy == nullptr) return EP_ERROR_NO_MEMORY;
    CopyBytes(copy, data, n);
    EPNode *node = nullptr;
    MqStatus status = InsertNode(h, nullptr, tag, copy, n, &node);
    if (status != MQ_OK) {
        // The node was never linked, so the copy still belongs to this function.
        std::free(copy);
        return status;
    }
    if (outNode != nullptr) *outNode = node;
    return MQ_OK;
}

// The record EPGet answers with, wherever it was found.
struct Found {
    GUID tag;
    const uint8_t *data;
    uint32_t dataSize;
};

// EPGet comes here without a cursor place and has already refused EP_GET_CURRENT, so the mode is
// one of the two forward ones. A null tagPlace can occur with EP_GET_NEXT, where the first record
// matches.
MqStatus LookUpUnparsed(const EPHandle *h, uint32_t mode, const GUID *tagPlace, Found *found) {
    bool byTag = mode == EP_GET_NEXT_TAG && tagPlace != nullptr;
    bool hit = false;
    ForEachRecord(h->flatData, h->flatSize, [&](const RecordView &r) {
        // Returning true moves on to the next record; the match below returns false to end the
        // scan.
        if (byTag && !SameTag(r.tag(), *tagPlace)) return true;
        *found = Found{r.tag(), r.data(), r.dataSize()};
        hit = true;
        return false;
    });
    return hit ? MQ_OK : EP_ERROR_NO_RECORD;
}

MqStatus StepParsed(const EPHandle *h, uint32_t mode, EPNode *cursor, EPCursor *cursorPlace, const GUID *tagPlace,
                    Found *found) {
    EPNode *node;
    if (mode == EP_GET_CURRENT) {
        node = cursor;
    } else {
        // A null cursor starts at the head, so a caller that begins with null and repeats
        // EP_GET_NEXT visits the list in tag order. After the end the cursor is null again, and a
        // further call starts over.
        node = cursor == nullptr ? h->first : cursor->next;
        if (mode == EP_GET_NEXT_TAG) {
            while (node != nullptr && CompareTags(node->tag, *tagPlace) < 0) node = node->next;
        }
    }
    // The cursor moves before the outcome is known. Seeking 7 in a list of 3, 5, 9 stops at 9,
    // stores that node and then returns EP_ERROR_NO_RECORD because the tags differ.
    if (cursorPlace != nullptr) *cursorPlace = node;
    if (node == nullptr) return EP_ERROR_NO_RECORD;
    if (mode == EP_GET_NEXT_TAG && !SameTag(node->tag, *tagPlace)) return EP_ERROR_NO_RECORD;
    *found = Found{node->tag, node->data, node->dataSize};
    return MQ_OK;
}

MqStatus Deliver(const Found &found, GUID *tagPlace, void *destination, uint32_t *lengthPlace) {
    // Written ahead of the room test, so a caller told that its buffer is too small still learns
    // which record it reached.
    if (tagPlace != nullptr) std::memcpy(tagPlace, &found.tag, sizeof(GUID));
    if (destination != nullptr) {
        // The room has to be saved first, because the same variable is about to receive the data
        // size. With room 10 and 28 data bytes, it becomes 28 and nothing is copied.
        uint32_t room = *lengthPlace;
        *lengthPlace = found.dataSize;
        if (room < found.dataSize) return MQ_ERROR_USER_BUFFER_TOO_SMALL;
        CopyBytes(destination, found.data, found.dataSize);
    } else if (lengthPlace != nullptr) {
        *lengthPlace = found.dataSize;
    }
    return MQ_OK;
}

void FreeAll(EPHandle *h) {
    for (EPNode *node = h->first; node != nullptr;) {
        // The link is read first because the node may be freed two lines further down.
        EPNode *next = node->next;
        if (node->ownsData == 1 && node->data != nullptr) std::free(const_cast<uint8_t *>(node->data));
        if (node->ownsNode == 1) std::free(node);
        node = next;
    }
    std::free(h->addedData);
    // Released after the walk, since nodes inside the block are read during it. Data pointing into
    // addedData or flatData is released with those buffers, not node by node.
    std::free(h->nodeBlock);
    std::free(h->flatData);
}

}  // namespace

MqStatus EPOpen(EPHandle **place, const void *buffer, uint32_t length) {
    return Guarded([&]() -> MqStatus {
        if (!Writable(place, sizeof(*place))) return MQ_ERROR_INVALID_PARAMETER;
        if (!Readable(buffer, length)) return MQ_ERROR_INVALID_PARAMETER;
        const uint8_t *bytes = static_cast<const uint8_t *>(buffer);
        // Checked once on opening; later scans of flatData trust its sizes without testing them.
        if (!IsValidBuffer(bytes, length)) return EP_ERROR_BAD_BUFFER;
        EPHandle *h = static_cast<EPHandle *>(std::calloc(1, sizeof(EPHandle)));
        if (h == nullptr) return EP_ERROR_NO_MEMORY;
        h->magic = EP_HANDLE_MAGIC;
        // Mixes the handle's and the buffer's addresses, so nodes can be tied to their handle. In
        // 32 bits, a handle at 0x1000 and a buffer at 0x3000 give 0x1000 + 0xFFFFCFFF =
        // 0xFFFFDFFF.
        h->ownerKey = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h) + ~reinterpret_cast<uintptr_t>(buffer));
        // With length 0 this still yields a block, so null here means that the allocation failed.
        h->flatData = static_cast<uint8_t *>(AllocateBytes(length));
        if (h->flatData == nullptr) {
            std::free(h);
            return EP_ERROR_NO_MEMORY;
        }
        CopyBytes(h->flatData, bytes, length);
        h->flatSize = length;
        Seal(h);
        *place = h;
        return MQ_OK;
    });
}

MqStatus EPAdd(EPHandle *handle, const GUID *tag, const void *data, uint32_t length, EPCursor *outNode) {
    return Guarded([&]() -> MqStatus {
        if (!HandleIsSound(handle)) return MQ_ERROR_INVALID_HANDLE;
        if (!Readable(tag, sizeof(GUID)) || !Readable(data, length)) return MQ_ERROR_INVALID_PARAMETER;
        if (outNode != nullptr && !Writable(outNode, sizeof(*outNode))) return MQ_ERROR_INVALID_PARAMETER;
        const uint8_t *bytes = static_cast<const uint8_t *>(data);
        // The cheap path: with no cursor wanted, no node is needed and the record is just
        // appended.
        if (handle->parsed == 0 && outNode == nullptr) return AppendRecord(handle, *tag, bytes, length);
        // A cursor must point at a node, so the list has to exist first. If the add below then
        // fails, the handle nevertheless stays parsed.
        if (handle->parsed == 0) {
            MqStatus status = Parse(handle);
            if (status != MQ_OK) return status;
        }
        return AddOwnNode(handle, *tag, bytes, length, outNode);
    });
}

MqStatus EPGet(EPHandle *handle, uint32_t mode, EPCursor *cursorPlace, GUID *tagPlace, void *destination,
               uint32_t *lengthPlace) {
    return Guarded([&]() -> MqStatus {
        if (!HandleIsSound(handle)) return MQ_ERROR_INVALID_HANDLE;
        if (mode > EP_GET_NEXT_TAG) return MQ_ERROR_INVALID_PARAMETER;
        EPNode *cursor = nullptr;
        if (cursorPlace != nullptr) {
            if (!ReadWritable(cursorPlace, sizeof(*cursorPlace))) return MQ_ERROR_INVALID_PARAMETER;
            cursor = *cursorPlace;
            // A cursor is accepted if it is null or a sealed node carrying this handle's key;
            // StepParsed follows its links without further checks.
            if (cursor != nullptr && !NodeIsSound(handle, cursor)) return MQ_ERROR_INVALID_HANDLE;
        }
        if (mode == EP_GET_CURRENT && cursor == nullptr) return MQ_ERROR_INVALID_PARAMETER;
        if (tagPlace != nullptr && !ReadWritable(tagPlace, sizeof(GUID))) return MQ_ERROR_INVALID_PARAMETER;
        if (mode == EP_GET_NEXT_TAG && tagPlace == nullptr) return MQ_ERROR_INVALID_PARAMETER;
        if (lengthPlace != nullptr && !ReadWritable(lengthPlace, sizeof(*lengthPlace))) return MQ_ERROR_INVALID_PARAMETER;
        // Reads *lengthPlace for the probe, so it has to come after the probe of lengthPlace
        // itself.
        if (destination != nullptr && (lengthPlace == nullptr || !Writable(destination, *lengthPlace)))
            return MQ_ERROR_INVALID_PARAMETER;

        Found found{};
        MqStatus status;
        // A lookup without a cursor place leaves the handle unparsed. Once it is parsed, such a
        // lookup goes through StepParsed with a null cursor and starts from the head on each call.
        if (handle->parsed == 0 && cursorPlace == nullptr) {
            status = LookUpUnparsed(handle, mode, tagPlace, &found);
        } else {
            if (handle->parsed == 0) {
                status = Parse(handle);
                if (status != MQ_OK) return status;
            }
            status = StepParsed(handle, mode, cursor, cursorPlace, tagPlace, &found);
        }
        // On failure the tag, length and destination stay untouched, though StepParsed may already
        // have moved the cursor.
        if (status != MQ_OK) return status;
        return Deliver(found, tagPlace, destination, lengthPlace);
    });
}

MqStatus EPGetBuffer(EPHandle *handle, void *destination, uint32_t *lengthPlace) {
    return Guarded([&]() -> MqStatus {
        if (!HandleIsSound(handle)) return MQ_ERROR_INVALID_HANDLE;
        // A null destination passes when *lengthPlace is 0, so a caller can first ask for the size
        // and then call again with enough room.
        if (!ReadWritable(lengthPlace, sizeof(*lengthPlace)) || !Writable(destination, *lengthPlace))
            return MQ_ERROR_INVALID_PARAMETER;
        // Added up in 64 bits so that a total above 4 GiB is noticed rather than wrapped.
        uint64_t needed = 0;
        if (handle->parsed == 0) {
            needed = uint64_t{handle->flatSize} + handle->addedSize;
        } else {
            // Has to count the same bytes per node as the writing loop below: nodes with 8 and 10
            // data bytes need 28 + 30 = 58.
            for (const EPNode *n = handle->first; n != nullptr; n = n->next) needed += uint64_t{n->dataSize} + EP_RECORD_HEADER_SIZE;
        }
        if (needed > UINT32_MAX) return EP_ERROR_NO_MEMORY;
        uint32_t room = *lengthPlace;
        *lengthPlace = static_cast<uint32_t>(needed);
        if (room < needed) return MQ_ERROR_USER_BUFFER_TOO_SMALL;
        uint8_t *out = static_cast<uint8_t *>(destination);
        if (handle->parsed == 0) {
            CopyBytes(out, handle->flatData, handle->flatSize);
            // The appended records already carry their headers, so both blocks are copied as they
            // are.
            CopyBytes(out + handle->flatSize, handle->addedData, handle->addedSize);
            return MQ_OK;
        }
        for (const EPNode *n = handle->first; n != nullptr; n = n->next) {
            // Headers are rebuilt from the node, because a node made by AddOwnNode holds its data
            // without one.
            StoreLE32(out, n->dataSize + EP_RECORD_HEADER_SIZE);
            std::memcpy(out + 4, &n->tag, sizeof(GUID));
            CopyBytes(out + EP_RECORD_HEADER_SIZE, n->data, n->dataSize);
            out += n->dataSize + EP_RECORD_HEADER_SIZE;
        }
        return MQ_OK;
    });
}

MqStatus EPClose(EPHandle **place) {
    return Guarded([&]() -> MqStatus {
        if (!ReadWritable(place, sizeof(*place))) return MQ_ERROR_INVALID_PARAMETER;
        EPHandle *h = *place;
        // After a successful close *place is null, so a second call fails the probe here and
        // reaches no freed memory.
        if (!HandleIsSound(h)) return MQ_ERROR_INVALID_HANDLE;
        FreeAll(h);
        h->first = nullptr;
        h->addedData = nullptr;
        h->nodeBlock = nullptr;
        h->flatData = nullptr;
        h->parsed = 0;
        h->flatSize = 0;
        h->addedSize = 0;
        Seal(h);
        std::free(h);
        *place = nullptr;
        return MQ_OK;
    });
}
