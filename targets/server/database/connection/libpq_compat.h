#pragma once

// libpq 17 added a few functions that the pipeline code relies on. Where the installed libpq is older
// they are provided here with libpq 17's contract; the build detects which ones libpq already has, so the
// rest of the code calls them as if libpq had them all.

#include <libpq-fe.h>

#include <cstdint>

#if !FOBBLES_HAVE_PQGETCURRENTTIMEUSEC
using pg_usec_time_t = std::int64_t;

// The current time in microseconds since the Unix epoch.
extern "C" pg_usec_time_t PQgetCurrentTimeUSec(void);
#endif

#if !FOBBLES_HAVE_PQSOCKETPOLL
// Waits until `sock` is readable (for_read) and/or writable (for_write), or until `end_time` (a
// PQgetCurrentTimeUSec reading) has passed; -1 waits without limit, 0 or any other past time does not wait. Returns more than 0
// when the socket is ready, 0 on time-out, below 0 on failure with errno set.
extern "C" int PQsocketPoll(int sock, int for_read, int for_write, pg_usec_time_t end_time);
#endif

#if !FOBBLES_HAVE_PQSENDPIPELINESYNC
// Queues a pipeline sync point. Older libpq only has PQpipelineSync, which also attempts a flush; on a
// non-blocking connection that flush never waits, so the two behave alike for the pipeline.
extern "C" int PQsendPipelineSync(PGconn* conn);
#endif
