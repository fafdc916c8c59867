// The queue administration command: one store, one command, one or more queue names.
#include "qmgr/queue_admin.h"

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "explain/status_explain.h"
#include "qmgr/qmgr.h"
#include "qmgr/queue_admin_args.h"
#include "version/wendmark_version.h"

namespace {

// Reads a command line, checks it, opens the store and applies the command to the named queues,
// turning each status into a message and an exit code. QueueAdminMain settles help, version,
// explain and usage errors before a store is opened, then hands the open store to RunOnNames and
// closes it afterwards. RunOnNames goes on after a queue fails: results go to out, failures
// through ReportFailure to err. The exit codes are ordered by weight, since RunOnNames keeps the
// highest one it meets.
constexpr int kDone = 0, kQueueError = 1, kUsage = 2, kStoreError = 3;

// Goes to out for --help and to err after a usage error, both times as plain text and never as a
// format string, so a percent sign in it would need no doubling. The exit codes it lists have to
// stay in step with the constants above.
const char kUsageText[] =
    "Usage: wendmark-queues [--dir DIR] COMMAND [--ring-bytes N] [NAME...]\n"
    "Manages the queues of the local queue manager's store.\n"
    "\n"
    "Commands:\n"
    "  compact NAME...  give the room of drained queues back to the file system (only\n"
    "                   while no other process has the queue open)\n"
    "  create NAME...   create queues\n"
    "  delete NAME...   delete queues and their messages\n"
    "  list [NAME...]   show depth and bytes of the given queues, or of all\n"
    "  purge NAME...    remove every message of the queues\n"
    "  show NAME...     show everything known about the queues\n"
    "  explain STATUS...\n"
    "                   what a status that the programs print means, and what to do;\n"
    "                   STATUS as printed: 3222142979l, 0xc00e0003, 2085, WSAECONNREFUSED\n"
    "\n"
    "Options:\n"
    "  --dir DIR        the store directory (default: $WENDMARK_QM_DIR, else\n"
    "                   ${XDG_STATE_HOME:-$HOME/.local/state}/wendmark)\n"
    "  --ring-bytes N   create: the first size of each queue's express ring, in bytes or\n"
    "                   with K, M or G (default: $WENDMARK_QM_RING_BYTES, else 64K; 16K to\n"
    "                   1G). Express messages up to an eighth of it pass through shared\n"
    "                   memory; it grows up to 64M while senders run ahead of receivers\n"
    "  --store URL      the queues of a RabbitMQ broker instead (amqp://HOST:PORT/VHOST;\n"
    "                   wendmark-queues --store URL --help tells its commands)\n"
    "  --help           show this text\n"
    "  --version        show the version and exit\n"
    "\n"
    "A queue is named MACHINE\\QUEUE (or MACHINE\\private$\\QUEUE); '.' as the machine is\n"
    "this host. Names compare without case.\n"
    "\n"
    "Exit status: 0 done, 1 a queue was unknown, already there, badly named or in use,\n"
    "2 a bad command line, 3 the store failed; explain: 0 explained, 1 a status is unknown,\n"
    "2 one is not a status.\n";

// Returns the exit code as well as printing, so that a caller can end with "return Usage(...)".
// The problem text is only read during the call, which lets callers pass the c_str() of a
// temporary string.
int Usage(FILE *err, const char *problem) {
    std::fprintf(err, "wendmark-queues: %s\n%s", problem, kUsageText);
    return kUsage;
}

// Separates trouble with one queue (1) from trouble with the store (3). A status not listed here
// counts as a store failure, so a new per-queue status has to be added to the condition. kUsage
// never comes from here.
int StatusExit(qm_status st) {
    if (st == QM_OK) return kDone;
    if (st == QM_NOT_FOUND || st == QM_EXISTS || st == QM_BAD_NAME || st == QM_IN_USE || st == QM_TIMEOUT)
        return kQueueError;
    return kStoreError;
}

// A queue whose lock stayed held (QM_TIMEOUT of qm_info): who holds it, from info when given.
void ReportLockHeld(FILE *err, const char *command, const char *name, const qm_queue_info *info) {
    // A lockHolder of 0 means that no holder is known, as in a zeroed info that no query has
    // filled in. The general wording is used then, so that no message names process 0.
    if (info == nullptr || info->lockHolder == 0) {
        std::fprintf(err, "wendmark-queues: %s %s: a queue's lock is held by another process and not given back\n",
                     command, name);
    } else if (info->lockHolderStopped != 0) {
        std::fprintf(err,
                     "wendmark-queues: %s %s: the queue's lock is held by process %d, which is stopped "
                     "(kill -CONT %d lets it go on)\n",
                     command, name, int(info->lockHolder), int(info->lockHolder));
    } else {
        std::fprintf(err,
                     "wendmark-queues: %s %s: the queue's lock is held by process %d, which does not give it "
                     "back\n",
                     command, name, int(info->lockHolder));
    }
}

// Words one failure as a single line on err; the exit code is left to the caller. info matters
// only for QM_TIMEOUT and may be null or zeroed.
void ReportFailure(FILE *err, const char *command, const char *name, qm_status st,
                   const qm_queue_info *info = nullptr) {
    if (st == QM_TIMEOUT) {
        ReportLockHeld(err, command, name, info);
    } else if (st == QM_BAD_NAME) {
        std::fprintf(err, "wendmark-queues: %s %s: bad queue name (expected MACHINE\\QUEUE)\n", command, name);
    } else if (st == QM_IN_USE) {
        std::fprintf(err, "wendmark-queues: %s %s: %s; try again once it has closed the queue\n", command, name,
                     qm_strerror(st));
    } else if (st == QM_IO_ERROR) {
        // Only an I/O error has a system error worth adding. qm_errno() is read here and not where
        // the call failed, so no other store call should come between a failure and its report.
        std::fprintf(err, "wendmark-queues: %s %s: %s: %s\n", command, name, qm_strerror(st), std::strerror(qm_errno()));
    } else {
        std::fprintf(err, "wendmark-queues: %s %s: %s\n", command, name, qm_strerror(st));
    }
}

struct ListContext {
    FILE *out;
};

// Serves both as the callback of qm_list and as a direct call for a named queue, so both forms of
// list print the same columns. The widths 40, 12 and 16 match the header in RunOnNames; a longer
// name is not cut but pushes its numbers to the right.
int PrintRow(void *context, const qm_queue_info *info) {
    std::fprintf(static_cast<ListContext *>(context)->out, "%-40s %12llu %16llu\n", info->name,
                 static_cast<unsigned long long>(info->depth), static_cast<unsigned long long>(info->bytes));
    return 0;
}

void PrintDetails(FILE *out, qm_store *store, const qm_queue_info &info) {
    std::fprintf(out, "name:      %s\n", info.name);
    std::fprintf(out, "depth:     %llu\n", static_cast<unsigned long long>(info.depth));
    std::fprintf(out, "bytes:     %llu\n", static_cast<unsigned long long>(info.bytes));
    std::fprintf(out, "in flight: %llu\n", static_cast<unsigned long long>(info.inFlight));
    std::fprintf(out, "ring:      %llu bytes\n", static_cast<unsigned long long>(info.ringBytes));
    std::fprintf(out, "store:     %s\n", qm_store_dir(store));
}

// Expects a command that QueueAdminMain has already checked, and returns the highest exit code
// among the names. With an unknown queue (1), then an I/O error (3), then another unknown queue
// (1), the result is 3.
int RunOnNames(const std::string &command, const std::vector<const char *> &names, const qm_queue_options &options,
               qm_store *store, FILE *out, FILE *err) {
    int exitCode = kDone;
    if (command == "list") {
        std::fprintf(out, "%-40s %12s %16s\n", "QUEUE", "DEPTH", "BYTES");
        ListContext context{out};
        // Without names, list lets qm_list walk the store and returns at once. The other commands
        // never get here with an empty list, because QueueAdminMain turns that away.
        if (names.empty()) {
            qm_status st = qm_list(store, PrintRow, &context);
            if (st != QM_OK) ReportFailure(err, "list", "", st);
            return StatusExit(st);
        }
    }
    for (const char *name : names) {
        qm_status st = QM_OK;
        // Zeroed afresh for each name, so a lock holder found for one queue can't show up in the
        // report about the next.
        qm_queue_info info{};
        uint64_t removed = 0;
        if (command == "create") {
            st = qm_create_with(store, name, &options);
            if (st == QM_OK) std::fprintf(out, "created %s\n", name);
        } else if (command == "delete") {
            st = qm_delete(store, name);
            if (st == QM_OK) std::fprintf(out, "deleted %s\n", name);
        } else if (command == "compact") {
            uint64_t before = 0, after = 0;
            st = qm_compact(store, name, &before, &after);
            if (st == QM_OK)
                std::fprintf(out, "compacted %s: %llu -> %llu bytes\n", name, static_cast<unsigned long long>(before),
                             static_cast<unsigned long long>(after));
        } else if (command == "purge") {
            st = qm_purge(store, name, &removed);
            if (st == QM_OK)
                std::fprintf(out, "purged %s: %llu messages\n", name, static_cast<unsigned long long>(removed));
            // The status of this query is dropped on purpose: st must stay QM_TIMEOUT for the
            // report and the exit code below.
            if (st == QM_TIMEOUT) qm_info(store, name, &info);  // who holds the lock, for the report
        } else {
            // Both list with names and show end up here, and so would any command without a branch
            // of its own. A new command therefore needs a branch above as well as a place in
            // QueueAdminMain's check.
            st = qm_info(store, name, &info);
            if (st == QM_OK && command == "list") {
                ListContext context{out};
                PrintRow(&context, &info);
            } else if (st == QM_OK) {
                PrintDetails(out, store, info);
            }
        }
        if (st != QM_OK) {
            ReportFailure(err, command.c_str(), name, st, &info);
            int code = StatusExit(st);
            if (code > exitCode) exitCode = code;
        }
    }
    return exitCode;
}

}  // namespace

