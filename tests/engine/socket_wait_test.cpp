/*
 * Checks the wait on a single datagram socket, which answers true when something can be read
 * before the time runs out. One end of a Unix pair is watched while the other sends, either before
 * the wait or from a thread during it. Descriptors that are not open, whether -1 or an already
 * closed number, must give false.
 */
#include "engine/platform/socket_wait.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

struct Datagram_Pair {
    int fds[2] = {-1, -1};
    Datagram_Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, fds), 0); }
    ~Datagram_Pair() {
        for (int fd : fds) {
            if (fd >= 0) close(fd);
        }
    }
    void send_one() const { ASSERT_EQ(send(fds[1], "x", 1, 0), 1); }
};

TEST(SocketWait, TellsWhetherADatagramWaitsWithinTheTime) {
    struct Case {
        const char* name;
        bool sent;
        f64 seconds;
        bool readable;
    };
    const Case cases[] = {
        {"nothing to read within a fraction of a millisecond", false, 0.0003, false},
        {"a datagram already there", true, 0.0003, true},
        {"no time to wait: the caller reads anyway", true, 0.0, false},
        {"a negative time", true, -1.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Datagram_Pair pair;
        if (c.sent) pair.send_one();
        // A time of 0 or less gives false although the datagram was sent before the call, so false
        // does not prove the queue empty.
        EXPECT_EQ(c.readable, platform_socket_wait_readable(pair.fds[0], c.seconds));
    }
}

TEST(SocketWait, ADatagramArrivingDuringTheWaitEndsIt) {
    Datagram_Pair pair;
    std::thread sender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        pair.send_one();
    });
    // Far longer than the sender takes even on a loaded machine: only the datagram ends the wait with true.
    EXPECT_TRUE(platform_socket_wait_readable(pair.fds[0], 30.0));
    sender.join();
}

TEST(SocketWait, WhatIsNoOpenDescriptorIsNeverReadable) {
    EXPECT_FALSE(platform_socket_wait_readable(-1, 0.001));
    Datagram_Pair pair;
    const int closed = pair.fds[0];
    close(closed);
    // Without this the destructor would close the same number a second time.
    pair.fds[0] = -1;
    EXPECT_FALSE(platform_socket_wait_readable(closed, 0.001));
}

}  // namespace
