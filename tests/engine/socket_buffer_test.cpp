/*
 * Checks the call that enlarges a socket's send queue, on connected Unix stream pairs that close
 * themselves. A request of 0 serves as a query: its answer becomes the base for the later requests
 * and for what is expected of them. The effect is measured by filling the queue of an enlarged
 * socket and of an untouched one without blocking.
 */
#include "engine/platform/socket_buffer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct Socket_Pair {
    int fds[2] = {-1, -1};
    Socket_Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
    ~Socket_Pair() {
        for (int fd : fds) {
            if (fd >= 0) close(fd);
        }
    }
};

// How many bytes a non-blocking writer gets into the queue before the kernel refuses more.
s64 bytes_queued_until_full(int fd) {
    static char chunk[4096] = {};
    s64 total = 0;
    for (;;) {
        ssize_t written = send(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        // Nobody reads the other end, so the loop ends when a send reports -1; a partial send
        // still counts the bytes that went in.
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
    EXPECT_EQ(platform_socket_grow_send_buffer(pipe_fds[1], 1 << 20), -1);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    EXPECT_EQ(platform_socket_grow_send_buffer(-1, 1 << 20), -1);
}

}  // namespace
