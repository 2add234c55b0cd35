/*
** Platform logger: formats a message and writes it as one line to standard
** error (with a single write, so lines of several processes do not mix) and
** to the sink a test installed.
*/
#include "dlog.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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
    if ((int)prio < 0 || (size_t)prio >= sizeof(letters) - 1)
        return '?';
    return letters[prio];
}

/* Formats into a heap buffer of the exact size; null when memory is short. */
static char* format_message(const char* fmt, va_list ap, int* lenOut)
{
    va_list copy;
    va_copy(copy, ap);
    int len = vsnprintf(NULL, 0, fmt, copy);
    va_end(copy);
    if (len < 0)
        return NULL;
    char* msg = malloc((size_t)len + 1);
    if (!msg)
        return NULL;
    vsnprintf(msg, (size_t)len + 1, fmt, ap);
    *lenOut = len;
    return msg;
}

static void write_line(log_priority prio, const char* tag, const char* msg)
{
    int need = snprintf(NULL, 0, "%c/%s(%d): %s\n", priority_letter(prio), tag, (int)getpid(), msg);
    if (need < 0)
        return;
    char* line = malloc((size_t)need + 1);
    if (!line)
        return;
    snprintf(line, (size_t)need + 1, "%c/%s(%d): %s\n", priority_letter(prio), tag, (int)getpid(), msg);
    size_t off = 0;
    while (off < (size_t)need) {
        ssize_t n = write(STDERR_FILENO, line + off, (size_t)need - off);
        if (n <= 0)
            break;
        off += (size_t)n;
    }
    free(line);
}

int dlog_print(log_priority prio, const char* tag, const char* fmt, ...)
{
    if (!tag || !fmt)
        return DLOG_ERROR_INVALID_PARAMETER;
    va_list ap;
    va_start(ap, fmt);
    int len = 0;
    char* msg = format_message(fmt, ap, &len);
    va_end(ap);
    if (!msg)
        return DLOG_ERROR_INVALID_PARAMETER;
    if (g_sink)
        g_sink(prio, tag, msg, g_sinkData);
    if (g_keepStderr)
        write_line(prio, tag, msg);
    free(msg);
    return len;
}
