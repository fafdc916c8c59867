// wendmark-queues on a RabbitMQ broker: create, delete, purge, show and list over AMQP.
#include "gateway/amqp/amqp_admin.h"

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "gateway/amqp/amqp_management.h"
#include "gateway/amqp/amqp_backend.h"
#include "qmgr/queue_admin_args.h"

namespace {

using gateway::AmqpSettings;

// The numbers double as a ranking: the loop over the queue names keeps the highest one it has
// seen, so a new code has to take its place by severity.
constexpr int kDone = 0, kQueueError = 1, kUsage = 2, kStoreError = 3;
// One channel serves the whole run. FailureCode opens it again under the same number after the
// broker has closed it, so the commands that follow need no new number.
constexpr amqp_channel_t kChannel = 1;

const char kUsageText[] =
    "Usage: wendmark-queues --store URL COMMAND [--queue-type quorum|classic] [NAME...]\n"
    "Manages the queues of a RabbitMQ broker or cluster (the store of wendmark-gateway --store).\n"
    "\n"
    "Commands:\n"
    "  create NAME...   create durable queues (--queue-type: quorum, the default, or classic\n"
    "                   for a single node)\n"
    "  delete NAME...   delete queues and their messages\n"
    "  list [NAME...]   show the messages ready and the consumers of the queues named (AMQP),\n"
    "                   or of every queue of the vhost (the management plugin's HTTP API at\n"
    "                   WENDMARK_AMQP_MANAGEMENT, default http://HOST:15672 of the first host;\n"
    "                   the user needs the management or monitoring tag)\n"
    "  purge NAME...    remove every message ready in the queues\n"
    "  show NAME...     show everything AMQP tells about the queues\n"
    "\n"
    "URL: amqp://HOST[:PORT][,HOST[:PORT]...]/VHOST or amqps://...; the user and password come\n"
    "from WENDMARK_AMQP_USER and WENDMARK_AMQP_PASSWORD (or WENDMARK_AMQP_PASSWORD_FILE),\n"
    "the CA of amqps from WENDMARK_AMQP_CA_FILE. A queue MACHINE\\QUEUE is the AMQP queue of\n"
    "its lower-cased name ('.' as the machine is this host), as the gateway maps it.\n"
    "\n"
    "Exit status: 0 done, 1 a queue was unknown, already there or badly named, 2 a bad\n"
    "command line, 3 the broker could not be used.\n";

int Usage(FILE *err, const std::string &problem) {
    std::fprintf(err, "wendmark-queues: %s\n%s", problem.c_str(), kUsageText);
    return kUsage;
}

// Borrows the characters rather than copying them: the string must outlive every use of the
// result. The const_cast is there because amqp_bytes_t has only a non-const pointer.
amqp_bytes_t Bytes(const std::string &text) {
    amqp_bytes_t bytes;
    bytes.len = text.size();
    bytes.bytes = const_cast<char *>(text.data());
    return bytes;
}

// The broker's answer to a failed call: the reply code of a channel close (the channel is
// opened again), or 0 when the connection is gone.
int FailureCode(amqp_connection_state_t conn) {
    // The library keeps the result of the latest call only, so this has to come straight after the
    // call that failed, before anything else uses the connection.
    amqp_rpc_reply_t reply = amqp_get_rpc_reply(conn);
    if (reply.reply_type != AMQP_RESPONSE_SERVER_EXCEPTION || reply.reply.id != AMQP_CHANNEL_CLOSE_METHOD) return 0;
    // Copied out before the next call, as the decoded method lies in memory that the connection
    // owns.
    int code = static_cast<amqp_channel_close_t *>(reply.reply.decoded)->reply_code;
    amqp_channel_close_ok_t ok;
    // The protocol wants the close confirmed before the channel number can be opened again. If
    // opening it fails, the code is dropped and 0 returned, so callers treat the connection as
    // lost.
    amqp_send_method(conn, kChannel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
    return amqp_channel_open(conn, kChannel) != nullptr ? code : 0;
}

// Runs one command on one queue at a time. It borrows the connection, which the caller opens with
// kChannel ready, and closes and destroys afterwards.
struct Admin {
    amqp_connection_state_t conn;
    FILE *out, *err;
    std::string queueType;

    // 1 for a queue problem, 3 for the broker, after a line on err.
    int Failed(const char *command, const char *name, const char *what) {
        int code = FailureCode(conn);
        if (code == AMQP_NOT_FOUND) {
            std::fprintf(err, "wendmark-queues: %s %s: no such queue\n", command, name);
            return kQueueError;
        }
        // A code other than 0 means the channel is open again, so the problem stays with this
        // queue and the names after it can still be handled. With 0 nothing more can be sent, and
        // kStoreError ends the caller's loop.
        if (code != 0) {
            std::fprintf(err, "wendmark-queues: %s %s: the broker refused %s (reply code %d)\n", command, name, what, code);
            return kQueueError;
        }
        std::fprintf(err, "wendmark-queues: %s %s: the connection to the broker failed\n", command, name);
        return kStoreError;
    }

    // Expects a command that the caller has already checked: whatever matches no branch below is
    // shown as "show" would be. `canonical` is the name printed, `queue` the one sent to the
    // broker.
    int Run(const std::string &command, const char *name) {
        std::string canonical, queue;
        if (!gateway::AmqpQueueName(name, canonical, queue)) {
            std::fprintf(err, "wendmark-queues: %s %s: bad queue name (expected MACHINE\\QUEUE)\n", command.c_str(), name);
            return kQueueError;
        }
        // A passive declare (the 1) creates nothing: it returns the ready and consumer counts that
        // list and show print, or fails when there is no such queue, which also closes the
        // channel. For create, that failure is the way forward.
        amqp_queue_declare_ok_t *found = amqp_queue_declare(conn, kChannel, Bytes(queue), 1, 0, 0, 0, amqp_empty_table);
        if (command == "create") {
            if (found != nullptr) {
                std::fprintf(err, "wendmark-queues: create %s: the queue exists already\n", name);
                return kQueueError;
            }
            if (FailureCode(conn) != AMQP_NOT_FOUND) return Failed("create", name, "the look-up");
            amqp_table_entry_t type;
            type.key = amqp_cstring_bytes("x-queue-type");
            type.value.kind = AMQP_FIELD_KIND_UTF8;
            type.value.value.bytes = Bytes(queueType);
            amqp_table_t arguments = {1, &type};
            // Works only because FailureCode has reopened the channel that the failed look-up
            // closed. The flags are passive 0, durable 1, exclusive 0 and auto-delete 0, so the
            // queue outlives this connection and a broker restart.
            if (amqp_queue_declare(conn, kChannel, Bytes(queue), 0, 1, 0, 0, arguments) == nullptr)
                return Failed("create", name, "the queue");
            std::fprintf(out, "created %s\n", name);
            return kDone;
        }
        if (found == nullptr) return Failed(command.c_str(), name, "the look-up");
        if (command == "delete") {
            // Both conditions, if-unused and if-empty, are off: the queue goes even while it has
            // consumers or messages.
            if (amqp_queue_delete(conn, kChannel, Bytes(queue), 0, 0) == nullptr) return Failed("delete", name, "it");
            std::fprintf(out, "deleted %s\n", name);
        } else if (command == "purge") {
            // Removes only messages that are ready; those delivered to a consumer and not yet
            // acknowledged stay. The count printed is what the broker says it removed.
            amqp_queue_purge_ok_t *purged = amqp_queue_purge(conn, kChannel, Bytes(queue));
            if (purged == nullptr) return Failed("purge", name, "it");
            std::fprintf(out, "purged %s: %u messages\n", name, purged->message_count);
        } else if (command == "list") {
            std::fprintf(out, "%-40s %12u %10u\n", canonical.c_str(), found->message_count, found->consumer_count);
        } else {
            std::fprintf(out, "name:      %s\n", canonical.c_str());
            std::fprintf(out, "queue:     %s\n", queue.c_str());
            std::fprintf(out, "ready:     %u\n", found->message_count);
            std::fprintf(out, "consumers: %u\n", found->consumer_count);
        }
        return kDone;
    }
};

// Every queue of the vhost, from the management plugin.
int ListAll(const AmqpSettings &settings, FILE *out, FILE *err) {
    // AMQP has no method that lists queues, hence HTTP here, and no AMQP connection is opened on
    // this path.
    std::vector<gateway::ManagedQueue> queues;
    std::string error;
    if (!gateway::ListManagedQueues(settings, gateway::ManagementUrl(settings), queues, error)) {
        std::fprintf(err, "wendmark-queues: list: %s\n", error.c_str());
        return kStoreError;
    }
    std::fprintf(out, "%-40s %12s %10s %s\n", "QUEUE", "READY", "CONSUMERS", "TYPE");
    for (const gateway::ManagedQueue &queue : queues)
        std::fprintf(out, "%-40s %12llu %10llu %s\n", queue.name.c_str(), (unsigned long long)queue.ready,
                     (unsigned long long)queue.consumers, queue.type.c_str());
    return kDone;
}

}  // namespace

bool NamesAmqpStore(int argc, char **argv) {
    // Accepts both spellings: "--store" as a whole argument, or the 8 characters "--store=" in
    // front of a value. "--stores" matches neither. The value itself is not looked at.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--store") == 0 || std::strncmp(argv[i], "--store=", 8) == 0) return true;
    return false;
}

// Checks everything that needs no broker first, so a bad command line returns 2 before any
// connection is tried. After that it looks up the credentials, then either lists the vhost over
// HTTP or opens one connection and runs the command on each name in turn.
int AmqpQueueAdminMain(int argc, char **argv, FILE *out, FILE *err) {
    const char *urlGiven = "", *queueTypeGiven = "quorum";
    // The reader stores option values through these pointers, so the two variables keep their
    // defaults unless the option is given, and may be copied only after the switch.
    const QueueAdminOption optionTable[] = {
        {"--store", "--store needs a value", true, &urlGiven},
        {"--queue-type", "--queue-type needs a value", true, &queueTypeGiven},
    };
    QueueAdminArgs args;
    switch (ReadQueueAdminArgs(argc, argv, {optionTable, std::size(optionTable), false, false}, args)) {
        case QueueAdminRead::HELP: std::fputs(kUsageText, out); return kDone;
        case QueueAdminRead::USAGE: return Usage(err, args.problem);
        case QueueAdminRead::VERSION:  // not taken: --version is an unknown option here
        case QueueAdminRead::COMMAND: break;
    }
    const std::string url = urlGiven, queueType = queueTypeGiven;
    const std::string &command = args.command;
    const std::vector<const char *> &names = args.names;
    if (command != "create" && command != "delete" && command != "list" && command != "purge" && command != "show")
        return Usage(err, "unknown command " + command + " for a broker");
    // Checked for every command, though only create uses it: a delete with an unknown queue type
    // also ends with 2.
    if (queueType != "quorum" && queueType != "classic") return Usage(err, "--queue-type wants quorum or classic");
    if (names.empty() && command != "list") return Usage(err, command + " needs at least one queue name");
    AmqpSettings settings;
    std::string error;
    if (!gateway::ParseAmqpUrl(url, settings, error)) return Usage(err, error);
    if (!gateway::ReadAmqpCredentials(settings, error)) {
        std::fprintf(err, "wendmark-queues: %s\n", error.c_str());
        return kStoreError;
    }
    if (names.empty()) return ListAll(settings, out, err);
    amqp_connection_state_t conn = gateway::OpenAmqpConnection(settings, error);
    // The order matters: no channel is opened on a null connection. `error` is filled by the
    // connection attempt only, so a channel that fails to open gets its own text below.
    if (conn == nullptr || amqp_channel_open(conn, kChannel) == nullptr) {
        std::fprintf(err, "wendmark-queues: %s: %s\n", gateway::DescribeAmqp(settings).c_str(),
                     conn == nullptr ? error.c_str() : "no channel");
        if (conn != nullptr) amqp_destroy_connection(conn);
        return kStoreError;
    }
    Admin admin{conn, out, err, queueType};
    if (command == "list") std::fprintf(out, "%-40s %12s %10s\n", "QUEUE", "READY", "CONSUMERS");
    int exitCode = kDone;
    // The worst result wins: results 0, 1, 0 give exit status 1, and the name after a failed one
    // is still tried. A 3 stops the loop, as the remaining names would meet the same dead
    // connection.
    for (const char *name : names) {
        int code = admin.Run(command, name);
        if (code > exitCode) exitCode = code;
        if (code == kStoreError) break;
    }
    amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn);
    return exitCode;
}
