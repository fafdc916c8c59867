// wendmark-queues: creates, deletes, lists, purges and shows the queues of the local queue
// manager's store, or with --store URL those of a RabbitMQ broker.
#include <cstdio>

#include "gateway/amqp/amqp_admin.h"
#include "qmgr/queue_admin.h"

int main(int argc, char **argv) {
    if (NamesAmqpStore(argc, argv)) return AmqpQueueAdminMain(argc, argv, stdout, stderr);
    return QueueAdminMain(argc, argv, stdout, stderr);
}
