// A listening socket on a free loopback port, for tests that play a device
// server (or one that never answers: nobody accepts, the backlog takes the
// connection).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "runtime/posix/unique_fd.h"

namespace bmc::test {

// The port, or 0 when none could be had.
inline uint16_t ListenOnLoopback(posix::UniqueFd& listener) {
  listener.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listener.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listener.Get(), 4) == 0 &&
      ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&a), &len) == 0)
    return ntohs(a.sin_port);
  return 0;
}

}  // namespace bmc::test
