/*
 * Opens, reads and writes non-blocking UDP sockets through direct system calls. Failures are
 * translated by plat_socket_error; the two transfer routines negate the result so it cannot be
 * mistaken for a byte count. The caller owns the descriptor once opening succeeds.
 */
#include "platform/udp_socket.h"

#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>

#include "platform/socket_io.h"

int32_t plat_udp_open(const sockaddr_storage* address, socklen_t length, bool reuse, int* fd, uint16_t* bound_port) {
  *fd = -1;
  const int s = ::socket(address->ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
  if (s < 0) return plat_socket_error(errno);
  const int on = 1;
  if (reuse) ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(s, reinterpret_cast<const sockaddr*>(address), length) != 0) {
    // Taken before close, which may overwrite errno.
    const int32_t error = plat_socket_error(errno);
    ::close(s);
    return error;
  }
  // Read back because with port 0 the kernel picks the port during bind.
  sockaddr_storage bound{};
  socklen_t bound_length = sizeof bound;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&bound), &bound_length);
  *bound_port = plat_address_port(&bound);
  *fd = s;
  return 0;
}

int32_t plat_recv_from(int fd, void* buffer, uint32_t length, sockaddr_storage* peer) {
  for (;;) {
    // Reset on each try, as recvfrom uses it for both input and output.
    socklen_t peer_length = sizeof *peer;
    const ssize_t n = ::recvfrom(fd, buffer, length, 0, reinterpret_cast<sockaddr*>(peer), &peer_length);
    // 0 is an empty datagram here, not end of stream.
    if (n >= 0) return static_cast<int32_t>(n);
    if (errno != EINTR) return -plat_socket_error(errno);
  }
}

int32_t plat_send_to(int fd, const void* buffer, uint32_t length, const sockaddr_storage* to) {
  for (;;) {
    const ssize_t n = ::sendto(fd, buffer, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(to),
                               plat_address_length(to));
    if (n >= 0) return static_cast<int32_t>(n);
    if (errno != EINTR) return -plat_socket_error(errno);
  }
}
