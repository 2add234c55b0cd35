// wrapperCheck: the null-argument check shared by the wrapper's and the
// crypto manager's operations: the first null pointer is logged by name and
// gives QOR_ERROR_NULL_PARAMETER.
#pragma once

#include "qor_errors.h"
#include "qor_log.h"

#define CM_CHECK_NULL(ptr, name)                \
    do {                                        \
        if ((ptr) == nullptr) {                 \
            QOR_LOGD("[+] %s is NULL", (name)); \
            return QOR_ERROR_NULL_PARAMETER;    \
        }                                       \
    } while (0)

// For operations without a result.
#define CM_CHECK_NULL_VOID(ptr, name)           \
    do {                                        \
        if ((ptr) == nullptr) {                 \
            QOR_LOGD("[+] %s is NULL", (name)); \
            return;                             \
        }                                       \
    } while (0)
