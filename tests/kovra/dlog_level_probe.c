/* Writes one log line at each priority from verbose to fatal, for the
** logger's threshold test, which runs it with different DLOG_LEVEL values. */
#include "dlog.h"

int main(void)
{
    static const char* const names[] = {"verbose", "debug", "info", "warn", "error", "fatal"};
    for (int p = DLOG_VERBOSE; p <= DLOG_FATAL; p++)
        dlog_print((log_priority)p, "P", "%s", names[p - DLOG_VERBOSE]);
    return dlog_flush(5000) == DLOG_ERROR_NONE ? 0 : 1;
}
