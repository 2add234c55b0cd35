// alloc_countdown: see alloc_countdown.h.
#include "alloc_countdown.h"

#include <stdlib.h>

extern "C" {
// With --wrap the linker sends calls of malloc to __wrap_malloc and resolves __real_malloc to the
// original.
void* __real_malloc(size_t size);
void* __real_calloc(size_t count, size_t size);
void* __wrap_malloc(size_t size);
void* __wrap_calloc(size_t count, size_t size);
}

namespace {

long g_countdown = 0;  // refuse the allocation this many calls from now; 0 = none
long g_calls = 0;
int g_refused = 0;

// Counts every call, armed or not. Armed with 2, the first call lowers the countdown to 1 and
// passes, the second reaches 0 and is refused. At 0 later calls pass again.
bool refuseThisOne()
{
    g_calls++;
    if (g_countdown <= 0 || --g_countdown > 0) return false;
    g_refused++;
    return true;
}

}  // namespace

long AllocCallsSeen() { return g_calls; }

int AllocRefused() { return g_refused; }

void AllocCountdownArm(long nth)
{
    g_countdown = nth;
    g_calls = 0;
    g_refused = 0;
}

void AllocCountdownDisarm() { g_countdown = 0; }

void* __wrap_malloc(size_t size) { return refuseThisOne() ? nullptr : __real_malloc(size); }

void* __wrap_calloc(size_t count, size_t size)
{
    return refuseThisOne() ? nullptr : __real_calloc(count, size);
}
