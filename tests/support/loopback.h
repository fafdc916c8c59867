// Test support on loopback TCP: a port that refuses connections.
#pragma once

namespace testsupport {

/// A port on 127.0.0.1 where every connection is refused, for as long as this lives: a
/// socket bound to it that never listens, so no other process can take the port meanwhile.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort &) = delete;
    RefusingPort &operator=(const RefusingPort &) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace testsupport
