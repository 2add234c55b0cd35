// storage_session: a secure storage file opened for one qorutil
// sub-command, through the same storage operations, storage lock and
// atomic file replacement as QorTool's property commands.
#pragma once

#include "byte_buf.h"
#include "ss_crypto_manager.h"

typedef struct QuStorage {
    const char* path;
    SSCryptoContext* ctx;  // the open tool crypto context
    bool locked;           // the storage lock of path is held
} QuStorage;

// For a change: takes the storage lock (waiting as QorTool does), reads the
// file, sets the capacity from its name and opens the tool crypto context
// over it, as QorTool does before propertyIns. Prints why on standard error
// and returns false on failure (nothing is held then).
bool QuOpenStorageForChange(const char* command, const char* path, QuStorage* storage);

// For reading only: the same without the lock and without reseeding the
// random generator, so the records stay in the order the file stores them.
bool QuOpenStorageForReading(const char* command, const char* path, QuStorage* storage);

// Releases everything the open took: contexts, the storage image, the lock.
void QuCloseStorage(QuStorage* storage);
