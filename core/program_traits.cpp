// The three programs' differences, their usage texts and the printed value names.
#include <cstdio>

#include "core/bench_core.h"
#include "core/driver_exits.h"

#ifndef WENDMARK_THREADS_ENABLED
// A build can define this as 0. The value ends up in threadsEnabled of all three programs.
#define WENDMARK_THREADS_ENABLED 1
#endif

namespace {

// TransactionTypeName indexes this table with the numeric transaction type, so the order is part
// of the meaning: 0 prints NO_TRANSACTION and 3 prints SINGLE.
const char *const kMsmqTransactionNames[] = {"NO_TRANSACTION", "INTERNAL", "COORDINATED", "SINGLE"};
const char *const kMqiTransactionNames[] = {"NO_SYNCPOINT", "SYNCPOINT"};

// The program whose usage text ShowUsage prints; BenchMain sets it before parsing.
const ProgramTraits *runningProgram = nullptr;

}  // namespace

// The initialisers go by position and must follow the member order of ProgramTraits. The lone true
// keeps -t in this program's usage text even when the build has no threads; the other two drop it
// then.
const ProgramTraits kNativeProgram = {
    "WendmarkNative",
    TRANSACTION_LETTERS,
    "ics",
    "[-x[i|c|s] count]",
    "[-t count] ",
    true,
    "-x\tuse internal, coordianted or single transaction\n",
    "-q\tqueue path name\n",
    nullptr,
    kMsmqTransactionNames,
    4,
    WENDMARK_THREADS_ENABLED != 0,
};

// The name count must match the table before it: with 2, type 1 prints SYNCPOINT and type 2 falls
// back to UNKNOWN_XACTTYPE. This is the one program with extra help on sync queue names.
const ProgramTraits kMqiProgram = {
    "WendmarkMqi",
    SYNCPOINT_COUNT,
    "",
    "[-x count]",
    "[-t count ] ",
    false,
    "-x\tuse 'count' messages for each sync point\n",
    "-q\tqueue name (format QMGR\\DEST-QMGR\\QNAME)\n",
    "  \tsync queue names are of the format DEST-QMGR\\QNAME\n",
    kMqiTransactionNames,
    2,
    WENDMARK_THREADS_ENABLED != 0,
};

const ProgramTraits kRemoteProgram = {
    "WendmarkRemote",
    TRANSACTION_LETTERS,
    "is",
    "[-x[i|s] count]",
    "[-t count ] ",
    false,
    "-x\tuse internal or single transaction\n",
    "-q\tqueue path name\n",
    nullptr,
    kMsmqTransactionNames,  // all four names: the printout may meet any value
    4,
    WENDMARK_THREADS_ENABLED != 0,
};

// The programs' own pieces bring their own spacing: threadsUsage ends in a blank and the help
// texts end in a newline. Leaving out the thread part therefore still gives a well-formed line.
std::string UsageText(const ProgramTraits &program) {
    bool listThreads = program.threadsEnabled || program.threadsAlwaysListed;
    std::string text;
    text += "usage: ";
    text += program.name;
    text += " [-s[e|r] count size] [-r count size] [-q queue] [-c]\n";
    text += "                 ";
    text += program.transactionUsage;
    text += " ";
    if (listThreads) text += program.threadsUsage;
    text += "[-w] [-p]\n";
    text += "                 [-z[s|r] senderQ receiverQ] [-?]\n";
    text += "-s\tsend 'count' express or recoverable messages. size is in bytes\n";
    text += "-r\treceive 'count' messages. size is in bytes\n";
    text += program.transactionHelp;
    if (listThreads) text += "-t\tuse threads\n";
    text += program.queueHelp;
    text += "-c\treceiver clears the queue prior to running\n";
    text += "-w\twait for first message before measurement\n";
    text += "-p\tprints test scenario information prior to running test\n";
    text += "-z\tsyncs the sender and receiver. if (s)ender is used, the\n";
    text += "  \treceiver starts after sender has finished. if (r)eceiver is used,\n";
    text += "  \tthe receiver is running before the sender starts running\n";
    // The null check is needed, since appending a null char pointer to a std::string is undefined.
    if (program.syncNamesHelp != nullptr) text += program.syncNamesHelp;
    text += "-?\tprint this help\n";
    return text;
}

// Takes a plain integer so that a value outside the enum still gets a printable name. The results
// file uses these same names, so changing one changes the recorded data too.
const char *OperationName(int32_t operation) {
    switch (operation) {
        case SEND: return "SEND";
        case RECEIVE: return "RECEIVE";
        default: return "UNKNOWN_OPERATION";
    }
}

const char *MessageTypeName(int32_t messageType) {
    switch (messageType) {
        case EXPRESS: return "EXPRESS";
        case RECOVERABLE: return "RECOVERABLE";
        default: return "UNKNOWN_MSGTYPE";
    }
}

const char *SyncModeName(int32_t syncMode) {
    switch (syncMode) {
        case NO_SYNC: return "NO_SYNC";
        case SYNC_SEND_THEN_RECEIVE: return "SYNC_SEND_THEN_RECEIVE";
        case SYNC_RECEIVE_WHILE_SENDING: return "SYNC_RECEIVE_WHILE_SENDING";
        default: return "UNKNOWN_SYNCMODE";
    }
}

const char *TransactionTypeName(const ProgramTraits &program, int32_t transactionType) {
    // The lower bound matters as much as the upper: the type is signed, and a negative one would
    // read before the table.
    if (transactionType < 0 || transactionType >= program.transactionNameCount) {
        return "UNKNOWN_XACTTYPE";
    }
    return program.transactionNames[transactionType];
}

namespace {

// Dereferences runningProgram unchecked, which holds because only SetRunningProgram registers this
// printer, after it has set the pointer.
void PrintRunningUsage() { std::fputs(UsageText(*runningProgram).c_str(), stdout); }

}  // namespace

// Keeps the address, not a copy, so the traits must live as long as usage can be printed; the
// three global records do.
void SetRunningProgram(const ProgramTraits &program) {
    runningProgram = &program;
    SetUsagePrinter(PrintRunningUsage);
}
