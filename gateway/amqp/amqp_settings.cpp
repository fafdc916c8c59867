// The AMQP store's settings: the broker's URL and the credentials from the environment.
#include <cctype>
#include <cstdlib>
#include <fstream>

#include "gateway/amqp/amqp_backend.h"
#include "gateway/endpoint.h"
#include "qmgr/qmgr.h"

namespace gateway {

namespace {

// Returns -1 for a character that is no hex digit, so a caller can tell it from the digit 0 by the
// sign.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding as AMQP URIs have it for the vhost ("%2F" is "/").
bool PercentDecode(const std::string &text, std::string &out) {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must lie inside the text: "%2F" passes with i = 0 and size 3, while "%2" is
        // refused.
        if (i + 2 >= text.size()) return false;
        int high = HexDigit(text[i + 1]), low = HexDigit(text[i + 2]);
        if (high < 0 || low < 0) return false;
        // For "%2F", 2 * 16 + 15 = 47, which is '/'.
        out += char(high * 16 + low);
        i += 2;
    }
    return true;
}

// A broker's host is never left out; its port is the scheme's unless given, and never 0.
bool ParseBrokerEndpoint(const std::string &text, int defaultPort, AmqpEndpoint &endpoint) {
    Endpoint parsed{"", defaultPort};
    if (!ParseEndpoint(text, 1, parsed) || parsed.host.empty()) return false;
    endpoint.host = parsed.host;
    endpoint.port = parsed.port;
    return true;
}

// An unset variable and one set to nothing both come back as an empty string, so callers test only
// for empty().
std::string Getenv(const char *name) {
    const char *value = std::getenv(name);
    return value != nullptr ? value : "";
}

}  // namespace

bool ParseAmqpUrl(const std::string &url, AmqpSettings &settings, std::string &error) {
    std::string rest;
    if (url.compare(0, 7, "amqp://") == 0) {
        settings.tls = false;
        rest = url.substr(7);
    } else if (url.compare(0, 8, "amqps://") == 0) {
        settings.tls = true;
        rest = url.substr(8);
    } else {
        error = "--store wants amqp://HOST[:PORT][,HOST[:PORT]...]/VHOST or amqps://..., not '" + url + "'";
        return false;
    }
    size_t slash = rest.find('/');
    // Without a slash `slash` is npos, and the authority is all of the rest. Only the first slash
    // splits, so later ones stay in the vhost.
    std::string authority = rest.substr(0, slash);
    std::string path = slash == std::string::npos ? "" : rest.substr(slash + 1);
    if (authority.find('@') != std::string::npos) {
        error = "--store: the URL must not carry a user or password (command lines are visible to others); "
                "set WENDMARK_AMQP_USER and WENDMARK_AMQP_PASSWORD (or WENDMARK_AMQP_PASSWORD_FILE)";
        return false;
    }
    // Tested before decoding, so a vhost can still hold these characters when escaped, as "%3F".
    if (path.find_first_of("?#") != std::string::npos) {
        error = "--store: the URL takes no query or fragment";
        return false;
    }
    const int defaultPort = settings.tls ? 5671 : 5672;
    settings.endpoints.clear();
    size_t start = 0;
    for (;;) {
        size_t comma = authority.find(',', start);
        AmqpEndpoint endpoint;
        // After the last comma the count is npos - start, which substr cuts to the end of the
        // text. An empty item, as in "a,,b" or "a,", fails for want of a host.
        if (!ParseBrokerEndpoint(authority.substr(start, comma - start), defaultPort, endpoint)) {
            error = "--store: '" + authority + "' is not a list of HOST[:PORT]";
            return false;
        }
        settings.endpoints.push_back(endpoint);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    std::string vhost;
    if (!PercentDecode(path, vhost)) {
        error = "--store: the vhost '" + path + "' has a bad %-escape";
        return false;
    }
    // A missing path and a bare trailing slash both select the vhost "/".
    settings.vhost = vhost.empty() ? "/" : vhost;
    return true;
}

// Fills the logon fields, the CA file and the heartbeat from the environment, and fails unless
// both user and password end up non-empty.
bool ReadAmqpCredentials(AmqpSettings &settings, std::string &error) {
    settings.user = Getenv("WENDMARK_AMQP_USER");
    settings.password = Getenv("WENDMARK_AMQP_PASSWORD");
    settings.caFile = Getenv("WENDMARK_AMQP_CA_FILE");
    const std::string file = Getenv("WENDMARK_AMQP_PASSWORD_FILE");
    // A password given directly wins, and the file is then not even opened.
    if (settings.password.empty() && !file.empty()) {
        std::ifstream in(file);
        // Only the first line counts. getline drops its newline but keeps the '\r' of a CRLF file,
        // which would otherwise become part of the password. An empty file fails here; an empty
        // first line fails at the final check.
        if (!in || !std::getline(in, settings.password)) {
            error = "cannot read the password file " + file + " (WENDMARK_AMQP_PASSWORD_FILE)";
            return false;
        }
        if (!settings.password.empty() && settings.password.back() == '\r') settings.password.pop_back();
    }
    const std::string heartbeat = Getenv("WENDMARK_AMQP_HEARTBEAT");
    if (!heartbeat.empty()) {
        // At most four digits keeps atoi within int, and digits alone rule out signs and blanks.
        const bool digits = heartbeat.size() <= 4 && heartbeat.find_first_not_of("0123456789") == std::string::npos;
        if (!digits || std::atoi(heartbeat.c_str()) > kMaxAmqpHeartbeat) {
            error = "WENDMARK_AMQP_HEARTBEAT must be seconds from 0 to " + std::to_string(kMaxAmqpHeartbeat);
            return false;
        }
        // An unset variable leaves the value that `settings` came with; 0 makes the store run
        // without a heartbeat keeper.
        settings.heartbeatSeconds = std::atoi(heartbeat.c_str());
    }
    if (settings.user.empty() || settings.password.empty()) {
        error = "the AMQP store needs WENDMARK_AMQP_USER and WENDMARK_AMQP_PASSWORD (or WENDMARK_AMQP_PASSWORD_FILE)";
        return false;
    }
    return true;
}

// Rebuilds the URL with every port written out and without user or password.
std::string DescribeAmqp(const AmqpSettings &settings) {
    std::string text = settings.tls ? "amqps://" : "amqp://";
    for (size_t i = 0; i < settings.endpoints.size(); ++i) {
        if (i > 0) text += ',';
        const std::string &host = settings.endpoints[i].host;
        // A host with a colon, such as an IPv6 address, needs brackets to keep its own colons
        // apart from the port's.
        text += host.find(':') != std::string::npos ? "[" + host + "]" : host;
        text += ':' + std::to_string(settings.endpoints[i].port);
    }
    std::string vhost;
    for (char c : settings.vhost) vhost += c == '/' ? std::string("%2F") : std::string(1, c);
    return text + "/" + vhost;
}

// Gives both the canonical name and its lower-case form, which names the AMQP queue, so paths
// differing only in case share one queue. On failure neither output is touched.
bool AmqpQueueName(const std::string &path, std::string &canonical, std::string &queue) {
    char out[QM_MAX_NAME + 1];
    if (qm_canonical_name(path.c_str(), out, sizeof out) != QM_OK) return false;
    canonical = out;
    queue = canonical;
    // tolower is undefined for negative values, which a plain char may hold, hence the cast.
    for (char &c : queue) c = char(std::tolower(static_cast<unsigned char>(c)));
    return true;
}

}  // namespace gateway
