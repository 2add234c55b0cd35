// qor_log: the tool's single levelled, timestamped log.
//
// Every module logs through QOR_LOGD/QOR_LOGW/QOR_LOGE. A line is written only
// when a log file is open and QOR_LOG_LEVEL admits its level; the tool itself
// never opens one, so its log lines are dropped unless a test or a host
// program calls QorOpenLog. No line may carry key, seed, identifier or
// property bytes: log names and result codes only.
#pragma once

enum {
    QOR_LEVEL_DEBUG = 2,
    QOR_LEVEL_WARNING = 4,
    QOR_LEVEL_ERROR = 5,
};

// Threshold: a line of level L is written when QOR_LOG_LEVEL <= L.
extern int QOR_LOG_LEVEL;

void QorOpenLog(const char* path);
void QorCloseLog(void);
void QorRewindLog(void);

// Writes "[timestamp][QOR] <LEVEL  > [func] message\n" when admitted.
void QorLogWrite(int level, const char* func, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

#define QOR_LOGD(...) QorLogWrite(QOR_LEVEL_DEBUG, __func__, __VA_ARGS__)
#define QOR_LOGW(...) QorLogWrite(QOR_LEVEL_WARNING, __func__, __VA_ARGS__)
#define QOR_LOGE(...) QorLogWrite(QOR_LEVEL_ERROR, __func__, __VA_ARGS__)

// The call-failure line "%s(%s) returned %d" at DEBUG level.
#define QOR_LOG_CALL_FAIL(callee, argText, code) \
    QOR_LOGD("%s(%s) returned %d", (callee), (argText), (int)(code))
