// The queues of a RabbitMQ vhost as its management plugin's HTTP API lists them (AMQP 0-9-1
// has no call that lists queues).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gateway/amqp/amqp_backend.h"

namespace gateway {

struct ManagedQueue {
    std::string name;
    uint64_t ready = 0;
    uint64_t consumers = 0;
    std::string type;  // "quorum", "classic", ...
};

/// The API's base URL: WENDMARK_AMQP_MANAGEMENT, else http://HOST:15672 of the first host
/// (https://HOST:15671 for amqps).
std::string ManagementUrl(const AmqpSettings &settings);

/// GET BASE/api/queues/VHOST with the settings' user and password (the user needs the
/// management or monitoring tag). False, with `error` set, when the API cannot be reached or
/// answers with an error or with what is not a list of queues.
bool ListManagedQueues(const AmqpSettings &settings, const std::string &base, std::vector<ManagedQueue> &queues,
                       std::string &error);

}  // namespace gateway
