// The direction matrices of the property descriptor table, built at compile time.
#include "remote_client/proptab.h"

namespace {

constexpr uint32_t kOpcodes = 25;
constexpr uint32_t kMessageProps = 49;   // ids 1-49
constexpr uint32_t kQueueProps = 13;     // ids 101-113
constexpr uint32_t kMachineProps = 5;    // ids 201-205

struct DirectionTable {
    uint8_t message[kOpcodes][kMessageProps];
    uint8_t queue[kOpcodes][kQueueProps];
    uint8_t machine[kOpcodes][kMachineProps];
};

constexpr DirectionTable BuildTable() {
    DirectionTable t{};
    for (uint32_t q = 0; q < kQueueProps; ++q) {
        const uint32_t id = 101 + q;
        // MQCreateQueue: instance id and the two times come back, the rest is input.
        t.queue[1 - 1][q] = (id == 101 || id == 109 || id == 110) ? DIR_OUT : DIR_IN;
        t.queue[4 - 1][q] = DIR_OUT;   // MQLocateNext
        t.queue[12 - 1][q] = DIR_IN;   // MQSetQueueProperties
        t.queue[13 - 1][q] = DIR_OUT;  // MQGetQueueProperties
    }
    for (uint32_t m = 0; m < kMessageProps; ++m) {
        const uint32_t id = 1 + m;
        // MQSendMessage hands back the new message's id and version.
        t.message[7 - 1][m] = (id == 2 || id == 19) ? DIR_OUT : DIR_IN;
        t.message[8 - 1][m] = DIR_OUT;  // MQReceiveMessage
    }
    for (uint32_t p = 0; p < kMachineProps; ++p) t.machine[19 - 1][p] = DIR_OUT;  // MQGetMachineProperties
    return t;
}

constexpr DirectionTable directionTable = BuildTable();

}  // namespace

void InitPropertyTable() {}

uint32_t GetPropertyDirection(uint32_t opcode, uint32_t id) {
    if (opcode == 0 || opcode > kOpcodes) return DIR_NONE;
    const uint32_t row = opcode - 1;
    if (id >= 1 && id <= 49) return directionTable.message[row][id - 1];
    if (id >= 101 && id <= 113) return directionTable.queue[row][id - 101];
    if (id >= 201 && id <= 205) return directionTable.machine[row][id - 201];
    return DIR_NONE;
}
