// The value of a handle of the local runtimes: a HandleTable slot and generation in one word.
//
// The slot is stored as index + 1 in the low SlotBits, so that no issued handle is 0; the
// generation sits above it. A handle type with a sign (MQLONG) also keeps its sign bit clear,
// so that -1 (the unusable handle) can never be issued either.
#pragma once

#include <cstdint>
#include <type_traits>

#include "platform/process/handle_table.h"

namespace platform {

template <typename Value, unsigned SlotBits, unsigned GenerationBits>
struct HandleCodec {
    static_assert(std::is_integral<Value>::value, "a handle value is an integer");
    static_assert(SlotBits + GenerationBits + (std::is_signed<Value>::value ? 1 : 0) <= 8 * sizeof(Value),
                  "slot and generation fit the handle, its sign bit clear");
    static_assert(SlotBits >= 32 || HandleTable<int>::kCapacity < (1ull << SlotBits), "slot numbers fit their bits");
    static_assert(GenerationBits <= 31, "HandleTable generations have 31 bits at most");

    /// The generations a handle can carry: HandleTable::Insert's generationMask.
    static constexpr uint32_t kGenerationMask = static_cast<uint32_t>((1ull << GenerationBits) - 1);

    static Value Encode(uint32_t index, uint32_t generation) {
        return static_cast<Value>((static_cast<uint64_t>(generation) << SlotBits) | (static_cast<uint64_t>(index) + 1));
    }

    /// False for a value no table issues (0, a negative one, an empty slot field). The
    /// generation is all that stands above the slot; a forged one fails the table's lookup.
    static bool Decode(Value handle, uint32_t *index, uint32_t *generation) {
        if (std::is_signed<Value>::value && handle < 0) return false;
        uint64_t value = static_cast<uint64_t>(handle);
        uint32_t slot = static_cast<uint32_t>(value & kSlotMask);
        if (slot == 0) return false;
        *index = slot - 1;
        *generation = static_cast<uint32_t>(value >> SlotBits);
        return true;
    }

private:
    static constexpr uint64_t kSlotMask = (1ull << SlotBits) - 1;
};

}  // namespace platform
