#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

// A listening TCP socket on the loopback that never accepts: the kernel completes the connection, and
// nothing ever answers the database's greeting.
struct Silent_Database {
    int fd = -1;
    int port = 0;
    Silent_Database() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 8) != 0) return;
        socklen_t length = sizeof address;
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~Silent_Database() { close(fd); }
    Silent_Database(const Silent_Database&) = delete;
    Silent_Database& operator=(const Silent_Database&) = delete;
    std::string url() const { return "postgresql://fobbles@127.0.0.1:" + std::to_string(port) + "/fobbles"; }
};
