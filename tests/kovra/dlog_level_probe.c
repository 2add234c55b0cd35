/* Probe of the logger's threshold, run by the logger's tests with
** different DLOG_LEVEL values:
**   dlog_level_probe          one line at each priority from verbose to fatal
**   dlog_level_probe hidden   debug lines under seccomp's strict mode, with
**                             an argument that would crash if formatted: a
**                             hidden line must cost no formatting and no
**                             system call (any call but read, write and exit
**                             kills the process), nor does asking
**                             dlog_wants about one
**   dlog_level_probe blocked MS
**                             fills its standard error (a pipe nobody
**                             reads), logs a line and flushes with a
**                             timeout of MS; prints the result and the
**                             milliseconds it waited on standard output
*/
#include <errno.h>
#include <fcntl.h>
#include <linux/seccomp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "dlog.h"

static int hidden_lines(void)
{
    /* The threshold is read on the first call: before strict mode. */
    dlog_print(DLOG_DEBUG, "P", "first");
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_STRICT) != 0) return 2;
    const char* unmapped = (const char*)16;
    for (int i = 0; i < 1000; i++) {
        if (dlog_wants(DLOG_DEBUG)) return 4;
        dlog_print(DLOG_DEBUG, "P", "%s %d", unmapped, i);
    }
    /* exit_group is not allowed in strict mode; this is the only thread. */
    syscall(SYS_exit, 0);
    return 3;
}

static int flush_blocked(int timeout_ms)
{
    /* Fill the pipe so that the logger's writer blocks on its next line. */
    int flags = fcntl(STDERR_FILENO, F_GETFL);
    if (fcntl(STDERR_FILENO, F_SETFL, flags | O_NONBLOCK) != 0) return 2;
    static const char fill[4096] = {0};
    while (write(STDERR_FILENO, fill, sizeof fill) > 0 || errno == EINTR) {
    }
    if (errno != EAGAIN || fcntl(STDERR_FILENO, F_SETFL, flags) != 0) return 2;
    dlog_print(DLOG_ERROR, "P", "blocked");
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    int rc = dlog_flush(timeout_ms);
    clock_gettime(CLOCK_MONOTONIC, &end);
    long waited =
        (long)(end.tv_sec - start.tv_sec) * 1000 + (end.tv_nsec - start.tv_nsec) / 1000000;
    printf("%d %ld\n", rc, waited);
    fflush(stdout);
    _exit(0); /* the writer stays blocked: skip the logger's wait at exit */
}

int main(int argc, char** argv)
{
    if (argc > 1 && strcmp(argv[1], "hidden") == 0) return hidden_lines();
    if (argc > 2 && strcmp(argv[1], "blocked") == 0) return flush_blocked(atoi(argv[2]));
    static const char* const names[] = {"verbose", "debug", "info", "warn", "error", "fatal"};
    for (int p = DLOG_VERBOSE; p <= DLOG_FATAL; p++)
        dlog_print((log_priority)p, "P", "%s", names[p - DLOG_VERBOSE]);
    return dlog_flush(5000) == DLOG_ERROR_NONE ? 0 : 1;
}
