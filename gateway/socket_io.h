// A connection's socket calls that need nothing of the session: a whole write, and what the
// client's side did with it.
#pragma once

#include <sys/uio.h>

#include <cstddef>

namespace gateway {

/// Writes every byte of pieces[0..count) (modified as they go), in one sendmsg when the socket
/// takes it all, never raising SIGPIPE. False when the connection fails first.
bool SendAll(int fd, iovec *pieces, size_t count);

/// True when the client has closed its side or reset: it will read no reply.
bool PeerHungUp(int fd);

/// After an orderly end: true when the client's side acknowledged every byte sent within
/// waitMs, looking every sliceMs; false on a reset or an error of the socket.
bool EverySentByteAcknowledged(int fd, int waitMs, int sliceMs);

}  // namespace gateway
