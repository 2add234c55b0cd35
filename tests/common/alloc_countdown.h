// alloc_countdown: for a test binary linked with --wrap=malloc and
// --wrap=calloc (link alloc_countdown.cpp into it): every allocation of the
// code under test passes a countdown that can refuse one chosen call.
#pragma once

// Allocations seen since the last AllocCountdownArm (or the start).
long AllocCallsSeen();

// How many allocations were refused since the last AllocCountdownArm.
int AllocRefused();

// Refuses the nth allocation from now (1: the next one); 0 refuses none.
// Resets both counts.
void AllocCountdownArm(long nth);

// Refuses no further allocation; the counts stay as they are.
void AllocCountdownDisarm();

// Runs call with the nth allocation refused, then disarms the countdown.
template <typename F>
int WithRefusedAllocation(long nth, F call)
{
    AllocCountdownArm(nth);
    int rc = call();
    AllocCountdownDisarm();
    return rc;
}
