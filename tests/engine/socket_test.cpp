/*
 * Checks enlarging the send and receive queues of sockets and waiting on up to two descriptors at
 * once. The queue tests first ask for 0 bytes to learn the current size, then compare how much an
 * enlarged and an untouched socket hold while nothing reads them. The wait tests take the answer
 * as a set of bits, one for each descriptor, with 0 for a wait that found nothing. Two of them let
 * a second thread act during a long wait and join it before the sockets go out of scope.
 */
#include "engine/platform/socket_buffer.h"
#include "engine/platform/socket_wait.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

struct Socket_Pair {
    int fds[2] = {-1, -1};
    explicit Socket_Pair(int type = SOCK_STREAM) { EXPECT_EQ(socketpair(AF_UNIX, type, 0, fds), 0); }
    ~Socket_Pair() {
        for (int fd : fds) {
            // Tests that close an end themselves set it to -1, since the system may hand the same
            // number out again and a second close would hit the new owner.
            if (fd >= 0) close(fd);
        }
    }
    void send_one() const { ASSERT_EQ(send(fds[1], "x", 1, 0), 1); }
};

// How many bytes a non-blocking writer gets into the queue before the kernel refuses more.
s64 bytes_queued_until_full(int fd) {
    static char chunk[4096] = {};
    s64 total = 0;
    for (;;) {
        ssize_t written = send(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (written <= 0) return total;
        total += written;
    }
}

TEST(SocketSendBuffer, GrowingItLetsMoreWaitInTheQueue) {
    Socket_Pair plain;
    Socket_Pair grown;
    s64 before = platform_socket_grow_send_buffer(grown.fds[0], 0);
    ASSERT_GT(before, 0);
    s64 after = platform_socket_grow_send_buffer(grown.fds[0], 4 * before);
    // The comparison means nothing unless the size really grew, so the test is skipped where it
    // did not.
    if (after <= before) GTEST_SKIP() << "the kernel's limit allows no larger send queue here";
    EXPECT_GT(bytes_queued_until_full(grown.fds[0]), bytes_queued_until_full(plain.fds[0]));
}

TEST(SocketSendBuffer, NeverShrinksAndRefusesWhatIsNoSocket) {
    Socket_Pair pair;
    s64 current = platform_socket_grow_send_buffer(pair.fds[0], 0);
    ASSERT_GT(current, 0);
    EXPECT_EQ(platform_socket_grow_send_buffer(pair.fds[0], current / 4), current);

    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    // The write end of a pipe is an open descriptor, but socket options do not apply to it, so it
    // must fail just as -1 does below.
    EXPECT_EQ(platform_socket_grow_send_buffer(pipe_fds[1], 1 << 20), -1);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    EXPECT_EQ(platform_socket_grow_send_buffer(-1, 1 << 20), -1);
}

// A UDP socket on loopback that nothing reads, and a sender to it.
struct Udp_Pair {
    int receiver = socket(AF_INET, SOCK_DGRAM, 0);
    int sender = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address = {};
    Udp_Pair() {
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is still 0 here, which lets the system choose a free one; getsockname then
        // writes the chosen port into address, where the sender finds it.
        EXPECT_EQ(0, bind(receiver, reinterpret_cast<const sockaddr*>(&address), sizeof address));
        socklen_t length = sizeof address;
        EXPECT_EQ(0, getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length));
    }
    ~Udp_Pair() {
        close(receiver);
        close(sender);
    }
    // How many small datagrams wait in the receiver's queue once the kernel starts dropping them.
    s64 datagrams_kept() {
        const char byte = 'x';
        for (int i = 0; i < 20000; ++i)
            sendto(sender, &byte, 1, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        // Counting starts only after all the sends, so it shows what the queue held at once and
        // not what passed through it.
        s64 kept = 0;
        char buffer[16];
        while (recv(receiver, buffer, sizeof buffer, MSG_DONTWAIT) > 0) ++kept;
        return kept;
    }
};

// The client host's acknowledgements wait in its receive queue while a frame runs long.
TEST(SocketReceiveBuffer, GrowingItKeepsMoreDatagramsAndNeverShrinksIt) {
    Udp_Pair plain;
    Udp_Pair grown;
    const s64 before = platform_socket_grow_receive_buffer(grown.receiver, 0);
    ASSERT_GT(before, 0);
    EXPECT_EQ(before, platform_socket_grow_receive_buffer(grown.receiver, before / 4)) << "never shrinks";
    const s64 after = platform_socket_grow_receive_buffer(grown.receiver, 4 * before);
    if (after <= before) GTEST_SKIP() << "the kernel's limit allows no larger receive queue here";
    EXPECT_GT(grown.datagrams_kept(), plain.datagrams_kept());
    EXPECT_EQ(-1, platform_socket_grow_receive_buffer(-1, 1 << 20));
}

TEST(SocketWait, TellsWhetherADatagramWaitsWithinTheTime) {
    struct Case {
        const char* name;
        bool sent;
        // 0.0003 is 0.3 ms, less than one whole millisecond. Such a time must not be treated like
        // 0, because a datagram already there has to be reported.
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
        // Each case gets a new pair, because a datagram left unread by one case would make the
        // next one readable.
        Socket_Pair pair(SOCK_DGRAM);
        if (c.sent) pair.send_one();
        // With -1 as the second descriptor only the first can be reported. A time of 0 or less
        // gives 0 even with a datagram waiting, so 0 does not mean that the queue is empty.
        EXPECT_EQ(c.readable ? SOCKET_WAIT_FIRST : 0u, platform_sockets_wait_readable(pair.fds[0], -1, c.seconds));
    }
}

TEST(SocketWait, ADatagramArrivingDuringTheWaitEndsIt) {
    Socket_Pair pair(SOCK_DGRAM);
    std::thread sender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        pair.send_one();
    });
    // Far longer than the sender takes even on a loaded machine: only the datagram ends the wait with true.
    EXPECT_EQ(SOCKET_WAIT_FIRST, platform_sockets_wait_readable(pair.fds[0], -1, 30.0));
    // The thread uses pair by reference, so it has to finish before the destructor closes the
    // descriptors.
    sender.join();
}

