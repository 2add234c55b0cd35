// ss_capacity: see ss_capacity.h.
#include "ss_capacity.h"

#include <string.h>

#include "qor_errors.h"

uint32_t ssMaxSize = SS_POLICY_MAX_SIZE;

int SetSSMaxSize(const char* name)
{
    if (name == nullptr) return QOR_ERROR;
    const char* slash = strrchr(name, '/');
    const char* base = slash != nullptr ? slash + 1 : name;
    ssMaxSize = strstr(base, "ss_policy") != nullptr ? SS_POLICY_MAX_SIZE : SS_DEFAULT_MAX_SIZE;
    return 0;
}
