// secure_storage_tool: drivers of the four secure storage sub-commands. A
// storage is owned by its session (ss_session): the property drivers get
// the open session, and the two that change the storage save it through
// SSSessionCommit, under the lock the session holds.
#pragma once

#include "ss_session.h"

int CreateSS(char** inputBuffers);
int PropertyInsert(char** inputBuffers, SSSession* session);
int PropertyDelete(char** inputBuffers, SSSession* session);
int PropertyRead(char** inputBuffers, SSSession* session);
