// wendmark-queues --store URL: the queues of a RabbitMQ broker, managed over AMQP.
#pragma once

#include <cstdio>

/// True when the command line names a broker (--store URL): then AmqpQueueAdminMain serves it.
bool NamesAmqpStore(int argc, char **argv);

/// wendmark-queues --store URL COMMAND [--queue-type quorum|classic] [NAME...]: create
/// (durable, quorum queues by default), delete, purge, show, list NAME... (passive declares:
/// the messages ready and the consumers; a list of every queue needs the broker's management
/// plugin and is refused with a line that says so). Exit status as for the local store: 0
/// done, 1 a queue was unknown, already there or badly named, 2 a bad command line, 3 the
/// broker could not be used.
int AmqpQueueAdminMain(int argc, char **argv, FILE *out, FILE *err);
