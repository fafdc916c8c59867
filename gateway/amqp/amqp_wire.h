// rabbitmq-c's forms of the values the broker store's files hand it: time-outs and names.
#pragma once

#include <amqp.h>
#include <sys/time.h>

#include <string>

namespace gateway::amqp {

inline timeval Timeval(int ms) {
    timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return tv;
}

/// The name's bytes, for a call that reads them and keeps nothing.
inline amqp_bytes_t NameBytes(const std::string &name) {
    amqp_bytes_t bytes;
    bytes.len = name.size();
    bytes.bytes = const_cast<char *>(name.data());
    return bytes;
}

}  // namespace gateway::amqp
