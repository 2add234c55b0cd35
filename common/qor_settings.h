// qor_settings: the process-wide settings of one tool run that belong to no
// layer above common: the reload flag. (The storage capacity is ss/'s:
// ss_capacity.)
#pragma once

void QorReloadFlagON(void);
void QorReloadFlagOFF(void);
int QorGetReloadFlag(void);
