// qor_undumpable: see qor_undumpable.h.
#include "qor_undumpable.h"

#include <sys/prctl.h>
#include <sys/resource.h>

// The system calls' own failure value, as the header says.
static const int kNotDone = -1;

int QorMakeUndumpable(void)
{
    int rc = prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    const struct rlimit none = {0, 0};
    // Both are tried: the zero limit holds even where dumpability comes
    // back (an exec of a program that is not set-user-ID, for one).
    if (setrlimit(RLIMIT_CORE, &none) != 0) rc = kNotDone;
    return rc == 0 ? 0 : kNotDone;
}
