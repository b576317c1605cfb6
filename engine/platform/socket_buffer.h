#pragma once

#include "definitions/types.h"

// Lets up to `bytes` wait in the send queue of the connected socket `fd`, when the kernel allows fewer
// now; a queue that is already as large stays as it is. The kernel caps the request at its own limit for
// the process. Gives the size in force afterwards (as the kernel reports it, bookkeeping included), or -1
// when `fd` is not a socket.
s64 platform_socket_grow_send_buffer(int fd, s64 bytes);
// The same for the receive queue: up to `bytes` of datagrams may wait there to be read.
s64 platform_socket_grow_receive_buffer(int fd, s64 bytes);
