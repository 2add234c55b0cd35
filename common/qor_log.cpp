// qor_log: see qor_log.h.
#include "qor_log.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

// Keeps one process-wide log stream that is opened, rewound, written and closed under a single
// mutex. Opening and rewinding both truncate the file, and a line arriving while no stream is open
// is dropped. Each written line is flushed before the lock is released, so lines from several
// threads do not mix.
int QOR_LOG_LEVEL = QOR_LEVEL_WARNING;

namespace {

struct QorLogInstance {
    char* path;
    FILE* stream;
    pthread_mutex_t lock;
};

// path is a heap copy owned by this record, kept because a rewind reopens the file by name.
QorLogInstance g_log = {nullptr, nullptr, PTHREAD_MUTEX_INITIALIZER};

// The words are padded to seven characters so that the columns after them line up.
const char* levelWord(int level)
{
    switch (level) {
        case QOR_LEVEL_DEBUG:
            return "DEBUG  ";
        case QOR_LEVEL_WARNING:
            return "WARNING";
        case QOR_LEVEL_ERROR:
            return "ERROR  ";
        default:
            return "       ";
    }
}

// Gives an empty string on failure; the second memset is needed because strftime leaves the buffer
// unspecified when it returns 0.
void formatTimestamp(char* out, size_t outSize)
{
    memset(out, 0, outSize);
    time_t now = time(nullptr);
    struct tm utc;
    if (gmtime_r(&now, &utc) == nullptr) return;
    if (strftime(out, outSize, "%Y-%m-%d UTC %H:%M:%S", &utc) == 0) memset(out, 0, outSize);
}

}  // namespace

void QorOpenLog(const char* path)
{
    if (path == nullptr || path[0] == '\0') return;
    pthread_mutex_lock(&g_log.lock);
    // Copied before the old stream is closed, so a failed allocation leaves the current log
    // running.
    char* copy = strdup(path);
    if (copy != nullptr) {
        if (g_log.stream != nullptr) fclose(g_log.stream);
        free(g_log.path);
        g_log.path = copy;
        // If this fails, stream is null and lines are dropped until a later QorOpenLog succeeds.
        g_log.stream = fopen(copy, "w");
    }
    pthread_mutex_unlock(&g_log.lock);
}

void QorCloseLog(void)
{
    pthread_mutex_lock(&g_log.lock);
    if (g_log.stream != nullptr) fclose(g_log.stream);
    g_log.stream = nullptr;
    free(g_log.path);
    g_log.path = nullptr;
    pthread_mutex_unlock(&g_log.lock);
}

void QorRewindLog(void)
{
    pthread_mutex_lock(&g_log.lock);
    if (g_log.stream != nullptr) {
        fclose(g_log.stream);
        g_log.stream = fopen(g_log.path, "w");
    }
    pthread_mutex_unlock(&g_log.lock);
}

void QorLogWrite(int level, const char* func, const char* fmt, ...)
{
    // Tested once without the lock so a suppressed level costs nothing.
    if (QOR_LOG_LEVEL > level) return;
    pthread_mutex_lock(&g_log.lock);
    // Looked at again under the lock, since another thread may have closed the log meanwhile.
    if (QOR_LOG_LEVEL <= level && g_log.stream != nullptr) {
        char stamp[40];
        formatTimestamp(stamp, sizeof stamp);
        fprintf(g_log.stream, "[%s][QOR] <%s> [%s] ", stamp, levelWord(level),
                func != nullptr ? func : "");
        va_list ap;
        va_start(ap, fmt);
        vfprintf(g_log.stream, fmt, ap);
        va_end(ap);
        fputc('\n', g_log.stream);
        fflush(g_log.stream);
    }
    pthread_mutex_unlock(&g_log.lock);
}
