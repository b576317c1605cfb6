#include "engine/platform/socket_buffer.h"

#include <sys/socket.h>

#include <algorithm>
#include <limits>

namespace {

s64 buffer_size(int fd, int option) {
    int size = 0;
    socklen_t length = sizeof size;
    if (getsockopt(fd, SOL_SOCKET, option, &size, &length) != 0) return -1;
    return size;
}

s64 grow_buffer(int fd, int option, s64 bytes) {
    s64 current = buffer_size(fd, option);
    if (current < 0 || current >= bytes) return current;
    int wanted = static_cast<int>(std::min<s64>(bytes, std::numeric_limits<int>::max()));
    // A refusal leaves the old size, which is still in force and is what the caller is told.
    setsockopt(fd, SOL_SOCKET, option, &wanted, sizeof wanted);
    return buffer_size(fd, option);
}

}  // namespace

s64 platform_socket_grow_send_buffer(int fd, s64 bytes) { return grow_buffer(fd, SO_SNDBUF, bytes); }

s64 platform_socket_grow_receive_buffer(int fd, s64 bytes) { return grow_buffer(fd, SO_RCVBUF, bytes); }
