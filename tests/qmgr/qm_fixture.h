// Test fixture for the queue manager: a fresh store directory with one queue, and small
// helpers to put and take numbered messages.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qmgr/qmgr.h"
#include "tests/qmgr/qm_waiters.h"
#include "tests/support/process.h"

namespace qmtest {

inline qm_status PutNumber(qm_queue *q, qm_unit *u, uint32_t n, uint8_t recoverable = 0) {
    qm_message m;
    m.body = &n;
    m.bodyLength = sizeof n;
    m.recoverable = recoverable;
    return qm_put(q, u, &m);
}

/// Puts a message of size bytes (at least 4): n in its first four, then n's low byte.
inline qm_status PutSized(qm_queue *q, uint32_t n, uint32_t size, uint8_t recoverable) {
    std::vector<char> body(size, char(n & 0xFF));
    std::memcpy(body.data(), &n, sizeof n);
    qm_message m;
    m.body = body.data();
    m.bodyLength = size;
    m.recoverable = recoverable;
    return qm_put(q, nullptr, &m);
}

struct Taken {
    std::vector<uint8_t> body;
    qm_message meta;
};

inline int CopyOut(void *context, const qm_message *m) {
    auto *t = static_cast<Taken *>(context);
    const uint8_t *b = static_cast<const uint8_t *>(m->body);
    t->body.assign(b, b + m->bodyLength);
    t->meta = *m;
    t->meta.body = t->meta.extension = t->meta.label = nullptr;  // point into the store
    return 1;
}

/// Takes one numbered message (anySize: the number at the head of a body of any size); -1 for
/// none, -2 for a failure.
inline int64_t GetNumber(qm_queue *q, qm_unit *u, uint32_t timeoutMs = 0, bool anySize = false) {
    Taken t;
    qm_status st = qm_get(q, u, timeoutMs, CopyOut, &t);
    if (st == QM_TIMEOUT) return -1;
    if (st != QM_OK || t.body.size() < sizeof(uint32_t) || (!anySize && t.body.size() != sizeof(uint32_t))) return -2;
    uint32_t n;
    std::memcpy(&n, t.body.data(), sizeof n);
    return n;
}

inline std::vector<int64_t> Drain(qm_queue *q) {
    std::vector<int64_t> out;
    for (int64_t n; (n = GetNumber(q, nullptr)) >= 0;) out.push_back(n);
    return out;
}

/// The ring of the fixture's queue, which does not grow: the tests of the ring's order,
/// wrap-around and overflow into the queue's file are written for its size.
constexpr uint64_t kFixtureRingBytes = uint64_t(32) << 20;

/// host\small, a queue whose ring stays at its smallest: past a few hundred small messages its
/// puts spill the ring's oldest into the queue's express overflow. Null on failure.
inline qm_queue *SmallRingQueue(qm_store *s, bool create) {
    qm_queue_options options;
    options.ringBytes = options.ringLimitBytes = QM_MIN_RING_BYTES;
    qm_queue *q = nullptr;
    if (create && qm_create_with(s, "host\\small", &options) != QM_OK) return nullptr;
    return qm_open(s, "host\\small", &q) == QM_OK ? q : nullptr;
}

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(qm_store_open(dir.path().c_str(), &store), QM_OK);
        qm_queue_options options;
        options.ringBytes = options.ringLimitBytes = kFixtureRingBytes;
        ASSERT_EQ(qm_create_with(store, "host\\q", &options), QM_OK);
        ASSERT_EQ(qm_open(store, "host\\q", &queue), QM_OK);
    }
    void TearDown() override {
        qm_close(queue);
        qm_store_close(store);
    }
    uint64_t Depth(const char *name = "host\\q") {
        qm_queue_info info{};
        EXPECT_EQ(qm_info(store, name, &info), QM_OK);
        return info.depth;
    }

    testsupport::TempDir dir;
    qm_store *store = nullptr;
    qm_queue *queue = nullptr;
};

}  // namespace qmtest
