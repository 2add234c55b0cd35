/*
** Platform message ports: the limits on incoming peers, read once from the
** environment, and the registry every part of the layer shares.
*/
#include "msgport_internal.h"

#include <cerrno>
#include <cmath>
#include <cstdint>

namespace msgport {

namespace {

/* Defaults: enough for a handful of services each sending the largest
** message at once, and for a peer trickling one byte a second. */
constexpr size_t kDefaultMaxConnections = 64;
constexpr size_t kDefaultMaxBuffered = 8 * 1024 * 1024;
constexpr double kDefaultFrameTimeout = 300.0;
constexpr double kDefaultIdleTimeout = 30.0;

/* A whole number in [low, high] from the environment, else fallback. */
size_t sizeSetting(const char* name, size_t fallback, size_t low, size_t high)
{
    const char* v = getenv(name);
    if (!v || !*v) return fallback;
    errno = 0;
    char* end = nullptr;
    unsigned long long n = strtoull(v, &end, 10);
    if (errno || *end || v[0] == '-' || n < low || n > high) {
        MSGPORT_LOGE("Ignoring %s: not a number from %zu to %zu", name, low, high);
        return fallback;
    }
    return size_t(n);
}

/* Seconds in [0.01, one day] from the environment, else fallback. */
double secondsSetting(const char* name, double fallback)
{
    const char* v = getenv(name);
    if (!v || !*v) return fallback;
    char* end = nullptr;
    double s = strtod(v, &end);
    if (*end || !std::isfinite(s) || s < 0.01 || s > 86400) {
        MSGPORT_LOGE("Ignoring %s: not a number of seconds from 0.01 to 86400", name);
        return fallback;
    }
    return s;
}

}  // namespace

unsigned char* ByteQueue::grow(size_t n)
{
    if (n > cap_ - size_) {
        size_t want = cap_ ? cap_ : 4096;
        while (want - size_ < n) {
            if (want > SIZE_MAX / 2) return nullptr;
            want *= 2;
        }
        auto* p = static_cast<unsigned char*>(realloc(data_, want));
        if (!p) return nullptr;
        data_ = p;
        cap_ = want;
    }
    unsigned char* at = data_ + size_;
    size_ += n;
    return at;
}

Registry& registry()
{
    static Registry* r = new Registry();
    return *r;
}

const Limits& limits()
{
    static const Limits l = {
        sizeSetting("MSGPORT_MAX_CONNECTIONS", kDefaultMaxConnections, 1, 100000),
        sizeSetting("MSGPORT_MAX_BUFFERED", kDefaultMaxBuffered, 4096, SIZE_MAX / 4),
        secondsSetting("MSGPORT_FRAME_TIMEOUT", kDefaultFrameTimeout),
        secondsSetting("MSGPORT_IDLE_TIMEOUT", kDefaultIdleTimeout),
    };
    return l;
}

}  // namespace msgport
