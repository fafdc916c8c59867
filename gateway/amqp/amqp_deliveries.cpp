// Deliveries swap their memory instead of freeing it; the stash keeps them in their order.
#include "gateway/amqp/amqp_deliveries.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace gateway::amqp {

Delivery::Delivery() { init_amqp_pool(&pool, 4096); }

// Delegating first gives this delivery a valid empty pool, which the swap then leaves in `other`
// for its destructor.
Delivery::Delivery(Delivery &&other) noexcept : Delivery() { Swap(other); }

Delivery &Delivery::operator=(Delivery &&other) noexcept {
    Swap(other);
    return *this;
}

Delivery::~Delivery() { empty_amqp_pool(&pool); }

void Delivery::Swap(Delivery &other) {
    std::swap(channel, other.channel), std::swap(tag, other.tag), std::swap(message, other.message);
    // The pool's block pointers and the body's buffer change owner without moving in memory, so
    // pointers in `message` stay valid.
    std::swap(pool, other.pool), body.swap(other.body);
}

namespace {

void CopyBytes(const amqp_bytes_t &text, amqp_pool_t &pool, amqp_bytes_t &out) {
    amqp_pool_alloc_bytes(&pool, text.len, &out);
    if (text.len > 0 && out.bytes != nullptr) std::memcpy(out.bytes, text.bytes, text.len);
    if (out.bytes == nullptr) out.len = 0;
}

}  // namespace

bool Delivery::CopyProperties(const amqp_basic_properties_t &from) {
    amqp_basic_properties_t &to = message.properties;
    // Flags of properties not copied are cleared, so no reader follows a pointer into the
    // connection's memory.
    to._flags = from._flags & (AMQP_BASIC_MESSAGE_ID_FLAG | AMQP_BASIC_CORRELATION_ID_FLAG |
                               AMQP_BASIC_DELIVERY_MODE_FLAG | AMQP_BASIC_HEADERS_FLAG);
    to.delivery_mode = from.delivery_mode;
    if (to._flags & AMQP_BASIC_MESSAGE_ID_FLAG) CopyBytes(from.message_id, pool, to.message_id);
    if (to._flags & AMQP_BASIC_CORRELATION_ID_FLAG) CopyBytes(from.correlation_id, pool, to.correlation_id);
    return !(to._flags & AMQP_BASIC_HEADERS_FLAG) || amqp_table_clone(&from.headers, &to.headers, &pool) == 0;
}

// Until live_ grows, repeated calls return the same slot; a later call may grow the vector and
// invalidate the reference.
Delivery &Stash::Slot() {
    if (live_ == slots_.size()) slots_.emplace_back();
    return slots_[live_];
}

void Stash::PushFront(Delivery &delivery) {
    Slot().Swap(delivery);
    // With live_ 3, slot 3 moves to index 0 and slots 0 to 2 shift up one, keeping their order.
    std::rotate(slots_.begin(), slots_.begin() + std::ptrdiff_t(live_), slots_.begin() + std::ptrdiff_t(live_) + 1);
    ++live_;
}

bool Stash::Pop(amqp_channel_t channel, Delivery &out) {
    for (size_t i = 0; i < live_; ++i)
        if (slots_[i].channel == channel) {
            // The slot takes over what `out` held, so those buffers serve a later message.
            out.Swap(slots_[i]);
            // With live_ 4 and i 1, the order becomes 0, 2, 3, 1: the used slot lands just past
            // the live ones.
            std::rotate(slots_.begin() + std::ptrdiff_t(i), slots_.begin() + std::ptrdiff_t(i) + 1,
                        slots_.begin() + std::ptrdiff_t(live_));
            --live_;
            return true;
        }
    return false;
}

}  // namespace gateway::amqp
