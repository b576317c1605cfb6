/*
 * Supplies the libpq calls an older library lacks, each compiled only while its macro is 0 or
 * undefined. The wait turns an absolute deadline in microseconds into poll's relative
 * milliseconds.
 */
#include "targets/server/database/connection/libpq_compat.h"

#include <poll.h>
#include <sys/time.h>

#include <cerrno>

#if !FOBBLES_HAVE_PQGETCURRENTTIMEUSEC
extern "C" pg_usec_time_t PQgetCurrentTimeUSec(void) {
    // The seconds are widened before the multiplication, which would overflow a 32-bit type.
    timeval now;
    gettimeofday(&now, nullptr);
    return static_cast<pg_usec_time_t>(now.tv_sec) * 1000000 + now.tv_usec;
}
#endif

#if !FOBBLES_HAVE_PQSOCKETPOLL
extern "C" int PQsocketPoll(int sock, int for_read, int for_write, pg_usec_time_t end_time) {
    if (!for_read && !for_write) return 0;
    if (sock < 0) {
        errno = EBADF;
        return -1;
    }
    pollfd descriptor{};
    descriptor.fd = sock;
    if (for_read) descriptor.events |= POLLIN;
    if (for_write) descriptor.events |= POLLOUT;

    // Only -1 waits without limit; any other time already passed, 0 and negatives included, does not wait.
    int timeout_ms = -1;
    if (end_time != -1 && end_time <= 0) {
        timeout_ms = 0;
    } else if (end_time > 0) {
        // With 1500 microseconds left, the rounding gives 2 ms where plain division would give 1.
        // The cap keeps the value within an int.
        pg_usec_time_t remaining = end_time - PQgetCurrentTimeUSec();
        if (remaining <= 0) timeout_ms = 0;
        else if (remaining >= pg_usec_time_t(0x7fffffff) * 1000) timeout_ms = 0x7fffffff;
        // Round up so that a wait never ends before the deadline.
        else timeout_ms = static_cast<int>((remaining + 999) / 1000);
    }
    // An error or hang-up also counts as ready; a signal ends the wait with -1 and EINTR.
    return poll(&descriptor, 1, timeout_ms);
}
#endif

#if !FOBBLES_HAVE_PQSENDPIPELINESYNC
extern "C" int PQsendPipelineSync(PGconn* conn) { return PQpipelineSync(conn); }
#endif
