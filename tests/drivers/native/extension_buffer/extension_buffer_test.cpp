// Tests of the Extension property buffer against byte fixtures written from the record format.
#include "drivers/native/extension_buffer/extension_buffer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/sanitized.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// A tag whose first and last bytes are given; the bytes between are all 0x5A, so the two
// ends decide the order.
GUID Tag(uint8_t byte0, uint8_t byte15) {
    uint8_t b[16];
    std::memset(b, 0x5A, sizeof b);
    b[0] = byte0;
    b[15] = byte15;
    GUID g;
    std::memcpy(&g, b, sizeof g);
    return g;
}

Bytes TagBytes(const GUID &g) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&g);
    return Bytes(p, p + 16);
}

// One record, its size word spelled out byte by byte.
Bytes Record(const GUID &tag, const std::string &data) {
    uint32_t size = static_cast<uint32_t>(data.size() + 20);
    Bytes r = {uint8_t(size), uint8_t(size >> 8), uint8_t(size >> 16), uint8_t(size >> 24)};
    Bytes t = TagBytes(tag);
    r.insert(r.end(), t.begin(), t.end());
    r.insert(r.end(), data.begin(), data.end());
    return r;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes &p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

Bytes SizeWord(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

struct Handle {
    EPHandle *h = nullptr;
    explicit Handle(const Bytes &buffer) { EXPECT_EQ(EPOpen(&h, buffer.empty() ? nullptr : buffer.data(), uint32_t(buffer.size())), MQ_OK); }
    ~Handle() {
        if (h != nullptr) EPClose(&h);
    }
};

std::string DataAt(EPHandle *h, EPCursor *cursor) {
    uint32_t length = 0;
    EXPECT_EQ(EPGet(h, EP_GET_CURRENT, cursor, nullptr, nullptr, &length), MQ_OK);
    std::string data(length, '\0');
    EXPECT_EQ(EPGet(h, EP_GET_CURRENT, cursor, nullptr, &data[0], &length), MQ_OK);
    return data;
}

// Visits every record with a cursor, the way a reader of a received extension does.
std::vector<std::string> WalkWithCursor(EPHandle *h) {
    std::vector<std::string> seen;
    EPCursor cursor = nullptr;
    uint32_t length = 0;
    while (EPGet(h, EP_GET_NEXT, &cursor, nullptr, nullptr, &length) == MQ_OK) seen.push_back(DataAt(h, &cursor));
    return seen;
}

Bytes WholeBuffer(EPHandle *h) {
    uint32_t length = 0;
    MqStatus sizing = EPGetBuffer(h, nullptr, &length);
    EXPECT_EQ(sizing, length == 0 ? MQ_OK : MQ_ERROR_USER_BUFFER_TOO_SMALL);
    Bytes out(length);
    EXPECT_EQ(EPGetBuffer(h, out.data(), &length), MQ_OK);
    return out;
}

// The documented checksum, computed here on its own: every field before it as 32-bit words.
uint32_t Words(const void *p, size_t n) {
    uint32_t sum = 0;
    const uint8_t *b = static_cast<const uint8_t *>(p);
    for (size_t i = 0; i < n; i += 4) sum += b[i] | b[i + 1] << 8 | b[i + 2] << 16 | uint32_t(b[i + 3]) << 24;
    return sum;
}
uint32_t ExpectedHandleSum(const EPHandle &h) {
    return Words(&h.magic, 4) + Words(&h.ownerKey, 4) + Words(&h.first, sizeof h.first) + Words(&h.parsed, 4) +
           Words(&h.flatData, sizeof h.flatData) + Words(&h.flatSize, 4) + Words(&h.addedData, sizeof h.addedData) +
           Words(&h.addedSize, 4) + Words(&h.nodeBlock, sizeof h.nodeBlock);
}

const GUID kLow = Tag(0xFF, 0x01);   // sorts first: byte 15 decides although byte 0 is larger
const GUID kHigh = Tag(0x00, 0x02);
const GUID kMiddle = Tag(0x00, 0x03);
const GUID kTop = Tag(0x00, 0x05);

TEST(ExtensionBufferOpen, ValidatesTheRecordSequence) {
    struct Case {
        const char *name;
        Bytes buffer;
        MqStatus expected;
    } cases[] = {
        {"empty", {}, MQ_OK},
        {"one byte", {0x14}, EP_ERROR_BAD_BUFFER},
        {"two bytes", {0x14, 0}, EP_ERROR_BAD_BUFFER},
        {"three bytes", {0x14, 0, 0}, EP_ERROR_BAD_BUFFER},
        {"record without data", Record(kLow, ""), MQ_OK},
        {"two records", Cat({Record(kLow, "abc"), Record(kHigh, "")}), MQ_OK},
        {"size 19", Cat({SizeWord(19), Bytes(15, 0)}), EP_ERROR_BAD_BUFFER},
        {"size 0", Cat({SizeWord(0), Bytes(16, 0)}), EP_ERROR_BAD_BUFFER},
        {"size past the end", Cat({SizeWord(21), Bytes(16, 0)}), EP_ERROR_BAD_BUFFER},
        {"second record past the end", Cat({Record(kLow, "x"), SizeWord(40), Bytes(16, 0)}), EP_ERROR_BAD_BUFFER},
        {"size that would wrap the offset", Cat({Record(kLow, ""), SizeWord(0xFFFFFFF0u), Bytes(16, 0)}), EP_ERROR_BAD_BUFFER},
        {"two bytes left over", Cat({Record(kLow, "abc"), Bytes(2, 0)}), EP_ERROR_BAD_BUFFER},
        {"four bytes left over", Cat({Record(kLow, "abc"), SizeWord(20)}), EP_ERROR_BAD_BUFFER},
    };
    for (const Case &c : cases) {
        EPHandle *h = nullptr;
        MqStatus status = EPOpen(&h, c.buffer.empty() ? nullptr : c.buffer.data(), uint32_t(c.buffer.size()));
        EXPECT_EQ(status, c.expected) << c.name;
        EXPECT_EQ(h != nullptr, c.expected == MQ_OK) << c.name;
        if (h != nullptr) {
            EXPECT_EQ(WholeBuffer(h), c.buffer) << c.name;  // the private copy is the buffer as opened
            EXPECT_EQ(EPClose(&h), MQ_OK);
        }
    }
}

TEST(ExtensionBufferOpen, RejectsMissingPointers) {
    Bytes one = Record(kLow, "");
    EXPECT_EQ(EPOpen(nullptr, one.data(), uint32_t(one.size())), MQ_ERROR_INVALID_PARAMETER);
    EPHandle *h = nullptr;
    EXPECT_EQ(EPOpen(&h, nullptr, 20), MQ_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(h, nullptr);
}

TEST(ExtensionBufferOpen, HandleCarriesMagicOwnerKeyAndChecksum) {
    Bytes buffer = Record(kLow, "abc");
    EPHandle *h = nullptr;
    ASSERT_EQ(EPOpen(&h, buffer.data(), uint32_t(buffer.size())), MQ_OK);
    EXPECT_EQ(h->magic, 0x1DF8E2E4u);
    EXPECT_EQ(h->ownerKey, uint32_t(reinterpret_cast<uintptr_t>(h) - reinterpret_cast<uintptr_t>(buffer.data()) - 1));
    EXPECT_EQ(h->checksum, ExpectedHandleSum(*h));
    EXPECT_EQ(h->parsed, 0u);
    EXPECT_EQ(h->first, nullptr);
    EXPECT_NE(h->flatData, buffer.data());  // a copy, not the caller's buffer
    EXPECT_EQ(h->flatSize, buffer.size());

    EPCursor cursor = nullptr;
    ASSERT_EQ(EPGet(h, EP_GET_NEXT, &cursor, nullptr, nullptr, nullptr), MQ_OK);
    EXPECT_EQ(h->parsed, 1u);
    EXPECT_EQ(h->checksum, ExpectedHandleSum(*h));
    EXPECT_EQ(cursor->ownerKey, h->ownerKey);
    EXPECT_EQ(cursor->ownsNode, 0u);  // nodes of opened records live in the one block ...
    EXPECT_EQ(cursor->ownsData, 0u);  // ... and point into the copy
    EXPECT_EQ(cursor->data, h->flatData + 20);
    EXPECT_EQ(EPClose(&h), MQ_OK);
}

TEST(ExtensionBufferAdd, BuildsTheMqmdRecordOfASyncMessage) {
    const uint8_t tagBytes[16] = {0x81, 0x49, 0x5B, 0x59, 0xBE, 0x8F, 0xD0, 0x11,
                                  0x86, 0x4D, 0x00, 0xA0, 0x24, 0xED, 0xE0, 0xAF};
    GUID tag;
    std::memcpy(&tag, tagBytes, 16);
    uint8_t mqmd[324];
    for (int i = 0; i < 324; ++i) mqmd[i] = uint8_t(i * 7);

    EPHandle *h = nullptr;
    ASSERT_EQ(EPOpen(&h, nullptr, 0), MQ_OK);
    ASSERT_EQ(EPAdd(h, &tag, mqmd, sizeof mqmd, nullptr), MQ_OK);
    EXPECT_EQ(h->parsed, 0u);  // appending builds no list

    uint8_t out[1024];
    std::memset(out, 0xEE, sizeof out);
    uint32_t length = 343;
    EXPECT_EQ(EPGetBuffer(h, out, &length), MQ_ERROR_USER_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 344u);
    EXPECT_EQ(out[0], 0xEE);  // nothing copied

    length = sizeof out;
    ASSERT_EQ(EPGetBuffer(h, out, &length), MQ_OK);
    ASSERT_EQ(length, 344u);
    const uint8_t head[8] = {0x58, 0x01, 0x00, 0x00, 0x81, 0x49, 0x5B, 0x59};
    EXPECT_EQ(std::memcmp(out, head, 8), 0);
    EXPECT_EQ(std::memcmp(out + 4, tagBytes, 16), 0);
    EXPECT_EQ(std::memcmp(out + 20, mqmd, 324), 0);
    EXPECT_EQ(out[344], 0xEE);
    EXPECT_EQ(EPClose(&h), MQ_OK);
}

TEST(ExtensionBufferAdd, EmptyHandleNeedsNoBytes) {
    EPHandle *h = nullptr;
    ASSERT_EQ(EPOpen(&h, nullptr, 0), MQ_OK);
    uint32_t length = 0;
    EXPECT_EQ(EPGetBuffer(h, nullptr, &length), MQ_OK);
    EXPECT_EQ(length, 0u);
    length = 5;
    EXPECT_EQ(EPGetBuffer(h, nullptr, &length), MQ_ERROR_INVALID_PARAMETER);  // room claimed, no destination
    EXPECT_EQ(EPGetBuffer(h, &length, nullptr), MQ_ERROR_INVALID_PARAMETER);
    EPCursor cursor = nullptr;
    EXPECT_EQ(EPGet(h, EP_GET_NEXT, &cursor, nullptr, nullptr, nullptr), EP_ERROR_NO_RECORD);
    EXPECT_EQ(EPGet(h, EP_GET_NEXT, nullptr, nullptr, nullptr, nullptr), EP_ERROR_NO_RECORD);
    EXPECT_EQ(EPClose(&h), MQ_OK);
}

TEST(ExtensionBufferOrder, CursorVisitsTagOrderAndKeepsEqualTagsInBufferOrder) {
    Handle opened(Cat({Record(kHigh, "high"), Record(kLow, "low-1"), Record(kTop, "top"), Record(kLow, "low-2")}));
    EPHandle *h = opened.h;

    // Without a cursor the unparsed handle is scanned in buffer order.
    char data[16] = {};
    uint32_t length = sizeof data;
    GUID tag;
    ASSERT_EQ(EPGet(h, EP_GET_NEXT, nullptr, &tag, data, &length), MQ_OK);
    EXPECT_EQ(std::string(data, length), "high");
    EXPECT_EQ(TagBytes(tag), TagBytes(kHigh));
    length = sizeof data;
    tag = kLow;
    ASSERT_EQ(EPGet(h, EP_GET_NEXT_TAG, nullptr, &tag, data, &length), MQ_OK);
    EXPECT_EQ(std::string(data, length), "low-1");
    EXPECT_EQ(h->parsed, 0u);

    EXPECT_EQ(WalkWithCursor(h), (std::vector<std::string>{"low-1", "low-2", "high", "top"}));
    EXPECT_EQ(WholeBuffer(h), Cat({Record(kLow, "low-1"), Record(kLow, "low-2"), Record(kHigh, "high"), Record(kTop, "top")}));
}

TEST(ExtensionBufferOrder, PastTheEndLeavesANullCursorThatStartsAgain) {
    Handle opened(Cat({Record(kHigh, "b"), Record(kLow, "a")}));
    EPCursor cursor = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(EPGet(opened.h, EP_GET_NEXT, &cursor, nullptr, nullptr, &length), MQ_OK);
    ASSERT_EQ(EPGet(opened.h, EP_GET_NEXT, &cursor, nullptr, nullptr, &length), MQ_OK);
    EXPECT_EQ(EPGet(opened.h, EP_GET_NEXT, &cursor, nullptr, nullptr, &length), EP_ERROR_NO_RECORD);
    EXPECT_EQ(cursor, nullptr);
    ASSERT_EQ(EPGet(opened.h, EP_GET_NEXT, &cursor, nullptr, nullptr, &length), MQ_OK);
    EXPECT_EQ(DataAt(opened.h, &cursor), "a");
}

TEST(ExtensionBufferOrder, NextTagStopsOnTheFirstTagNotBelowTheOneSought) {
    Handle opened(Cat({Record(kTop, "top"), Record(kLow, "low"), Record(kMiddle, "middle")}));
    EPHandle *h = opened.h;
    EPCursor cursor = nullptr;

    GUID sought = kHigh;  // between kLow and kMiddle
    EXPECT_EQ(EPGet(h, EP_GET_NEXT_TAG, &cursor, &sought, nullptr, nullptr), EP_ERROR_NO_RECORD);
    ASSERT_NE(cursor, nullptr);
    EXPECT_EQ(DataAt(h, &cursor), "middle");  // the record after where kHigh would be
    EXPECT_EQ(TagBytes(sought), TagBytes(kHigh));  // the tag sought is not overwritten

    cursor = nullptr;
    sought = kMiddle;
    uint32_t length = 0;
    ASSERT_EQ(EPGet(h, EP_GET_NEXT_TAG, &cursor, &sought, nullptr, &length), MQ_OK);
    EXPECT_EQ(length, 6u);
    EXPECT_EQ(DataAt(h, &cursor), "middle");

    sought = kMiddle;  // searching on from the record found: there is no second one
    EXPECT_EQ(EPGet(h, EP_GET_NEXT_TAG, &cursor, &sought, nullptr, nullptr), EP_ERROR_NO_RECORD);
    EXPECT_EQ(DataAt(h, &cursor), "top");

    sought = Tag(0x00, 0x09);  // above every tag
    EXPECT_EQ(EPGet(h, EP_GET_NEXT_TAG, &cursor, &sought, nullptr, nullptr), EP_ERROR_NO_RECORD);
    EXPECT_EQ(cursor, nullptr);
}

TEST(ExtensionBufferAdd, AddedRecordsFollowEqualTagsAndOutNodeIsACursor) {
    Handle opened(Cat({Record(kHigh, "high"), Record(kLow, "low-1")}));
    EPHandle *h = opened.h;
    ASSERT_EQ(EPAdd(h, &kLow, "low-2", 5, nullptr), MQ_OK);  // appended while unparsed
    EXPECT_EQ(WholeBuffer(h), Cat({Record(kHigh, "high"), Record(kLow, "low-1"), Record(kLow, "low-2")}));

    EPCursor node = nullptr;
    ASSERT_EQ(EPAdd(h, &kLow, "low-3", 5, &node), MQ_OK);  // parses, then inserts a node of its own
    EXPECT_EQ(h->parsed, 1u);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->ownsNode, 1u);
    EXPECT_EQ(node->ownsData, 1u);
    EXPECT_EQ(DataAt(h, &node), "low-3");
    uint32_t length = 0;
    ASSERT_EQ(EPGet(h, EP_GET_NEXT, &node, nullptr, nullptr, &length), MQ_OK);
    EXPECT_EQ(DataAt(h, &node), "high");

    ASSERT_EQ(EPAdd(h, &kTop, "", 0, nullptr), MQ_OK);  // parsed now: a node even without out place
    ASSERT_EQ(EPAdd(h, &kLow, "", 0, nullptr), MQ_OK);
    EXPECT_EQ(WalkWithCursor(h), (std::vector<std::string>{"low-1", "low-2", "low-3", "", "high", ""}));
    EXPECT_EQ(WholeBuffer(h), Cat({Record(kLow, "low-1"), Record(kLow, "low-2"), Record(kLow, "low-3"), Record(kLow, ""),
                                   Record(kHigh, "high"), Record(kTop, "")}));
    // Every node the insertions touched was resealed: a walk backwards checks each link.
    for (EPNode *n = h->first; n != nullptr; n = n->next) {
        if (n->next != nullptr) {
            EXPECT_EQ(n->next->prev, n);
        }
        EPCursor c = n;
        EXPECT_EQ(EPGet(h, EP_GET_CURRENT, &c, nullptr, nullptr, nullptr), MQ_OK);
    }
}

TEST(ExtensionBufferGet, DestinationsTooSmall) {
    Handle opened(Cat({Record(kLow, "abcdef"), Record(kHigh, "")}));
    EPHandle *h = opened.h;
    EPCursor cursor = nullptr;
    GUID tag = kTop;
    char data[8];
    std::memset(data, '#', sizeof data);
    uint32_t length = 0;
    EXPECT_EQ(EPGet(h, EP_GET_NEXT, &cursor, &tag, data, &length), MQ_ERROR_USER_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 6u);
    EXPECT_EQ(data[0], '#');
    EXPECT_EQ(TagBytes(tag), TagBytes(kLow));  // tag and cursor are already written
    ASSERT_NE(cursor, nullptr);
    length = 5;
    EXPECT_EQ(EPGet(h, EP_GET_CURRENT, &cursor, nullptr, data, &length), MQ_ERROR_USER_BUFFER_TOO_SMALL);
    length = 6;
    ASSERT_EQ(EPGet(h, EP_GET_CURRENT, &cursor, nullptr, data, &length), MQ_OK);
    EXPECT_EQ(std::string(data, 7), "abcdef#");

    length = 0;  // a record without data fits a destination of 0 bytes
    EXPECT_EQ(EPGet(h, EP_GET_NEXT, &cursor, nullptr, data, &length), MQ_OK);
    EXPECT_EQ(length, 0u);
}

TEST(ExtensionBufferGet, ArgumentAndCursorChecks) {
    Handle mine(Cat({Record(kLow, "a"), Record(kHigh, "b")}));
    Handle other(Cat({Record(kLow, "a")}));
    EPCursor foreign = nullptr;
    ASSERT_EQ(EPGet(other.h, EP_GET_NEXT, &foreign, nullptr, nullptr, nullptr), MQ_OK);
    EPCursor own = nullptr;
    ASSERT_EQ(EPGet(mine.h, EP_GET_NEXT, &own, nullptr, nullptr, nullptr), MQ_OK);

    EPCursor cursor = nullptr;
    GUID tag = kLow;
    char data[4];
    uint32_t length = sizeof data;
    struct Case {
        const char *name;
        std::function<MqStatus()> call;
        MqStatus expected;
    } cases[] = {
        {"unknown mode", [&] { return EPGet(mine.h, 3, &cursor, &tag, data, &length); }, MQ_ERROR_INVALID_PARAMETER},
        {"current without cursor place", [&] { return EPGet(mine.h, EP_GET_CURRENT, nullptr, nullptr, nullptr, nullptr); },
         MQ_ERROR_INVALID_PARAMETER},
        {"current with a null cursor", [&] { return cursor = nullptr, EPGet(mine.h, EP_GET_CURRENT, &cursor, nullptr, nullptr, nullptr); },
         MQ_ERROR_INVALID_PARAMETER},
        {"next tag without a tag place", [&] { return EPGet(mine.h, EP_GET_NEXT_TAG, &cursor, nullptr, nullptr, nullptr); },
         MQ_ERROR_INVALID_PARAMETER},
        {"destination without a length place", [&] { return EPGet(mine.h, EP_GET_NEXT, nullptr, nullptr, data, nullptr); },
         MQ_ERROR_INVALID_PARAMETER},
        {"cursor of another handle", [&] { return cursor = foreign, EPGet(mine.h, EP_GET_CURRENT, &cursor, nullptr, nullptr, nullptr); },
         MQ_ERROR_INVALID_HANDLE},
        {"next from a cursor of another handle", [&] { return cursor = foreign, EPGet(mine.h, EP_GET_NEXT, &cursor, nullptr, nullptr, nullptr); },
         MQ_ERROR_INVALID_HANDLE},
        {"damaged cursor node", [&] { own->dataSize += 1; MqStatus s = EPGet(mine.h, EP_GET_CURRENT, &own, nullptr, nullptr, nullptr); own->dataSize -= 1; return s; },
         MQ_ERROR_INVALID_HANDLE},
        {"own cursor still good", [&] { return EPGet(mine.h, EP_GET_CURRENT, &own, nullptr, nullptr, nullptr); }, MQ_OK},
        {"null handle", [&] { return EPGet(nullptr, EP_GET_NEXT, nullptr, nullptr, nullptr, nullptr); }, MQ_ERROR_INVALID_HANDLE},
    };
    for (Case &c : cases) EXPECT_EQ(c.call(), c.expected) << c.name;
}

TEST(ExtensionBufferHandle, ChangedFieldsAndClosedPlacesFailTheHandleCheck) {
    Bytes buffer = Record(kLow, "abc");
    EPHandle *h = nullptr;
    ASSERT_EQ(EPOpen(&h, buffer.data(), uint32_t(buffer.size())), MQ_OK);
    uint32_t length = 0;
    h->flatSize -= 1;  // changed from outside, checksum not updated
    EXPECT_EQ(EPGet(h, EP_GET_NEXT, nullptr, nullptr, nullptr, &length), MQ_ERROR_INVALID_HANDLE);
    EXPECT_EQ(EPAdd(h, &kLow, "", 0, nullptr), MQ_ERROR_INVALID_HANDLE);
    EXPECT_EQ(EPGetBuffer(h, nullptr, &length), MQ_ERROR_INVALID_HANDLE);
    EXPECT_EQ(EPClose(&h), MQ_ERROR_INVALID_HANDLE);
    h->flatSize += 1;
    h->magic ^= 1;
    h->checksum ^= 1;  // a consistent sum does not save a wrong magic
    EXPECT_EQ(EPGetBuffer(h, nullptr, &length), MQ_ERROR_INVALID_HANDLE);
    h->magic ^= 1;
    h->checksum ^= 1;

    // A handle that has nodes although it claims to be unparsed cannot be parsed again.
    EPNode *savedBlock = h->nodeBlock;
    h->nodeBlock = reinterpret_cast<EPNode *>(uintptr_t{0x1000});
    h->checksum = ExpectedHandleSum(*h);
    EPCursor cursor = nullptr;
    EXPECT_EQ(EPGet(h, EP_GET_NEXT, &cursor, nullptr, nullptr, nullptr), MQ_ERROR);
    EXPECT_EQ(EPAdd(h, &kLow, "", 0, &cursor), MQ_ERROR);
    h->nodeBlock = savedBlock;
    h->checksum = ExpectedHandleSum(*h);

    EXPECT_EQ(EPClose(&h), MQ_OK);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(EPClose(&h), MQ_ERROR_INVALID_HANDLE);
    EXPECT_EQ(EPClose(nullptr), MQ_ERROR_INVALID_PARAMETER);
}

TEST(ExtensionBufferAdd, MissingArguments) {
    Handle opened({});
    EXPECT_EQ(EPAdd(opened.h, nullptr, "x", 1, nullptr), MQ_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(EPAdd(opened.h, &kLow, nullptr, 1, nullptr), MQ_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(EPAdd(opened.h, &kLow, nullptr, 0, nullptr), MQ_OK);  // no data needs no pointer
    EXPECT_EQ(EPAdd(nullptr, &kLow, "x", 1, nullptr), MQ_ERROR_INVALID_HANDLE);
    EXPECT_EQ(WholeBuffer(opened.h), Record(kLow, ""));
}

// A real allocation failure: a child process whose address space is capped just above what
// it already uses asks for a copy of a 64 MiB record.
TEST(ExtensionBufferMemory, FailedAllocationsBecomeNoMemory) {
#ifdef WENDMARK_SANITIZED
    GTEST_SKIP() << "a sanitizer's shadow memory does not run under an address-space cap";
#else
    const uint32_t big = 64u << 20;
    Bytes buffer(big, 'x');
    std::memcpy(buffer.data(), SizeWord(big).data(), 4);
    fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        EPHandle *small = nullptr;
        if (EPOpen(&small, nullptr, 0) != MQ_OK) _exit(10);
        long pages = 0;
        FILE *statm = std::fopen("/proc/self/statm", "r");
        if (statm == nullptr || std::fscanf(statm, "%ld", &pages) != 1) _exit(11);
        std::fclose(statm);
        rlim_t cap = rlim_t(pages) * sysconf(_SC_PAGESIZE) + (16u << 20);
        struct rlimit limit = {cap, cap};
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(12);
        EPHandle *h = nullptr;
        if (EPOpen(&h, buffer.data(), big) != EP_ERROR_NO_MEMORY || h != nullptr) _exit(1);
        if (EPAdd(small, &kLow, buffer.data(), big, nullptr) != EP_ERROR_NO_MEMORY) _exit(2);
        EPCursor node = nullptr;
        if (EPAdd(small, &kLow, buffer.data(), big, &node) != EP_ERROR_NO_MEMORY || node != nullptr) _exit(3);
        uint32_t length = 0;
        if (EPGetBuffer(small, nullptr, &length) != MQ_OK || length != 0) _exit(4);  // the handle is as it was
        if (EPClose(&small) != MQ_OK) _exit(5);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

}  // namespace
