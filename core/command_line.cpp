// The command line: switches, their checks and messages in order, and the -p printout.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "core/bench_core.h"

namespace {

// The cast matters: tolower is undefined for negative values other than EOF, which a plain char
// above 127 can be.
char Folded(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Decimal, as the switches have always read their numbers: white space, one sign, digits up
// to the first non-digit; no digits reads as 0. A run of digits beyond 32 bits also reads as
// 0, so the zero check refuses it instead of keeping a wrapped-around count.
uint32_t ReadNumber(const char *text) {
    const char *p = text;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    uint64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        // The check after each digit keeps value at or below 4294967295 on entry, so the next step
        // reaches at most 42949672959 and cannot overflow 64 bits. 4294967295 is still accepted;
        // 4294967296 gives 0.
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        if (value > UINT32_MAX) return 0;
    }
    uint32_t result = static_cast<uint32_t>(value);
    return negative ? 0u - result : result;
}

// Walks the arguments left to right; a failed check records its message and stops.
class Parser {
public:
    Parser(int argc, char **argv, const ProgramTraits &program, BenchConfig &config,
           QueueDriver &driver)
        : argc_(argc), argv_(argv), program_(program), config_(config), driver_(driver) {}

    ParseOutcome Parse();

private:
    // The value after argument i, or null when it is missing (no argument, or a switch).
    const char *Value(int i) const {
        // A leading '-' marks a switch, so in "-q -c" the name counts as missing rather than being
        // "-c". It also means that no queue name or count can start with '-'. An empty argument is
        // returned as it is and, as a number, reads as 0.
        if (i >= argc_ || argv_[i][0] == '-') return nullptr;
        return argv_[i];
    }
    // Returns false so that a handler can write `return Fail(...)`, and that false travels through
    // Switch to stop the loop in Parse. The text is copied into the outcome, so the caller's
    // buffer may go away afterwards.
    bool Fail(const char *message) {
        outcome_.run = false;
        outcome_.usageFollows = true;
        outcome_.message = message;
        return false;
    }
    // Each switch handler takes the index of its switch, returns false on a failed check,
    // and advances next_ past the arguments it used.
    bool Switch(int i);
    bool Send(int i);
    bool Receive(int i);
    bool CountAndSize(int i);
    bool Queue(int i);
    bool Threads(int i);
    bool Sync(int i);
    bool Transaction(int i);
    bool TransactionLetter(int i);
    bool SyncpointCount(int i);
    bool Store(const char *text, int role);

