/*
** Platform logger: formats a message into one line and hands it to a writer
** thread, which writes it to standard error; the caller never waits for
** standard error. Lines wait in a buffer of at most DLOG_BUFFER_MAX bytes;
** a line that does not fit is dropped and counted, and once standard error
** has taken what was waiting, the count is written as a line of its own.
** The writer writes whole lines, at most PIPE_BUF bytes at a time to a pipe
** or socket, so that lines of several processes sharing one do not mix.
*/
#include "dlog.h"

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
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

/* Everything below is shared between callers and the writer, under g_lock.
** The buffer callers fill and the one the writer writes are swapped, so the
** lock is never held across a write. */
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_wake = PTHREAD_COND_INITIALIZER;    /* lines for the writer */
static pthread_cond_t g_drained = PTHREAD_COND_INITIALIZER; /* the writer went idle */
static char* g_fill;
static size_t g_fillLen;
static size_t g_fillCap;
static unsigned long g_dropped;
static int g_writerIdle; /* waiting for lines, with nothing in hand */
static int g_lingering;  /* idle, and looks again soon by itself */
static int g_sleeping;   /* idle until a caller wakes it */
static enum { WRITER_NONE, WRITER_RUNNING, WRITER_FAILED } g_writer = WRITER_NONE;

/* The process id and its decimal text, learnt when the writer starts (a
** forked child starts its own). */
static char g_pidText[16];
static size_t g_pidLen;

