#pragma once

// A UDP socket bound to a free port on every local address, holding the port while it lives; `release`
// lets a server under test take it.

#include "definitions/types.h"

#include <string>

class Bound_Udp_Port {
public:
    Bound_Udp_Port();
    ~Bound_Udp_Port();
    Bound_Udp_Port(const Bound_Udp_Port&) = delete;
    Bound_Udp_Port& operator=(const Bound_Udp_Port&) = delete;

    u16 port() const { return port_; }
    std::string port_text() const { return std::to_string(port_); }
    void release();
    // Binds the same port again after `release` once its server has ended, so that no other process takes it
    // before the next server of the test; false when it is taken.
    bool hold_again();

private:
    int fd_ = -1;
    u16 port_ = 0;
};
