// qor_console: see qor_console.h.
#include "qor_console.h"

#include <stdarg.h>
#include <stdio.h>

void QorConsole(const char* fmt, ...)
{
    // One locked stream operation sequence per line keeps lines whole.
    flockfile(stdout);
    printf("[%s] ", QOR_CONSOLE_TAG);
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    putchar('\n');
    fflush(stdout);
    funlockfile(stdout);
}
