// A scripted gateway for the client's tests (not a product): it listens on a loopback port,
// and every connection it accepts plays the same script: each request frame is checked byte
// for byte against the expected one, then the scripted reply is sent.
//
// It uses the system's sockets directly, so it shares no code with the client under test.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/protocol_fixtures/frames.h"

namespace rctest {

using frames::Bytes;
using frames::Ebcdic;
using frames::Frame;
using frames::Hex;
using frames::Scrambled;

struct Step {
    Bytes request;        // expected frame; empty accepts any frame (recorded for later checks)
    Bytes reply;          // frame sent back; empty sends nothing
    int delayMs = 0;      // pause between the request and the reply
};

struct ConnectionLog {
    std::vector<Bytes> requests;  // every frame received, in order
    bool peerClosed = false;      // the client closed the connection
};

class ScriptedGateway {
public:
    explicit ScriptedGateway(std::vector<Step> script);
    ~ScriptedGateway();
    ScriptedGateway(const ScriptedGateway &) = delete;
    ScriptedGateway &operator=(const ScriptedGateway &) = delete;

    int port() const { return port_; }

    /// Stops accepting, takes a connection still waiting in the backlog, and waits up to
    /// `closeWaitMs` for each connection's client to close before ending it. Idempotent.
    void Stop(int closeWaitMs = 2000);

    /// After Stop: what each accepted connection saw, and every mismatch or extra frame.
    const std::vector<ConnectionLog> &connections() const { return logs_; }
    const std::vector<std::string> &problems() const { return problems_; }

private:
    void AcceptLoop();
    void Serve(int fd, size_t index);
    bool Accept();
    void Problem(const std::string &text);

    std::vector<Step> script_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> draining_{false};
    int closeWaitMs_ = 2000;
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> servers_;
    std::vector<ConnectionLog> logs_;
    std::vector<std::string> problems_;
    bool stopped_ = false;
};

}  // namespace rctest
