// qor_settings: the few process-wide settings of one tool run: the secure
// storage capacity chosen from a file name, and the reload flag.
#pragma once

#include <stdint.h>

enum {
    SS_POLICY_MAX_SIZE = 16384,   // storage files whose name contains "ss_policy"
    SS_DEFAULT_MAX_SIZE = 34816,  // every other storage file
};

// Secure storage capacity in bytes; set once per run before any storage is
// opened or created.
extern uint32_t ssMaxSize;

// Sets ssMaxSize from a storage file name; -1 for a null name, else 0.
int SetSSMaxSize(const char* name);

void QorReloadFlagON(void);
void QorReloadFlagOFF(void);
int QorGetReloadFlag(void);