static int is_pipe(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

/* Writes all of [p, p + n) to standard error; gives up on an error. */
static void write_all(const char* p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(STDERR_FILENO, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        p += w;
        n -= (size_t)w;
    }
}

/* Writes a batch of whole lines, in pieces of whole lines of at most
** PIPE_BUF bytes when standard error is shared like a pipe. */
static void write_batch(const char* p, size_t n)
{
    if (!is_pipe(STDERR_FILENO)) {
        write_all(p, n);
        return;
    }
    while (n > 0) {
        size_t piece = 0;
        for (size_t i = 0; i < n && i < PIPE_BUF; i++)
            if (p[i] == '\n') piece = i + 1;
        if (piece == 0) { /* one line longer than PIPE_BUF goes alone */
            const char* nl = memchr(p, '\n', n);
            piece = nl ? (size_t)(nl - p) + 1 : n;
        }
        write_all(p, piece);
        p += piece;
        n -= piece;
    }
}

static void write_dropped(unsigned long dropped)
{
    char line[128];
    int n = snprintf(line, sizeof line,
                     "W/DLOG(%.*s): %lu log lines dropped: standard error was full\n",
                     (int)g_pidLen, g_pidText, dropped);
    if (n > 0 && (size_t)n < sizeof line) write_all(line, (size_t)n);
}

/* After a batch the writer lingers this long before it sleeps: while lines
** keep coming, callers need not wake it. */
#define LINGER_NS 10000000L

/* In 64 bits: a 4-byte long (32-bit ARM) holds barely two seconds of
** nanoseconds. */
static struct timespec deadline_after(int64_t ns)
{
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    t.tv_sec += (time_t)(ns / 1000000000);
    t.tv_nsec += (long)(ns % 1000000000);
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec++;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

/* Waits for lines (under g_lock): a while without being woken, then until woken. */
static void await_lines(void)
{
    g_writerIdle = 1;
    pthread_cond_broadcast(&g_drained);
    struct timespec until = deadline_after(LINGER_NS);
    g_lingering = 1;
    while (g_fillLen == 0 && g_lingering &&
           pthread_cond_timedwait(&g_wake, &g_lock, &until) != ETIMEDOUT) {
    }
    g_lingering = 0;
    g_sleeping = 1;
    while (g_fillLen == 0) pthread_cond_wait(&g_wake, &g_lock);
    g_sleeping = 0;
    g_writerIdle = 0;
}

static void* writer_main(void* unused)
{
    (void)unused;
    char* batch = NULL;
    size_t batchCap = 0;
    pthread_mutex_lock(&g_lock);
    for (;;) {
        if (g_fillLen == 0) await_lines();
        /* Swap buffers: callers fill the other one while this is written. */
        char* full = g_fill;
        size_t fullCap = g_fillCap;
        size_t len = g_fillLen;
        g_fill = batch;
        g_fillCap = batchCap;
        g_fillLen = 0;
        batch = full;
        batchCap = fullCap;
        pthread_mutex_unlock(&g_lock);
        write_batch(batch, len);
        pthread_mutex_lock(&g_lock);
        unsigned long dropped = g_dropped;
        g_dropped = 0;
        if (dropped) {
            pthread_mutex_unlock(&g_lock);
            write_dropped(dropped);
            pthread_mutex_lock(&g_lock);
        }
    }
    return NULL;
}

/* A forked child has no writer and none of its parent's lines. */
static void before_fork(void) { pthread_mutex_lock(&g_lock); }
static void after_fork_parent(void) { pthread_mutex_unlock(&g_lock); }
static void after_fork_child(void)
{
    g_writer = WRITER_NONE;
    g_fillLen = 0;
    g_dropped = 0;
    g_writerIdle = g_lingering = g_sleeping = 0;
    pthread_mutex_unlock(&g_lock);
}

static void flush_at_exit(void) { (void)dlog_flush(500); }

static pthread_once_t g_setupOnce = PTHREAD_ONCE_INIT;
static void setup_once(void)
{
    pthread_atfork(before_fork, after_fork_parent, after_fork_child);
    atexit(flush_at_exit);
}

/* Starts the writer (under g_lock). Signals go to the application's own
** threads; a closed pipe makes the writer's write fail instead of raising
** SIGPIPE. */
static void start_writer(void)
{
    int n = snprintf(g_pidText, sizeof g_pidText, "%d", (int)getpid());
    g_pidLen = n > 0 && (size_t)n < sizeof g_pidText ? (size_t)n : 0;
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_t t;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    g_writer = pthread_create(&t, &attr, writer_main, NULL) == 0 ? WRITER_RUNNING : WRITER_FAILED;
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &old, NULL);
}

/* vsnprintf's own answer for a message too long to count in an int. */
enum { kUnformatted = -1 };

/* vsnprintf, but a message without a conversion is copied as it is: a
** fixed line logged for every request need not be parsed each time. */
static int format_message(char* dst, size_t cap, const char* fmt, va_list ap)
{
    if (strchr(fmt, '%')) return vsnprintf(dst, cap, fmt, ap);
    size_t n = strlen(fmt);
    if (n > INT_MAX) return kUnformatted;
    if (cap) {
        size_t copied = n < cap ? n : cap - 1;
        memcpy(dst, fmt, copied);
        dst[copied] = '\0';
    }
    return (int)n;
}

/* Longest message formatted straight into the buffer; longer ones are
** formatted on their own first. */
#define IN_PLACE_MAX 8192

/* Makes room for n more bytes in the buffer, within DLOG_BUFFER_MAX (under
** g_lock). */
static int reserve(size_t n)
{
    if (n <= g_fillCap - g_fillLen) return 1;
    if (n > DLOG_BUFFER_MAX - g_fillLen) return 0;
    size_t cap = g_fillCap ? g_fillCap : 16384;
    while (cap - g_fillLen < n) cap *= 2;
    if (cap > DLOG_BUFFER_MAX) cap = DLOG_BUFFER_MAX;
    char* p = realloc(g_fill, cap);
    if (!p) return 0;
    g_fill = p;
    g_fillCap = cap;
    return 1;
}

/* Writes "<letter>/<tag>(<pid>): " at p; returns the position after it. */
static char* put_prefix(char* p, log_priority prio, const char* tag, size_t tagLen)
{
    *p++ = priority_letter(prio);
    *p++ = '/';
    memcpy(p, tag, tagLen);
    p += tagLen;
    *p++ = '(';
    memcpy(p, g_pidText, g_pidLen);
    p += g_pidLen;
    memcpy(p, "): ", 3);
    return p + 3;
}

static size_t prefix_size(size_t tagLen) { return 2 + tagLen + 1 + g_pidLen + 3; }

/* Appends "<prefix><msg>\n" to the buffer (under g_lock). */
static int append_line(log_priority prio, const char* tag, size_t tagLen, const char* msg,
                       size_t len)
{
    size_t need = prefix_size(tagLen) + len + 1;
    if (!reserve(need)) return 0;
    char* p = put_prefix(g_fill + g_fillLen, prio, tag, tagLen);
    memcpy(p, msg, len);
    p[len] = '\n';
    g_fillLen += need;
    return 1;
}

/* Wakes the writer if it sleeps, or lingers while the buffer fills up. */
static void nudge_writer(void)
{
    if (g_sleeping || (g_lingering && g_fillLen > DLOG_BUFFER_MAX / 4))
        pthread_cond_signal(&g_wake);
}

/* Takes g_lock with a running writer; false (and unlocked) without one. */
static int lock_for_line(void)
{
    pthread_once(&g_setupOnce, setup_once);
    pthread_mutex_lock(&g_lock);
    if (g_writer == WRITER_NONE) start_writer();
    if (g_writer == WRITER_RUNNING) return 1;
    g_dropped++;
    pthread_mutex_unlock(&g_lock);
    return 0;
}

/* Queues one line for standard error; never waits for it to be written. */
static void queue_line(log_priority prio, const char* tag, const char* msg, size_t len)
{
    size_t tagLen = strnlen(tag, 255);
    if (!lock_for_line()) return;
    if (!append_line(prio, tag, tagLen, msg, len))
        g_dropped++;
    else
        nudge_writer();
    pthread_mutex_unlock(&g_lock);
}

/* Formats a line of at most IN_PLACE_MAX message bytes straight into the
** buffer. Returns the message's length, -1 when it must be formatted on
** its own (too long, or no room), or -2 for a bad format. */
static int queue_in_place(log_priority prio, const char* tag, const char* fmt, va_list ap)
{
    size_t tagLen = strnlen(tag, 255);
    if (!lock_for_line()) return 0;
    size_t prefix = prefix_size(tagLen);
    int len = -1;
    if (reserve(prefix + IN_PLACE_MAX + 1)) {
        char* msg = put_prefix(g_fill + g_fillLen, prio, tag, tagLen);
        len = format_message(msg, IN_PLACE_MAX + 1, fmt, ap);
        if (len < 0) {
            len = -2;
        } else if (len <= IN_PLACE_MAX) {
            msg[len] = '\n';
            g_fillLen += prefix + (size_t)len + 1;
            nudge_writer();
        } else {
            len = -1;
        }
    }
    pthread_mutex_unlock(&g_lock);
    return len;
}

int dlog_flush(int timeout_ms)
{
    /* A negative wait would make an invalid deadline, which the wait below
    ** refuses at once, again and again. */
    if (timeout_ms < 0) timeout_ms = 0;
    struct timespec until = deadline_after((int64_t)timeout_ms * 1000000);
    pthread_mutex_lock(&g_lock);
    int rc = DLOG_ERROR_NONE;
    if (g_fillLen > 0) pthread_cond_signal(&g_wake); /* do not linger */
    while (g_writer == WRITER_RUNNING && (g_fillLen > 0 || !g_writerIdle) && rc == DLOG_ERROR_NONE)
        if (pthread_cond_timedwait(&g_drained, &g_lock, &until) == ETIMEDOUT)
            rc = DLOG_ERROR_TIMED_OUT;
    pthread_mutex_unlock(&g_lock);
    return rc;
}

/* The threshold: the lowest priority written to standard error. */
#define DEFAULT_THRESHOLD DLOG_WARN

static const char* const g_levelNames[] = {NULL,      NULL,    "verbose", "debug", "info",
                                           "warning", "error", "fatal",   "silent"};

enum { kNoLevel = -1 };

/* A level's priority from its name ("warn" too) or number; kNoLevel if none. */
static int parse_level(const char* v)
{
    if (v[0] >= '0' && v[0] <= '9' && v[1] == '\0') {
        int n = v[0] - '0';
        return n >= DLOG_VERBOSE && n <= DLOG_SILENT ? n : kNoLevel;
    }
    if (strcasecmp(v, "warn") == 0) return DLOG_WARN;
    for (int p = DLOG_VERBOSE; p <= DLOG_SILENT; p++)
        if (strcasecmp(v, g_levelNames[p]) == 0) return p;
    return kNoLevel;
}

static int g_threshold = DEFAULT_THRESHOLD;
static int g_thresholdIsDefault = 1;
static int g_hiddenNoticeDue; /* the first hidden line says how to show it */
static pthread_once_t g_thresholdOnce = PTHREAD_ONCE_INIT;

static void queue_line(log_priority prio, const char* tag, const char* msg, size_t len);

/* The logger's own line, written whatever the threshold. */
static void queue_notice(log_priority prio, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
static void queue_notice(log_priority prio, const char* fmt, ...)
{
    char line[256];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n > 0 && (size_t)n < sizeof line) queue_line(prio, "DLOG", line, (size_t)n);
}

/* DLOG_LEVEL, read once per process: a level name or number. A value that
** is none is said so once, and the default holds. */
static void read_threshold(void)
{
    const char* v = getenv("DLOG_LEVEL");
    if (!v || !*v) {
        g_hiddenNoticeDue = 1;
        return;
    }
    int level = parse_level(v);
    if (level == kNoLevel) {
        /* Shown as one line: at most 64 characters, none that could end it. */
        char shown[65];
        size_t n = 0;
        for (; v[n] && n < sizeof shown - 1; n++)
            shown[n] = v[n] >= 0x20 && v[n] < 0x7f ? v[n] : '?';
        shown[n] = '\0';
        queue_notice(DLOG_WARN,
                     "DLOG_LEVEL=%s is not a level (verbose, debug, info, warning, error, "
                     "fatal, silent): using %s",
                     shown, g_levelNames[DEFAULT_THRESHOLD]);
        return;
    }
    g_threshold = level;
    g_thresholdIsDefault = 0;
}

static int g_thresholdRead; /* set once read_threshold has run */

static void read_threshold_and_mark(void)
{
    read_threshold();
    __atomic_store_n(&g_thresholdRead, 1, __ATOMIC_RELEASE);
}

/* Every line asks for the threshold: once it is read, a plain load says so,
** without the call into pthread_once. */
static inline void ensure_threshold(void)
{
    if (!__atomic_load_n(&g_thresholdRead, __ATOMIC_ACQUIRE))
        pthread_once(&g_thresholdOnce, read_threshold_and_mark);
}

/* Under the default threshold the first hidden line is replaced by one
** saying how to see such lines. */
static void note_hidden_line(void)
{
    if (!__atomic_load_n(&g_hiddenNoticeDue, __ATOMIC_RELAXED) ||
        !__atomic_exchange_n(&g_hiddenNoticeDue, 0, __ATOMIC_RELAXED))
        return;
    queue_notice(DLOG_INFO, "lines below %s are hidden: set DLOG_LEVEL=debug to show them",
                 g_levelNames[g_threshold]);
}

int dlog_wants(log_priority prio)
{
    ensure_threshold();
    int toStderr = g_keepStderr && (int)prio >= g_threshold;
    if (!toStderr && g_keepStderr && g_thresholdIsDefault) note_hidden_line();
    return toStderr || g_sink;
}

int dlog_print(log_priority prio, const char* tag, const char* fmt, ...)
{
    if (!tag || !fmt) return DLOG_ERROR_INVALID_PARAMETER;
    ensure_threshold();
    int toStderr = g_keepStderr && (int)prio >= g_threshold;
    if (!toStderr && g_keepStderr && g_thresholdIsDefault) note_hidden_line();
    /* A hidden line costs no formatting and no system call. */
    if (!toStderr && !g_sink) return 0;
    va_list ap, again;
    va_start(ap, fmt);
    va_copy(again, ap);
    int len = -1;
    /* Without a sink, a line is formatted once, in place. */
    if (!g_sink) len = queue_in_place(prio, tag, fmt, ap);
    va_end(ap);
    if (len == -1) {
        /* Most messages fit the stack buffer. */
        char small[IN_PLACE_MAX];
        va_list third;
        va_copy(third, again);
        len = format_message(small, sizeof small, fmt, again);
        char* msg = small;
        if (len >= (int)sizeof small) {
            msg = malloc((size_t)len + 1);
            if (msg) format_message(msg, (size_t)len + 1, fmt, third);
        }
        va_end(third);
        if (len >= 0 && msg) {
            if (g_sink) g_sink(prio, tag, msg, g_sinkData);
            if (toStderr) queue_line(prio, tag, msg, (size_t)len);
        }
        if (msg != small) free(msg);
        if (!msg) len = -2;
    }
    va_end(again);
    return len < 0 ? DLOG_ERROR_INVALID_PARAMETER : len;
}
