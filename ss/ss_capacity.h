// ss_capacity: the capacity of a storage file, chosen from its name. A
// storage file is always exactly its capacity; the rule is the file's base
// name, so every spelling of one file (a relative path, an absolute one, a
// link to it) gives one capacity. Includes nothing of ss/.
#pragma once

#include <stdint.h>

enum {
    SS_POLICY_MAX_SIZE = 16384,   // storage files whose base name contains "ss_policy"
    SS_DEFAULT_MAX_SIZE = 34816,  // every other storage file
};

// The largest capacity any storage file has.
enum { SS_LARGEST_MAX_SIZE = SS_DEFAULT_MAX_SIZE };

// Secure storage capacity in bytes; set once per run before any storage is
// opened or created (a session sets it from the file it resolved).
extern uint32_t ssMaxSize;

// Sets ssMaxSize from a storage file name, from its base name alone (the
// part after the last '/'; the folders above it play no part); QOR_ERROR
// (-1) for a null name, else 0. A session passes the file its path resolves
// to, so a link "model.dat" to "ss_policy.dat" is a 16384-byte storage.
int SetSSMaxSize(const char* name);
