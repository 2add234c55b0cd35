/*
** Platform logger: formats a message and writes it as one line to standard
** error (with a single writev, so lines of several processes do not mix)
** and to the sink a test installed.
*/
#include "dlog.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

static dlog_sink_cb g_sink;
static void* g_sinkData;
static int g_keepStderr = 1;

void dlog_set_sink(dlog_sink_cb sink, void* user_data, int keep_stderr)
{
    g_sink = sink;
    g_sinkData = user_data;
    g_keepStderr = sink ? keep_stderr : 1;
}

static char priority_letter(log_priority prio)
{
    static const char letters[] = "??VDIWEFS";
    if ((int)prio < 0 || (size_t)prio >= sizeof(letters) - 1) return '?';
    return letters[prio];
}

/* The process id and its decimal text, asked once per process (a forked
** child asks again). */
static pid_t g_pid;
static char g_pidText[16];
static size_t g_pidLen;
static pthread_once_t g_pidOnce = PTHREAD_ONCE_INIT;

static void forget_pid(void) { g_pid = 0; }

static void watch_fork(void) { pthread_atfork(NULL, NULL, forget_pid); }

static void learn_pid(void)
{
    pthread_once(&g_pidOnce, watch_fork);
    if (g_pid) return;
    g_pid = getpid();
    int n = snprintf(g_pidText, sizeof g_pidText, "%d", (int)g_pid);
    g_pidLen = n > 0 && (size_t)n < sizeof g_pidText ? (size_t)n : 0;
}

/* Writes "<letter>/<tag>(<pid>): <msg>\n" with one system call. The prefix
** is put together by hand: a formatted print per line costs more than the
** rest of the line. */
static void write_line(log_priority prio, const char* tag, const char* msg, size_t len)
{
    char prefix[300];
    size_t tagLen = strnlen(tag, 255);
    learn_pid();
    size_t n = 0;
    prefix[n++] = priority_letter(prio);
    prefix[n++] = '/';
    memcpy(prefix + n, tag, tagLen);
    n += tagLen;
    prefix[n++] = '(';
    memcpy(prefix + n, g_pidText, g_pidLen);
    n += g_pidLen;
    memcpy(prefix + n, "): ", 3);
    n += 3;
    struct iovec iov[3] = {
        {prefix, n},
        {(void*)msg, len},
        {"\n", 1},
    };
    /* A short write on stderr loses the rest of the line; logging must
    ** never block or fail the caller. */
    (void)!writev(STDERR_FILENO, iov, 3);
}

/* Lowest priority written, from DLOG_MIN_PRIORITY (a number); all by default. */
static int min_priority(void)
{
    static int cached = -1;
    if (cached < 0) {
        const char* v = getenv("DLOG_MIN_PRIORITY");
        cached = v && *v >= '0' && *v <= '9' ? atoi(v) : 0;
    }
    return cached;
}

int dlog_print(log_priority prio, const char* tag, const char* fmt, ...)
{
    if (!tag || !fmt) return DLOG_ERROR_INVALID_PARAMETER;
    int toStderr = g_keepStderr && (int)prio >= min_priority();
    if (!toStderr && !g_sink) return 0;
    /* Most messages fit the stack buffer and are formatted once. */
    char small[8192];
    va_list ap, again;
    va_start(ap, fmt);
    va_copy(again, ap);
    int len = vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    char* msg = small;
    if (len >= (int)sizeof small) {
        msg = malloc((size_t)len + 1);
        if (msg) vsnprintf(msg, (size_t)len + 1, fmt, again);
    }
    va_end(again);
    if (len < 0 || !msg) return DLOG_ERROR_INVALID_PARAMETER;
    if (g_sink) g_sink(prio, tag, msg, g_sinkData);
    if (toStderr) write_line(prio, tag, msg, (size_t)len);
    if (msg != small) free(msg);
    return len;
}
