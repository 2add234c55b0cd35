// ss_counters: see ss_counters.h.
#include "ss_counters.h"

SSCounters ssCounters = {0, 0, 0, 0, 0};
