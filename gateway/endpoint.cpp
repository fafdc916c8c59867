// The one reader of HOST:PORT, for the gateway's --listen and the hosts of its broker URLs.
#include "gateway/endpoint.h"

#include <cerrno>
#include <cstdlib>

namespace gateway {

namespace {

bool ParsePort(const std::string &text, int lowestPort, int &port) {
    unsigned long long value = 0;
    if (!ParseUnsigned(text, 65535, value) || value < (unsigned long long)lowestPort) return false;
    port = int(value);
    return true;
}

// Splits text at the colon before its port; hasPort tells a colon from no port at all.
bool SplitHostPort(const std::string &text, std::string &host, std::string &port, bool &hasPort) {
    host = text;
    hasPort = false;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos) return false;
        host = text.substr(1, close - 1);
        if (close + 1 == text.size()) return true;
        if (text[close + 1] != ':') return false;
        port = text.substr(close + 2);
        hasPort = true;
        return true;
    }
    size_t colon = text.find(':');
    if (colon == std::string::npos) return true;
    if (text.find(':', colon + 1) != std::string::npos) return false;  // an IPv6 address needs its brackets
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    hasPort = true;
    return true;
}

}  // namespace

// Up to 20 digits, so that leading zeros read as they do in a URL and strtoull never wraps.
bool ParseUnsigned(const std::string &text, unsigned long long max, unsigned long long &value) {
    if (text.empty() || text.size() > 20) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    errno = 0;
    value = std::strtoull(text.c_str(), nullptr, 10);
    return errno == 0 && value <= max;
}

bool ParseEndpoint(const std::string &text, int lowestPort, Endpoint &endpoint) {
    std::string host, portText;
    bool hasPort = false;
    if (!SplitHostPort(text, host, portText, hasPort)) return false;
    int port = endpoint.port;
    if (hasPort && !ParsePort(portText, lowestPort, port)) return false;
    if (!host.empty()) endpoint.host = host;
    endpoint.port = port;
    return true;
}

}  // namespace gateway
