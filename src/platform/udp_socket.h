// Datagram sockets: the discovery responders' sockets. Non-blocking; no broadcast option
// is set, so a datagram to a broadcast address is refused by the system.
//
// Thread-safety: plain system calls on the caller's descriptor.
#pragma once

#include <sys/socket.h>

#include <cstdint>

// A UDP socket bound to the address (port 0: an ephemeral port); `reuse`: SO_REUSEADDR.
// 0 with *fd and the bound port, or the socket error.
int32_t plat_udp_open(const sockaddr_storage* address, socklen_t length, bool reuse, int* fd, uint16_t* bound_port);
// One datagram: its length (cut to `length`), or minus the socket error
// (SOCK_ERR_WOULD_BLOCK when none is waiting).
int32_t plat_recv_from(int fd, void* buffer, uint32_t length, sockaddr_storage* peer);
// Bytes sent or minus the socket error.
int32_t plat_send_to(int fd, const void* buffer, uint32_t length, const sockaddr_storage* to);
