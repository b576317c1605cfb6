#include "engine/platform/socket_buffer.h"

#include <sys/socket.h>

#include <algorithm>
#include <limits>

namespace {

s64 send_buffer_size(int fd) {
    int size = 0;
    socklen_t length = sizeof size;
    if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &length) != 0) return -1;
    return size;
}

}  // namespace

s64 platform_socket_grow_send_buffer(int fd, s64 bytes) {
    s64 current = send_buffer_size(fd);
    if (current < 0 || current >= bytes) return current;
    int wanted = static_cast<int>(std::min<s64>(bytes, std::numeric_limits<int>::max()));
    // A refusal leaves the old size, which is still in force and is what the caller is told.
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &wanted, sizeof wanted);
    return send_buffer_size(fd);
}
