// qor_settings: see qor_settings.h.
#include "qor_settings.h"

namespace {
int reloadFlag = 0;
}

void QorReloadFlagON(void) { reloadFlag = 1; }
void QorReloadFlagOFF(void) { reloadFlag = 0; }
int QorGetReloadFlag(void) { return reloadFlag; }
