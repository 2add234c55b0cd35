// storage_session: a secure storage file opened for one qorutil
// sub-command: the storage's own session (ss_session), with qorutil's
// reading of the file and its messages on standard error.
#pragma once

#include "ss_session.h"

typedef struct QuStorage {
    SSSession session;  // session.ctx is the open tool crypto context
} QuStorage;

// For a change: takes the storage lock (waiting as QorTool does), reads the
// file, sets the capacity from its resolved name and opens the tool crypto
// context over it, as QorTool does before propertyIns. Prints why on
// standard error and returns false on failure (nothing is held then).
bool QuOpenStorageForChange(const char* command, const char* path, QuStorage* storage);

// For reading only: the same without the lock and without reseeding the
// random generator, so the records stay in the order the file stores them.
bool QuOpenStorageForReading(const char* command, const char* path, QuStorage* storage);

// Saves the storage (one atomic replacement under the lock the open took):
// 0 or the storage's code.
int QuCommitStorage(QuStorage* storage);

// Releases everything the open took: contexts, the storage image, the lock.
void QuCloseStorage(QuStorage* storage);
