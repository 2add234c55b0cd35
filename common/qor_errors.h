// qor_errors: the tool's own result codes and their names.
//
// Every tool operation returns a signed 32-bit code: 0 for success, negative
// for failure; codes of a lower layer pass up unchanged. The secure storage,
// crypto manager and ELF library keep their own families in their modules.
#pragma once

enum QorResult {
    QOR_SUCCESS = 0,
    QOR_ERROR = -1,
    QOR_ERROR_NOT_INITIALIZED = -2,
    QOR_ERROR_NULL_PARAMETER = -3,
    QOR_ERROR_MEMORY_ALLOCATION_FAILED = -4,
    QOR_ERROR_INVALID_ARGUMENT = -5,
    QOR_ERROR_MSG_QUEUE_TIMEOUT = -6,

    // Tool failures that have no name in the table (they map to
    // "QOR_ERROR_ETC").
    QOR_TOOL_ERROR_ALLOC = -201,
    QOR_TOOL_ERROR_FILE_OPEN = -400,
};

// Constant name of a system error code; "QOR_ERROR_ETC" for any other code.
const char* ErrCodeToString(int code);