    int argc_;
    char **argv_;
    const ProgramTraits &program_;
    BenchConfig &config_;
    QueueDriver &driver_;
    // Starts past the program name. Every handler that returns true must have moved it forward, or
    // Parse would read the same switch again without end.
    int next_ = 1;
    ParseOutcome outcome_;
};

// Hands each switch to Switch, which leaves next_ at the following one, and checks what must be
// present only after the last argument. A missing operation is reported before a missing queue
// name.
ParseOutcome Parser::Parse() {
    // Assigned in place, so references to the config held elsewhere, such as the driver's, stay
    // valid. It precedes the count check, so even a refused command line leaves no old settings
    // behind.
    config_ = BenchConfig();
    // The shortest complete command line has five arguments, as in "-r 100 1000 -q name". Anything
    // shorter, a lone "-?" included, gets the usage text without a message.
    if (argc_ - 1 < 5) {
        Fail("");
        return outcome_;
    }
    while (next_ < argc_) {
        if (!Switch(next_)) return outcome_;
    }
    if (!config_.operationGiven) {
        Fail("Send or Receive operation not speciifed\n");
    } else if (!driver_.HasQueueName()) {
        Fail("Queue path name not specified\n");
    } else {
        outcome_.run = true;
    }
    return outcome_;
}

// Case is ignored, and for -c, -w, -p, -q and -t characters after the letter are ignored too. A
// bare "-" has the terminator as its letter and ends in the default branch.
bool Parser::Switch(int i) {
    const char *arg = argv_[i];
    if (arg[0] != '-') return Fail("Invalid parameters\n");
    switch (Folded(arg[1])) {
        case 's': return Send(i);
        case 'r': return Receive(i);
        case 'q': return Queue(i);
        case 'c': config_.clearQueue = true; next_ = i + 1; return true;
        case 'w': config_.waitForFirstMessage = true; next_ = i + 1; return true;
        case 'p': outcome_.printScenario = true; next_ = i + 1; return true;
        case 't': return program_.threadsEnabled ? Threads(i) : Fail("");
        case 'z': return Sync(i);
        case 'x': return Transaction(i);
        case '?': return Fail("");
        default: {
            std::string message = "Unknown switch ";
            message += arg + 1;
            message += "\n";
            // Passing the local string's buffer is fine because Fail copies it before message is
            // destroyed.
            return Fail(message.c_str());
        }
    }
}

// The third character picks the message type, as in "-se" or "-sr"; a plain "-s" has the
// terminator there and is refused. One operation is allowed per command line, so a second -s or -r
// fails.
bool Parser::Send(int i) {
    if (config_.operationGiven) return Fail("Invalid operation. Valid value is either SEND or RECEIVE.\n");
    config_.operation = SEND;
    config_.operationGiven = true;
    switch (Folded(argv_[i][2])) {
        case 'e': config_.messageType = EXPRESS; break;
        case 'r': config_.messageType = RECOVERABLE; break;
        default: return Fail("Invalid message type.\n");
    }
    return CountAndSize(i);
}

bool Parser::Receive(int i) {
    if (config_.operationGiven) return Fail("Invalid operation. Valid value is either SEND or RECEIVE.\n");
    config_.operation = RECEIVE;
    config_.operationGiven = true;
    return CountAndSize(i);
}

// Shared by -s and -r. With the switch at index 1, the count is read at 2, the size at 3, and
// next_ becomes 4. Since 0 also stands for text without digits and for numbers too large, the zero
// checks catch all three.
bool Parser::CountAndSize(int i) {
    const char *count = Value(i + 1);
    if (count == nullptr) return Fail("Missing number of messages.\n");
    config_.messageCount = ReadNumber(count);
    if (config_.messageCount == 0) return Fail("Invalid number of messages.\n");
    const char *size = Value(i + 2);
    if (size == nullptr) return Fail("Missing size of message body.\n");
    config_.messageSize = ReadNumber(size);
    if (config_.messageSize == 0) return Fail("Invalid size of message body.\n");
    next_ = i + 3;
    return true;
}

bool Parser::Queue(int i) {
    const char *queue = Value(i + 1);
    if (queue == nullptr) return Fail("Missing queue path name.\n");
    if (!Store(queue, BENCH_QUEUE)) return false;
    next_ = i + 2;
    return true;
}

// Reached only when the program has threadsEnabled. A repeated -t replaces the earlier count.
bool Parser::Threads(int i) {
    const char *count = Value(i + 1);
    if (count == nullptr) return Fail("Missing number of threads.\n");
    config_.threadCount = ReadNumber(count);
    if (config_.threadCount == 0) return Fail("Invalid number of threads.\n");
    next_ = i + 2;
    return true;
}

bool Parser::Sync(int i) {
    switch (Folded(argv_[i][2])) {
        case 's': config_.syncMode = SYNC_SEND_THEN_RECEIVE; break;
        case 'r': config_.syncMode = SYNC_RECEIVE_WHILE_SENDING; break;
        default: return Fail("Invalid sync type.\n");
    }
    const char *senderQ = Value(i + 1);
    if (senderQ == nullptr) return Fail("Missing senderQ.\n");
    const char *receiverQ = Value(i + 2);
    if (receiverQ == nullptr) return Fail("Missing receiverQ.\n");
    // Both names are fetched before either is stored, so a missing receiverQ leaves the driver
    // without a half-set pair. If the first name is refused, the second is not passed on.
    if (!Store(senderQ, SEND_SYNC_QUEUE) || !Store(receiverQ, RECEIVE_SYNC_QUEUE)) return false;
    next_ = i + 3;
    return true;
}

bool Parser::Transaction(int i) {
    return program_.transactionSwitch == SYNCPOINT_COUNT ? SyncpointCount(i) : TransactionLetter(i);
}

bool Parser::TransactionLetter(int i) {
    char letter = Folded(argv_[i][2]);
    // The explicit test for the terminator is needed because strchr also finds the terminating
    // null, which would let a bare "-x" through as an accepted letter.
    if (letter == '\0' || std::strchr(program_.transactionLetters, letter) == nullptr) {
        return Fail("Invalid transaction type.\n");
    }
    // This form takes no count, so the argument after it must be another switch.
    if (letter == 's') {
        config_.transactionType = SINGLE;
        next_ = i + 1;
        return true;
    }
    // Any accepted letter other than 's' and 'i' becomes COORDINATED; a new letter in
    // transactionLetters needs its own case here.
    config_.transactionType = letter == 'i' ? INTERNAL : COORDINATED;
    const char *count = Value(i + 1);
    if (count == nullptr) return Fail("Missing number of transactions\n");
    config_.transactionCount = ReadNumber(count);
    if (config_.transactionCount == 0) return Fail("Invalid number of transaction.\n");
    next_ = i + 2;
    return true;
}

bool Parser::SyncpointCount(int i) {
    const char *count = Value(i + 1);
    if (count == nullptr) return Fail("Missing number of messages in sync point.\n");
    config_.transactionType = SYNCPOINT;
    config_.transactionCount = ReadNumber(count);
    if (config_.transactionCount == 0) return Fail("Invalid number of transaction.\n");
    next_ = i + 2;
    return true;
}

// The driver gets the name first and is then asked whether it refuses it; null means accepted. The
// role tells it which of the three queues the name is for.
bool Parser::Store(const char *text, int role) {
    driver_.StoreQueueName(text, role);
    const char *refusal = driver_.QueueNameRefusal();
    return refusal == nullptr || Fail(refusal);
}

}  // namespace

