// Test support on loopback TCP: a port that refuses connections, and a wait for a server to
// have read everything sent to it.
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

/// Waits until the server listening on 127.0.0.1:port has read every byte its loopback
/// clients have sent it: nothing in flight towards it, nothing waiting unread on its side
/// (the queues the kernel shows in /proc/net/tcp). A request written before this returns
/// true is in the server's hands, so a test can act on the server being busy with it.
/// False when the time is up first.
bool WaitUntilServerHasRead(int port, double seconds);

}  // namespace testsupport
