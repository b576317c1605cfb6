/*
 * Hands both sockets to one ppoll call and turns the returned events into a bit mask.
 */
#include "engine/platform/socket_wait.h"

#include <poll.h>

#include <cmath>
#include <ctime>

u32 platform_sockets_wait_readable(int first, int second, f64 seconds) {
    // The negated test also turns away NaN, which must not reach the casts below.
    if (!(seconds > 0.0) || (first < 0 && second < 0)) return 0;
    // poll passes over a negative descriptor, so either may be absent.
    pollfd sockets[2] = {};
    sockets[0].fd = first;
    sockets[1].fd = second;
    sockets[0].events = sockets[1].events = POLLIN;
    // For 2.25 seconds, whole is 2 and tv_nsec becomes 250000000.
    const f64 whole = std::floor(seconds);
    timespec wait = {};
    wait.tv_sec = static_cast<time_t>(whole);
    wait.tv_nsec = static_cast<long>((seconds - whole) * 1e9);
    if (ppoll(sockets, 2, &wait, nullptr) <= 0) return 0;
    constexpr short READY = POLLIN | POLLHUP | POLLERR;
    u32 ready = 0;
    if (first >= 0 && (sockets[0].revents & READY) != 0) ready |= SOCKET_WAIT_FIRST;
    if (second >= 0 && (sockets[1].revents & READY) != 0) ready |= SOCKET_WAIT_SECOND;
    return ready;
}
