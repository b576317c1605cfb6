/*
 * Holds a UDP port the kernel chose, and keeps its number after the socket is closed, so that a
 * test can hand the port to a server and later bind the very same one.
 */
#include "tests/support/udp_port.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

Bound_Udp_Port::Bound_Udp_Port() {
    // Not inherited: a server started while this port is held must not keep it from the server it is for.
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    // Port 0 asks the kernel for any free port; getsockname then writes the chosen one into
    // address.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // Records a failure without leaving the constructor; port_ then becomes 0.
        ADD_FAILURE() << "could not bind a UDP port";
    }
    port_ = ntohs(address.sin_port);
}

Bound_Udp_Port::~Bound_Udp_Port() { release(); }

// May be called repeatedly: fd_ of -1 marks nothing held. port_ stays, for hold_again.
void Bound_Udp_Port::release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool Bound_Udp_Port::hold_again() {
    if (fd_ >= 0) return true;
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port_);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // Closes the unbound socket, as an fd_ left set would make the next call report the port
        // as held.
        release();
        return false;
    }
    return true;
}
