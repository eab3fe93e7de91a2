// Portable forms of two Linux socket conveniences for the test helpers: a socket that is
// close-on-exec from the start (where the system can do it atomically), and a send that
// never raises SIGPIPE (a flag on Linux, a socket option on macOS and the BSDs).
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>

namespace veralume::testing {

inline int cloexec_socket(int domain, int type, int protocol = 0) {
#ifdef SOCK_CLOEXEC
  return ::socket(domain, type | SOCK_CLOEXEC, protocol);
#else
  const int fd = ::socket(domain, type, protocol);
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#endif
}

inline ssize_t send_no_signal(int fd, const void* data, std::size_t size) {
#ifdef MSG_NOSIGNAL
  return ::send(fd, data, size, MSG_NOSIGNAL);
#else
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
  return ::send(fd, data, size, 0);
#endif
}

}  // namespace veralume::testing
