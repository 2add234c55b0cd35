// qor_settings: see qor_settings.h.
#include "qor_settings.h"

#include <limits.h>
#include <string.h>

#include <vector>

#include "atomic_file.h"

uint32_t ssMaxSize = SS_POLICY_MAX_SIZE;

namespace {
int reloadFlag = 0;
}

int SetSSMaxSize(const char* name)
{
    if (name == nullptr) return -1;
    // The file's own name only: the folders above it are no part of it, so
    // every spelling of one file gives one capacity.
    const char* slash = strrchr(name, '/');
    const char* base = slash != nullptr ? slash + 1 : name;
    ssMaxSize = strstr(base, "ss_policy") != nullptr ? SS_POLICY_MAX_SIZE : SS_DEFAULT_MAX_SIZE;
    return 0;
}

int SetSSMaxSizeForFile(const char* path)
{
    if (path == nullptr) return -1;
    std::vector<char> target(PATH_MAX + strlen(path) + 1);
    if (!QorReplacementTarget(path, target.data(), target.size())) return SetSSMaxSize(path);
    return SetSSMaxSize(target.data());
}

void QorReloadFlagON(void) { reloadFlag = 1; }
void QorReloadFlagOFF(void) { reloadFlag = 0; }
int QorGetReloadFlag(void) { return reloadFlag; }
