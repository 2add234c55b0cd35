/*
** Platform logger: one line per call on standard error.
**
** A line reads "<letter>/<tag>(<pid>): <message>" where the letter names the
** priority (V, D, I, W, E, F). Tests may install a sink that receives every
** line instead of (or as well as) standard error. The launcher may set
** DLOG_MIN_PRIORITY to a priority number: lines below it are not written
** to standard error (a sink still receives everything).
*/
#ifndef KOVRA_PLATFORM_DLOG_H
#define KOVRA_PLATFORM_DLOG_H

#ifdef __cplusplus
extern "C" {
#endif

typedef enum log_priority {
    DLOG_UNKNOWN = 0,
    DLOG_DEFAULT = 1,
    DLOG_VERBOSE = 2,
    DLOG_DEBUG = 3,
    DLOG_INFO = 4,
    DLOG_WARN = 5,
    DLOG_ERROR = 6,
    DLOG_FATAL = 7,
    DLOG_SILENT = 8
} log_priority;

#define DLOG_ERROR_NONE 0
#define DLOG_ERROR_INVALID_PARAMETER (-22)

/* Writes one log line. Returns the number of message bytes written (>= 0)
** or DLOG_ERROR_INVALID_PARAMETER for a null tag or format. */
int dlog_print(log_priority prio, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

/* Receives each line: priority, tag and the formatted message (no newline).
** The texts are valid only during the call. */
typedef void (*dlog_sink_cb)(log_priority prio, const char* tag, const char* msg, void* user_data);

/* Installs a sink (null removes it). With keep_stderr 0 the line goes to the
** sink only. Meant for tests; not thread-safe against concurrent logging. */
void dlog_set_sink(dlog_sink_cb sink, void* user_data, int keep_stderr);

#ifdef __cplusplus
}
#endif

#endif
