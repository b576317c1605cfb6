#include "engine/platform/socket_wait.h"

#include <poll.h>

#include <cmath>
#include <ctime>

bool platform_socket_wait_readable(int fd, f64 seconds) {
    if (!(seconds > 0.0) || fd < 0) return false;
    pollfd socket = {};
    socket.fd = fd;
    socket.events = POLLIN;
    const f64 whole = std::floor(seconds);
    timespec wait = {};
    wait.tv_sec = static_cast<time_t>(whole);
    wait.tv_nsec = static_cast<long>((seconds - whole) * 1e9);
    return ppoll(&socket, 1, &wait, nullptr) > 0 && (socket.revents & POLLIN) != 0;
}
