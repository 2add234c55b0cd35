// qor_settings: the few process-wide settings of one tool run: the secure
// storage capacity chosen from a file name, and the reload flag.
#pragma once

#include <stdint.h>

enum {
    SS_POLICY_MAX_SIZE = 16384,   // storage files whose base name contains "ss_policy"
    SS_DEFAULT_MAX_SIZE = 34816,  // every other storage file
};

// Secure storage capacity in bytes; set once per run before any storage is
// opened or created.
extern uint32_t ssMaxSize;

// Sets ssMaxSize from a storage file name, from its base name alone (the
// part after the last '/'); -1 for a null name, else 0.
int SetSSMaxSize(const char* name);

// The same rule applied to the file that a path names: a symbolic link's
// target decides, since that is the file the storage is written to (a link
// "model.dat" to "ss_policy.dat" is a 16384-byte storage). A path whose
// links cannot be followed is taken as it is.
int SetSSMaxSizeForFile(const char* path);

// The largest capacity any storage file has.
enum { SS_LARGEST_MAX_SIZE = SS_DEFAULT_MAX_SIZE };

void QorReloadFlagON(void);
void QorReloadFlagOFF(void);
int QorGetReloadFlag(void);