TEST(SocketWait, WhatIsNoOpenDescriptorIsNeverReadable) {
    EXPECT_EQ(0u, platform_sockets_wait_readable(-1, -1, 0.001));
    Socket_Pair pair(SOCK_DGRAM);
    const int closed = pair.fds[0];
    close(closed);
    pair.fds[0] = -1;
    EXPECT_EQ(0u, platform_sockets_wait_readable(closed, -1, 0.001));
}

// The receive wait watches the client host and the database together: whichever has something ends it,
// and it says which, so the database's answer is not mistaken for a datagram or the other way round.
TEST(SocketWait, OfTwoSocketsItSaysWhichIsReady) {
    struct Case {
        const char* name;
        bool first_sent;
        bool second_sent;
        bool second_absent;
        u32 ready;
    };
    const Case cases[] = {
        {"neither within a fraction of a millisecond", false, false, false, 0},
        {"the first", true, false, false, SOCKET_WAIT_FIRST},
        {"the second", false, true, false, SOCKET_WAIT_SECOND},
        {"both", true, true, false, SOCKET_WAIT_FIRST | SOCKET_WAIT_SECOND},
        {"the first, the second absent", true, false, true, SOCKET_WAIT_FIRST},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Socket_Pair first(SOCK_DGRAM);
        // The second pair is a stream and the first carries datagrams, so one wait has to handle
        // both kinds.
        Socket_Pair second;
        if (c.first_sent) first.send_one();
        if (c.second_sent) second.send_one();
        EXPECT_EQ(c.ready, platform_sockets_wait_readable(first.fds[0], c.second_absent ? -1 : second.fds[0], 0.0003));
    }
}

TEST(SocketWait, ThePeerOfTheSecondHangingUpEndsTheWaitSoItsReaderFindsOut) {
    Socket_Pair first(SOCK_DGRAM);
    Socket_Pair second;
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        close(second.fds[1]);
        // The main thread touches only fds[0] until the join, which also orders this write before
        // the destructor reads fds[1].
        second.fds[1] = -1;
    });
    // No byte is ever sent: a stream whose peer has closed counts as readable because a read
    // returns end of file at once.
    EXPECT_EQ(SOCKET_WAIT_SECOND, platform_sockets_wait_readable(first.fds[0], second.fds[0], 30.0));
    closer.join();
}

}  // namespace
