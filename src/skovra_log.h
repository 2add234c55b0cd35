/*
** The client library's log lines: platform logger, tag "KOVRA-APPSDK".
*/
#ifndef KOVRA_CLIENT_SKOVRA_LOG_H
#define KOVRA_CLIENT_SKOVRA_LOG_H

#include "dlog.h"

#define KOVRA_LOG_TAG "KOVRA-APPSDK"
/* A debug line below the threshold costs one call: its arguments are not
** even built. */
#define KOVRA_LOGD(...) \
    (dlog_wants(DLOG_DEBUG) ? dlog_print(DLOG_DEBUG, KOVRA_LOG_TAG, __VA_ARGS__) : 0)
#define KOVRA_LOGE(...) dlog_print(DLOG_ERROR, KOVRA_LOG_TAG, __VA_ARGS__)

/* printf's %s must never see a null pointer. */
#define KOVRA_TEXT(s) ((s) ? (s) : "(null)")

#endif
