// ss_session: the owner of one storage for one command. Every program that
// works on a storage file (QorTool's commands, qorutil's import-key, list and
// sign --storage) goes through these three steps, so the lock, the read,
// the capacity, the header check and the save happen once, in one place:
//
//   open    take the storage lock of the resolved file (for a change), read
//           the file with the caller's reader, choose the capacity from the
//           resolved name, then SSCryptoInit (or SSCryptoOpenForReading for
//           a listing): the header is checked once and the master key
//           derived once, into the crypto manager's key table;
//   commit  one atomic replacement of the file with the whole image,
//           checked against the lock at the last moment, with one mapping
//           of its failures;
//   close   wipe and release the image and the contexts, release the lock.
//
// Top of ss/: it includes the tool crypto context and the storage lock,
// nothing of ss/ includes it.
#pragma once

#include <stdint.h>

#include "byte_buf.h"
#include "ss_crypto_manager.h"

typedef enum SSSessionMode {
    SS_SESSION_USE,     // no lock; the generator is reseeded (nothing is saved)
    SS_SESSION_LIST,    // no lock, no reseeding: the records keep their stored order
    SS_SESSION_CHANGE,  // the lock is held from before the read until close
} SSSessionMode;

// The step an open stopped at, for the caller's own messages.
typedef enum SSSessionStep {
    SS_STEP_NONE = 0,
    SS_STEP_LOCK,      // code from SSLockStorage; lockErrno says why
    SS_STEP_READ,      // code from the reader
    SS_STEP_CAPACITY,  // code from SetSSMaxSizeForFile
    SS_STEP_OPEN,      // code from SSCryptoInit / SSCryptoOpenForReading, or from
                       // building a new storage (SSSessionCreate)
    SS_STEP_ALLOC,     // no memory for a new storage's image or context
} SSSessionStep;

// Reads the whole file at path (at most maxBytes) into out, printing the
// caller's messages on failure; 0 or the caller's code.
typedef int (*SSFileReader)(const char* path, uint32_t maxBytes, ByteBuf* out, void* arg);

typedef struct SSSessionReader {
    SSFileReader read;
    void* arg;
    uint32_t maxBytes;
} SSSessionReader;

// Why a commit failed; the code returned names the same kind.
typedef enum SSCommitFailure {
    SS_COMMIT_OK = 0,
    SS_COMMIT_LOCK,         // the lock could not be taken or was lost: nothing written
    SS_COMMIT_EXISTS,       // a new storage's file exists already (create only)
    SS_COMMIT_NOT_CREATED,  // no temporary file could be created beside the target
    SS_COMMIT_NOT_WRITTEN,  // writing, syncing or renaming failed
} SSCommitFailure;

typedef struct SSSession {
    const char* path;
    SSCryptoContext* ctx;  // the open tool crypto context
    SSSessionMode mode;
    bool locked;    // the storage lock of path is held
    bool created;   // a new storage built by SSSessionCreate
    ByteBuf image;  // a new storage's own image (created only)
    SSSessionStep failedStep;
    int lockErrno;      // errno of a failed lock
    uint32_t fileSize;  // bytes read from the file
} SSSession;

// Opens the storage at path in the given mode. 0, or the failing step's
// code with failedStep set; nothing is held after a failure.
int SSSessionOpen(SSSession* session, const char* path, SSSessionMode mode,
                  const SSSessionReader* reader);

// Builds a new empty storage of ssMaxSize bytes with its first seed
// property, to be written to path by SSSessionCommit (which refuses a file
// that exists by then). The log lines are CreateSS's.
int SSSessionCreate(SSSession* session, const char* path);

// Replaces the session's file with the whole image (see SSCommitStorage).
int SSSessionCommit(SSSession* session, SSCommitFailure* why);

// The one save of a storage: replaces the file at path with the whole image
// of ctx's storage, atomically, under the storage lock of path: the one the
// open session holds, or else one taken for the replacement alone. The lock
// is checked once more before the new file takes the old one's place.
// 0; SS_ERROR_LOCK_TIMEOUT or SS_ERROR_LOCK_FAILED (SS_COMMIT_LOCK);
// SS_ERROR_OUT_OF_MEMORY, as the locked write has always reported it
// (SS_COMMIT_NOT_CREATED); SS_CRYPTO_ERROR_ARGUMENT (SS_COMMIT_NOT_WRITTEN,
// or SS_COMMIT_EXISTS for a new storage); SS_ERROR_INVALID_PARAMETER for no
// storage or no path (SS_COMMIT_NOT_WRITTEN). *why may be null.
int SSCommitStorage(SSCryptoContext* ctx, const char* path, SSCommitFailure* why);

// Releases everything the session holds. Accepts a closed session.
void SSSessionClose(SSSession* session);

// Stores a property and saves the storage to path (SSCommitStorage), under
// the storage mutex. -3 (SS_CRYPTO_ERROR_MISSING) for a missing argument;
// a failed save logs "[ERROR] policy file pointer is NULL" (-1003) or
// "[ERROR] SS fwrite : writeBytes %d" (-1).
int SSCryptoWritePropertyToSS(SSCryptoContext* ssCryptoCtx, const char* path,
                              const char* propertyName, uint32_t propertyLen, const char* pBuf,
                              uint32_t pBufLen);
