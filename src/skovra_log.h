/*
** The client library's log lines: platform logger, tag "KOVRA-APPSDK".
*/
#ifndef KOVRA_CLIENT_SKOVRA_LOG_H
#define KOVRA_CLIENT_SKOVRA_LOG_H

#include "dlog.h"

#define KOVRA_LOG_TAG "KOVRA-APPSDK"
#define KOVRA_LOGD(...) dlog_print(DLOG_DEBUG, KOVRA_LOG_TAG, __VA_ARGS__)
#define KOVRA_LOGE(...) dlog_print(DLOG_ERROR, KOVRA_LOG_TAG, __VA_ARGS__)

/* printf's %s must never see a null pointer. */
#define KOVRA_TEXT(s) ((s) ? (s) : "(null)")

#endif
