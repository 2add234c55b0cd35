// qor_undumpable: keeps the process's memory out of core files and away
// from other processes of the same user. A process that reads keys,
// passphrases or PINs calls it first, before any such byte is read: a
// crash or a signal then leaves no core holding them, and debuggers of the
// same (non-privileged) user cannot attach.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Sets the process non-dumpable and its core file limit to zero (soft and
// hard, so no child it starts can raise it again). 0, or -1 with errno
// set when either cannot be done.
int QorMakeUndumpable(void);

#ifdef __cplusplus
}
#endif
