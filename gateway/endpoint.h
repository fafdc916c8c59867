// HOST:PORT as the gateway's command line and its broker URLs write an address, and the
// decimal numbers they carry.
#pragma once

#include <string>

namespace gateway {

/// A host and a port read from text; what the text leaves out keeps the value it had.
struct Endpoint {
    std::string host;
    int port = 0;
};

/// Reads "HOST:PORT", "[V6HOST]:PORT", ":PORT" or "HOST" (also "[V6HOST]" and "[]:PORT") into
/// endpoint: a host that is absent or empty leaves endpoint.host as it was, and so does an
/// absent port endpoint.port. An IPv6 address needs its brackets; a colon then wants a port,
/// decimal digits for a number from lowestPort (0 or 1) to 65535.
/// Returns false, with endpoint as it was, for anything else (the empty text reads as nothing
/// given).
bool ParseEndpoint(const std::string &text, int lowestPort, Endpoint &endpoint);

/// Reads text of decimal digits only (no sign, no space) into value, up to max.
bool ParseUnsigned(const std::string &text, unsigned long long max, unsigned long long &value);

}  // namespace gateway
