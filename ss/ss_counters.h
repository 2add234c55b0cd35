// ss_counters: how often a run did the costly or visible steps of working
// on a storage, so that tests can check what one command does (one lock,
// one read of the file, one master-key derivation, one replacement) without
// tracing system calls. Plain counters: the tool is single-threaded.
#pragma once

typedef struct SSCounters {
    unsigned lockTakes;             // SSLockTake calls
    unsigned storageReads;          // storage files read by a session open
    unsigned masterKeyDerivations;  // getMasterKey runs
    unsigned headerChecks;          // analysisHeader runs
    unsigned replacements;          // storage files replaced (SSLockReplace)
} SSCounters;

extern SSCounters ssCounters;

inline void SSResetCounters(void) { ssCounters = SSCounters{0, 0, 0, 0, 0}; }
