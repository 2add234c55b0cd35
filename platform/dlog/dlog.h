/*
** Platform logger: one line per call on standard error.
**
** A line reads "<letter>/<tag>(<pid>): <message>" where the letter names the
** priority (V, D, I, W, E, F). Tests may install a sink that receives every
** line instead of (or as well as) standard error.
**
** Threshold: lines below it are not written to standard error (a sink still
** receives everything), and cost no formatting and no system call. The
** launcher sets it with DLOG_LEVEL, a level name (verbose, debug, info,
** warning or warn, error, fatal, silent; any case) or priority number (2 to
** 8), read once per process. The default is warning: warnings and errors
** are written. Under the default, the first line it hides is replaced by
**   "I/DLOG(<pid>): lines below warning are hidden: set DLOG_LEVEL=debug to show them"
** and a value that is no level is said so once:
**   "W/DLOG(<pid>): DLOG_LEVEL=<value> is not a level (verbose, debug, info,
**    warning, error, fatal, silent): using warning" (one line).
**
** Logging never blocks the caller, even when nobody reads standard error:
** lines are written by a thread of the logger's own and wait for it in a
** buffer of at most DLOG_BUFFER_MAX bytes. Lines that find the buffer full
** are dropped; once standard error takes lines again, a line
** "W/DLOG(<pid>): N log lines dropped: standard error was full" says how
** many. At exit the logger waits at most 0.5 s for the lines still waiting.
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
#define DLOG_ERROR_TIMED_OUT (-110)

/* Bytes of lines that may wait for standard error. */
#define DLOG_BUFFER_MAX (2 * 1024 * 1024)

/* Writes one log line. Returns the number of message bytes written (>= 0)
** or DLOG_ERROR_INVALID_PARAMETER for a null tag or format. */
int dlog_print(log_priority prio, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

/* Whether a line of this priority would go anywhere (standard error or a
** sink). Lets a caller skip building the arguments of a hidden line; a
** hidden line still counts as hidden, as dlog_print would count it. */
int dlog_wants(log_priority prio);

/* Waits until every line logged so far is written to standard error, at
** most timeout_ms (a negative value waits not at all). DLOG_ERROR_NONE, or
** DLOG_ERROR_TIMED_OUT. */
int dlog_flush(int timeout_ms);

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
