// The test configuration of one run: one record per process, written only while the
// command line is parsed, read by the run and the drivers afterwards.
#pragma once

#include <cstdint>

enum MessageType : uint8_t { EXPRESS = 0, RECOVERABLE = 1 };
enum Operation : int32_t { SEND = 0, RECEIVE = 1 };
enum SyncMode : int32_t { NO_SYNC = 0, SYNC_SEND_THEN_RECEIVE = 1, SYNC_RECEIVE_WHILE_SENDING = 2 };

// Transaction type values; which of them a program accepts is its own (see -x).
enum TransactionType : int32_t {
    NO_TRANSACTION = 0,
    INTERNAL = 1,
    COORDINATED = 2,
    SINGLE = 3,
    NO_SYNCPOINT = 0,  // WendmarkMqi
    SYNCPOINT = 1,     // WendmarkMqi
};

struct BenchConfig {
    uint8_t messageType = EXPRESS;
    int32_t operation = SEND;
    int32_t transactionType = NO_TRANSACTION;
    int32_t syncMode = NO_SYNC;
    uint32_t messageCount = 0;  // must be set
    uint32_t transactionCount = 1;
    uint32_t threadCount = 1;
    uint32_t messageSize = 0;  // must be set
    bool waitForFirstMessage = false;
    bool operationGiven = false;
    bool clearQueue = false;
};
