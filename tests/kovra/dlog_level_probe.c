/* Probe of the logger's threshold, run by the logger's tests with
** different DLOG_LEVEL values:
**   dlog_level_probe          one line at each priority from verbose to fatal
**   dlog_level_probe hidden   debug lines under seccomp's strict mode, with
**                             an argument that would crash if formatted: a
**                             hidden line must cost no formatting and no
**                             system call (any call but read, write and exit
**                             kills the process)
*/
#include <linux/seccomp.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "dlog.h"

static int hidden_lines(void)
{
    /* The threshold is read on the first call: before strict mode. */
    dlog_print(DLOG_DEBUG, "P", "first");
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_STRICT) != 0) return 2;
    const char* unmapped = (const char*)16;
    for (int i = 0; i < 1000; i++) dlog_print(DLOG_DEBUG, "P", "%s %d", unmapped, i);
    /* exit_group is not allowed in strict mode; this is the only thread. */
    syscall(SYS_exit, 0);
    return 3;
}

int main(int argc, char** argv)
{
    if (argc > 1 && strcmp(argv[1], "hidden") == 0) return hidden_lines();
    static const char* const names[] = {"verbose", "debug", "info", "warn", "error", "fatal"};
    for (int p = DLOG_VERBOSE; p <= DLOG_FATAL; p++)
        dlog_print((log_priority)p, "P", "%s", names[p - DLOG_VERBOSE]);
    return dlog_flush(5000) == DLOG_ERROR_NONE ? 0 : 1;
}
