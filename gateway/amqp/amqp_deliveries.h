// Messages read from the broker, in memory reused by the next, and the stash of early ones.
#pragma once

#include <amqp.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace gateway::amqp {

// A message read from the broker (a basic.get's or a consumer's), in memory of its own that the
// next message read into it uses again: the properties the store reads (ids, delivery mode,
// headers) in a pool that is recycled, not freed, and the body in a buffer that keeps its size.
// Moves swap, so a delivery handed on never frees what it holds.
struct Delivery {
    amqp_channel_t channel = 0;
    uint64_t tag = 0;
    amqp_message_t message{};  // its properties point into pool, its body into body
    amqp_pool_t pool;
    std::vector<uint8_t> body;

    Delivery();
    Delivery(Delivery &&other) noexcept;
    Delivery &operator=(Delivery &&other) noexcept;
    ~Delivery();
    void Swap(Delivery &other);
    /// Copies the properties the store reads from a content header into the delivery's pool;
    /// false when the pool cannot hold its headers.
    bool CopyProperties(const amqp_basic_properties_t &from);
};

// Deliveries that came and no receive has taken yet, in their order, on slots that are used
// again: taking one swaps it out, so a stream of messages allocates nothing once the slots
// and their buffers have grown to the session's largest message.
class Stash {
public:
    /// A slot for a delivery about to be read; it counts once Keep() is called.
    Delivery &Slot();
    void Keep() { ++live_; }
    /// `delivery` back in the stash, first in line (its body did not fit the receive's buffer).
    void PushFront(Delivery &delivery);
    /// The first delivery of the channel, swapped into `out`.
    bool Pop(amqp_channel_t channel, Delivery &out);
    void Clear() { live_ = 0; }

private:
    std::vector<Delivery> slots_;  // [0, live_) hold deliveries; the rest are spare
    size_t live_ = 0;
};

}  // namespace gateway::amqp
