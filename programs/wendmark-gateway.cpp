// wendmark-gateway: the remote queue server of WendmarkRemote, on the local queue store.
#include <cstdio>
#include <string>

#include "gateway/gateway.h"
#include "gateway/password_input.h"
#include "version/wendmark_version.h"

namespace {

// The result is the process's exit status, since main returns it unchanged. Only the hash goes to
// stdout and errors go to stderr, so the output can be redirected into a file.
int HashPasswordFromInput() {
    std::string password, error;
    if (!gateway::ReadPassword(0, password, error)) {
        std::fprintf(stderr, "wendmark-gateway: %s\n", error.c_str());
        return 1;
    }
    std::string hash = gateway::HashPassword(password);
    // An empty hash counts as failure; without this check a blank line would be printed with
    // status 0.
    if (hash.empty()) {
        std::fprintf(stderr, "wendmark-gateway: no password hash could be made\n");
        return 1;
    }
    std::printf("%s\n", hash.c_str());
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    gateway::GatewayOptions options;
    std::string message;
    // Only RUN leaves the switch. With no default, a result added without its own case would also
    // go on to start the gateway.
    switch (gateway::ParseCommandLine(argc, argv, options, message)) {
    case gateway::ParseResult::HELP: std::fputs(gateway::HelpText().c_str(), stdout); return 0;
    case gateway::ParseResult::VERSION: std::printf("%s\n", WendmarkVersionLine("wendmark-gateway").c_str()); return 0;
    case gateway::ParseResult::HASH_PASSWORD: return HashPasswordFromInput();
    case gateway::ParseResult::FAILED:
        std::fprintf(stderr, "wendmark-gateway: %s\nTry 'wendmark-gateway --help' for more information.\n",
                     message.c_str());
        // Status 2 marks a bad command line, 1 a failure in the password or accounts steps.
        return 2;
    case gateway::ParseResult::RUN: break;
    }
    gateway::AccountTable accounts;
    // Loaded before RunGateway, so a failed load ends the program before the gateway runs.
    if (!accounts.Load(options.accountsPath, message)) {
        std::fprintf(stderr, "wendmark-gateway: %s\n", message.c_str());
        return 1;
    }
    return gateway::RunGateway(options, accounts);
}
