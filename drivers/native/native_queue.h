// Inside the native driver: the record behind a benchmark QueueRef, shared by its source files.
#pragma once

#include <cstdint>

#include "drivers/native/native_driver.h"

/// A worker's benchmark queue. Senders point props at the driver's shared set; a receiver
/// owns its set and body, because the runtime writes into them on every receive.
struct BenchQueue {
    QUEUEHANDLE handle;
    MQMSGPROPS *props;
    BenchPropertySet *ownProps;  // receivers only
    uint8_t *ownBody;            // receivers only
};

/// The line of a failed body allocation (the status is ERROR_NOT_ENOUGH_MEMORY).
constexpr const char *kBodyAllocationFailed = "Message body allocation failed";

/// A body of `size` bytes, filled with 'a' when asked (AllocateMessageBody); ends the run with
/// kBodyAllocationFailed when there is no memory for it.
uint8_t *AllocateBody(uint32_t size, bool filled);
