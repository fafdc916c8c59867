// wendmark-queues: creates, deletes, lists, purges and shows the local queue manager's queues.
#include <cstdio>

#include "qmgr/queue_admin.h"

int main(int argc, char **argv) { return QueueAdminMain(argc, argv, stdout, stderr); }