int QueueAdminMain(int argc, char **argv, FILE *out, FILE *err) {
    const char *dir = nullptr;
    const char *ringBytes = nullptr;
    // Each entry carries the address of the variable that receives its value; dir and ringBytes
    // stay null when their option is not given.
    const QueueAdminOption optionTable[] = {
        {"--dir", "--dir needs a directory", true, &dir},
        {"--ring-bytes", "--ring-bytes needs a size", false, &ringBytes},
    };
    QueueAdminArgs args;
    switch (ReadQueueAdminArgs(argc, argv, {optionTable, std::size(optionTable), true, true}, args)) {
        case QueueAdminRead::HELP: std::fputs(kUsageText, out); return kDone;
        case QueueAdminRead::VERSION:
            std::fprintf(out, "%s\n", WendmarkVersionLine("wendmark-queues").c_str());
            return kDone;
        case QueueAdminRead::USAGE: return Usage(err, args.problem.c_str());
        case QueueAdminRead::COMMAND: break;
    }
    // These are references into args, which therefore has to live until RunOnNames has returned.
    const std::string &command = args.command;
    const std::vector<const char *> &names = args.names;
    if (command == "explain") return explain::ExplainMain(names, out, err);  // needs no store
    if (command != "compact" && command != "create" && command != "delete" && command != "list" && command != "purge" &&
        command != "show")
        return Usage(err, ("unknown command " + command).c_str());
    // An unknown command is reported before missing names, so a mistyped command without names is
    // called unknown instead of being asked for a queue name.
    if (names.empty() && command != "list") return Usage(err, (command + " needs at least one queue name").c_str());
    qm_queue_options options;
    if (ringBytes != nullptr && command != "create") return Usage(err, "--ring-bytes goes with create");
    // The size must parse before options.ringBytes is compared, hence the order of the tests. Both
    // limits are themselves allowed: 16K passes, while 8K parses but is refused as too small. The
    // message spells the limits out, so it has to change along with the constants.
    if (ringBytes != nullptr && (!qm_parse_size(ringBytes, &options.ringBytes) || options.ringBytes < QM_MIN_RING_BYTES ||
                                 options.ringBytes > QM_MAX_RING_BYTES))
        return Usage(err, (std::string("--ring-bytes ") + ringBytes + ": not a size from 16K to 1G").c_str());

    qm_store *store = nullptr;
    qm_status st = qm_store_open(dir, &store);
    if (st != QM_OK) {
        // The path is worked out separately because dir may be null, and the message should still
        // name the directory that was tried.
        char where[4096];
        qm_store_path(dir, where, sizeof where);
        ReportFailure(err, "open store", where, st);
        // Returns 3 whatever the status was; StatusExit would give 1 for a QM_TIMEOUT, which would
        // read as trouble with a single queue.
        return kStoreError;
    }
    int exitCode = RunOnNames(command, names, options, store, out, err);
    qm_store_close(store);
    return exitCode;
}
