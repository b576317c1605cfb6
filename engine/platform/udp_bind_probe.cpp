/*
 * Repeats the bind on a throwaway socket and returns the system's error text, also when the socket
 * itself cannot be created.
 */
#include "engine/platform/udp_bind_probe.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

std::string udp_bind_failure_reason(u16 port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::strerror(errno);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    std::string reason;
    // Taken before close, which may overwrite errno.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) reason = std::strerror(errno);
    ::close(fd);
    return reason;
}
