// HOST:PORT as wendmark-gateway's --listen and the hosts of its --store URLs read it: the forms
// each takes, and where the two differ (a listener may leave its host out or take port 0; a
// broker never).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/amqp/amqp_backend.h"
#include "gateway/gateway.h"

namespace {

// Shared by the --listen table and the broker table. In refused rows host and port are mere
// fillers that no check reads.
struct Case {
    const char *text;
    bool accepted;
    const char *host;  // when accepted
    int port;
};

TEST(EndpointTest, ListenTakesEveryFormAndKeepsTheDefaultsOfWhatItLeavesOut) {
    // The defaults come from the gateway's own code, so the table follows when they change. The
    // cases keep defaultHost.c_str(), so this string has to outlive them and stay unmodified.
    const std::string defaultHost = gateway::GatewayOptions().host;
    const int defaultPort = gateway::kDefaultPort;
    // Without brackets "::1" could be a host or a host with a port, so it is refused. Leading
    // zeros do not make a number octal: "007000" is 7000. The twenty nines exceed 64 bits, which
    // catches a parser whose number wraps round into the valid range.
    const Case cases[] = {
        {"10.0.0.1:7000", true, "10.0.0.1", 7000},
        {"[::1]:7000", true, "::1", 7000},
        {":7000", true, defaultHost.c_str(), 7000},
        {"[]:7000", true, defaultHost.c_str(), 7000},
        {"localhost", true, "localhost", defaultPort},
        {"[::1]", true, "::1", defaultPort},
        {"", true, defaultHost.c_str(), defaultPort},
        {"localhost:0", true, "localhost", 0},
        {"localhost:65535", true, "localhost", 65535},
        {"localhost:007000", true, "localhost", 7000},
        {"localhost:", false, "", 0},
        {"[::1]:", false, "", 0},
        {"::1", false, "", 0},
        {"fe80::1:7000", false, "", 0},
        {"[::1", false, "", 0},
        {"[::1]7000", false, "", 0},
        {"localhost:65536", false, "", 0},
        {"localhost:99999999999999999999", false, "", 0},
        {"localhost:7a", false, "", 0},
        {"localhost:-1", false, "", 0},
        {"localhost:+80", false, "", 0},
    };
    for (const Case &c : cases) {
        std::vector<std::string> words = {"wendmark-gateway", "--accounts", "accounts", "--listen", c.text};
        std::vector<char *> argv;
        // argv points into the strings of words, so words must not change or go away before the
        // parse is done.
        for (std::string &word : words) argv.push_back(&word[0]);
        // Fresh options for each case: a host or port left out must show the default, not what the
        // case before it set.
        gateway::GatewayOptions options;
        std::string message;
        gateway::ParseResult result = gateway::ParseCommandLine(int(argv.size()), argv.data(), options, message);
        if (!c.accepted) {
            EXPECT_EQ(result, gateway::ParseResult::FAILED) << c.text;
            // The message quotes the text as it was given, so "localhost:" ends in 'localhost:'
            // and the empty colon stays visible.
            EXPECT_EQ(message, std::string("--listen wants HOST:PORT, not '") + c.text + "'");
            continue;
        }
        ASSERT_EQ(result, gateway::ParseResult::RUN) << c.text << ": " << message;
        EXPECT_EQ(options.host, c.host) << c.text;
        EXPECT_EQ(options.port, c.port) << c.text;
    }
}

// "[::1]:" is refused as "broker:" is: a colon wants a port, bracketed host or not.
TEST(EndpointTest, BrokerHostsNeedAHostAndAPortFromOne) {
    // Unlike the table above, ":5673", "[]:5673" and "" are refused for want of a host, and
    // "broker:0" because nobody can connect to port 0. A missing port becomes 5672. "0005673" has
    // seven digits yet is in range, so the value counts and not the length.
    const Case cases[] = {
        {"broker:5673", true, "broker", 5673},
        {"[::1]:5673", true, "::1", 5673},
        {"broker", true, "broker", 5672},
        {"[::1]", true, "::1", 5672},
        {"broker:65535", true, "broker", 65535},
        {"broker:05673", true, "broker", 5673},
        {"broker:0005673", true, "broker", 5673},
        {":5673", false, "", 0},
        {"[]:5673", false, "", 0},
        {"", false, "", 0},
        {"broker:0", false, "", 0},
        {"broker:", false, "", 0},
        {"[::1]:", false, "", 0},
        {"::1", false, "", 0},
        {"[::1", false, "", 0},
        {"[::1]5673", false, "", 0},
        {"broker:65536", false, "", 0},
        {"broker:5a", false, "", 0},
    };
    for (const Case &c : cases) {
        // A second host makes each text one entry of a list. The empty text thus becomes
        // ",second", a list with an empty first entry, and not an empty authority.
        const std::string authority = std::string(c.text) + ",second";
        gateway::AmqpSettings settings;
        std::string error;
        bool parsed = gateway::ParseAmqpUrl("amqp://" + authority + "/", settings, error);
        if (!c.accepted) {
            EXPECT_FALSE(parsed) << c.text;
            // The error names the whole list and not the entry at fault: "broker:0" is reported as
            // 'broker:0,second'.
            EXPECT_EQ(error, "--store: '" + authority + "' is not a list of HOST[:PORT]");
            continue;
        }
        ASSERT_TRUE(parsed) << c.text << ": " << error;
        ASSERT_EQ(settings.endpoints.size(), 2u) << c.text;
        EXPECT_EQ(settings.endpoints[0].host, c.host) << c.text;
        EXPECT_EQ(settings.endpoints[0].port, c.port) << c.text;
        EXPECT_EQ(settings.endpoints[1].host, "second") << c.text;
        // The port belongs to its own entry: "broker:5673,second" gives 5673 and then 5672, so the
        // first host's port must not carry over to the second.
        EXPECT_EQ(settings.endpoints[1].port, 5672) << c.text;
    }
}

TEST(EndpointTest, TlsBrokersDefaultToTheirOwnPort) {
    gateway::AmqpSettings settings;
    std::string error;
    // The scheme sets only the default: "broker" gets 5671 from amqps, while the 5673 written
    // after "[::1]" stands. Having both in one list shows that the choice is made entry by entry.
    ASSERT_TRUE(gateway::ParseAmqpUrl("amqps://broker,[::1]:5673/", settings, error)) << error;
    ASSERT_EQ(settings.endpoints.size(), 2u);
    EXPECT_EQ(settings.endpoints[0].port, 5671);
    EXPECT_EQ(settings.endpoints[1].port, 5673);
}

}  // namespace