ParseOutcome ParseCommandLine(int argc, char **argv, const ProgramTraits &program,
                              BenchConfig &config, QueueDriver &driver) {
    return Parser(argc, argv, program, config, driver).Parse();
}

void PrintScenario(const ProgramTraits &program, const BenchConfig &config, QueueDriver &driver) {
    std::printf("Operation:              %s\n", OperationName(config.operation));
    if (config.operation == SEND) {
        std::printf("Message type:           %s\n", MessageTypeName(config.messageType));
    }
    std::printf("Number of messages:     %lu\n", static_cast<unsigned long>(config.messageCount));
    std::printf("Size of messages:       %lu\n", static_cast<unsigned long>(config.messageSize));
    // The driver holds the names, since parsing passes them on without keeping them in config.
    driver.PrintQueueName(BENCH_QUEUE);
    std::printf("Transaction type:       %s\n", TransactionTypeName(program, config.transactionType));
    // Unsigned: a count above 2^31 must not print as a negative number.
    std::printf("Number of transactions: %u\n", static_cast<unsigned>(config.transactionCount));
    std::printf("Number of threads:      %u\n", static_cast<unsigned>(config.threadCount));
    std::printf("Sync Mode:              %s\n", SyncModeName(config.syncMode));
    // The -z switch sets the sync mode together with both names, so without it there are no sync
    // names to print.
    if (config.syncMode != NO_SYNC) {
        driver.PrintQueueName(SEND_SYNC_QUEUE);
        driver.PrintQueueName(RECEIVE_SYNC_QUEUE);
    }
    std::printf("ClearQueue:             %s\n", config.clearQueue ? "TRUE" : "FALSE");
}
