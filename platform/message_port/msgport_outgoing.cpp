/*
** Platform message ports, outgoing side: one cached connection per
** destination (application and port), so that messages to it arrive in the
** order they were sent.
**
** Each frame is built in place at the end of its connection's queue. The
** first frame of a turn of the main loop to an idle connection is written
** at once; later ones wait until the turn ends or until 64 KiB are queued,
** so that the chunks of a long result leave in a few large writes. Writes
** never block: what the peer's socket does not take waits until it is
** writable, and a send that would leave more than 16 MiB waiting for one
** peer fails.
**
** A peer never writes to us: whatever it does write is read and thrown away
** (logged once per connection), so that it neither wakes the loop forever
** nor hides the peer's close, which closes our side too. When a connection
** breaks with frames not yet wholly written, it is opened again once and
** those frames are sent again from their start; frames that cannot be
** delivered are logged as lost. Unregistering a port writes what is still
** queued, waiting at most 200 ms for slow peers.
*/
#include "msgport_frame.h"
#include "msgport_internal.h"
#include "msgport_paths.h"
#include "wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

namespace msgport {

namespace {

/* Bytes allowed to wait for one slow peer before sends to it fail. */
constexpr size_t kMaxQueued = 16 * 1024 * 1024;
/* A queue this large is written at once rather than at the end of the turn. */
constexpr size_t kWriteNow = 64 * 1024;
/* Written frames at the head of a queue are dropped once they reach this. */
constexpr size_t kCompactAt = 1024 * 1024;
/* Longest wait for slow peers when a port is unregistered. */
constexpr std::chrono::milliseconds kDrainWait(200);
/* Bytes of a peer's unexpected writes read per wake-up. */
constexpr size_t kStrayBudget = 64 * 1024;

/* Writes the queues before the main loop waits again, in every turn in
** which something was queued: frames sent in one turn of the loop (the
** chunks of a result) leave in few large writes. The idle enterer stays
** while there are outgoing connections, since adding one per turn cost
** more than the send it served. */
Ecore_Idle_Enterer* g_flusher = nullptr;
/* The connection the last message went to: a service and an application
** talk to one peer each, so most sends find it without building the
** destination's key and searching the cache. */
OutConn* g_lastOut = nullptr;
bool g_queued = false; /* a queue has bytes for the end of this turn */
bool g_inFlushAll = false;

void stopFlusher()
{
    /* Inside flushAll the enterer ends by returning CANCEL instead. */
    if (g_flusher && !g_inFlushAll) {
        ecore_idle_enterer_del(g_flusher);
        g_flusher = nullptr;
    }
}

void closeOutConn(const std::string& key)
{
    auto& out = registry().out;
    auto it = out.find(key);
    if (it == out.end()) return;
    OutConn* c = it->second.get();
    if (g_lastOut == c) g_lastOut = nullptr;
    if (c->handler) ecore_main_fd_handler_del(c->handler);
    close(c->fd);
    out.erase(it);
    if (out.empty()) stopFlusher();
    ecore_shutdown();
}

/* Size of the frame at off, which the queue holds whole: we wrote it. */
size_t frameAt(const OutConn* c, size_t off)
{
    const auto* p = reinterpret_cast<const unsigned char*>(c->queue.data()) + off;
    return kFrameHeaderSize + wire::getU32(p + 4);
}

/* Moves frameOff past the frames written whole. */
void advanceFrames(OutConn* c)
{
    while (c->frameOff < c->queueOff) {
        size_t len = frameAt(c, c->frameOff);
        if (c->queueOff - c->frameOff < len) break;
        c->frameOff += len;
        c->freshConnection = false;
    }
}

size_t framesFrom(const OutConn* c, size_t off)
{
    size_t n = 0;
    for (; off < c->queue.size(); off += frameAt(c, off)) n++;
    return n;
}

/* Reads and throws away what the peer wrote. False when it closed or failed. */
bool discardStrayBytes(OutConn* c)
{
    char scratch[4096];
    for (size_t budget = kStrayBudget; budget > 0;) {
        ssize_t n = recv(c->fd, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n > 0) {
            if (!c->warnedStray)
                MSGPORT_LOGE("Discarding bytes that %s wrote on a connection we only send on",
                             c->key.c_str());
            c->warnedStray = true;
            budget -= std::min(budget, size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
}

Eina_Bool onOutConnEvent(void* data, Ecore_Fd_Handler* h);

int openConnection(const std::string& app, const std::string& port, int* fdOut)
{
    sockaddr_un addr;
    int rc = portAddress(app.c_str(), port.c_str(), &addr);
    if (rc != MESSAGE_PORT_ERROR_NONE) return rc;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return MESSAGE_PORT_ERROR_IO_ERROR;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        int why = errno;
        close(fd);
        if (why == ENOENT || why == ECONNREFUSED) return MESSAGE_PORT_ERROR_PORT_NOT_FOUND;
        if (why == EAGAIN) return MESSAGE_PORT_ERROR_RESOURCE_UNAVAILABLE;
        return MESSAGE_PORT_ERROR_IO_ERROR;
    }
    *fdOut = fd;
    return MESSAGE_PORT_ERROR_NONE;
}

/* Opens the connection again after it broke, to resend the frames not
** wholly written. Only once until a frame gets through, so that a peer
** which keeps hanging up cannot keep us reconnecting. Returns 0 or a
** MESSAGE_PORT_ERROR_* code. */
int reconnect(OutConn* c)
{
    if (c->freshConnection) return MESSAGE_PORT_ERROR_IO_ERROR;
    int fd = -1;
    int rc = openConnection(c->app, c->port, &fd);
    if (rc != MESSAGE_PORT_ERROR_NONE) return rc;
    Ecore_Fd_Handler* h =
        ecore_main_fd_handler_add(fd, ECORE_FD_READ, onOutConnEvent, c, nullptr, nullptr);
    if (!h) {
        close(fd);
        return MESSAGE_PORT_ERROR_IO_ERROR;
    }
    ecore_main_fd_handler_del(c->handler);
    close(c->fd);
    c->fd = fd;
    c->handler = h;
    c->wantsWrite = false;
    c->warnedStray = false;
    c->freshConnection = true;
    MSGPORT_LOGW("Connection to %s broke; sending %zu messages again", c->key.c_str(),
                 framesFrom(c, c->frameOff));
    c->queueOff = c->frameOff;
    return MESSAGE_PORT_ERROR_NONE;
}

bool flushQueue(OutConn* c);

/* The connection broke: resend what was not wholly written on a new one, or
** give it up, saying what was lost. Returns 0 when the connection goes on,
** else why it could not. */
int recoverOrClose(OutConn* c)
{
    int rc = MESSAGE_PORT_ERROR_NONE;
    if (c->frameOff < c->queue.size()) {
        rc = reconnect(c);
        if (rc == MESSAGE_PORT_ERROR_NONE && flushQueue(c)) return rc;
        if (rc == MESSAGE_PORT_ERROR_NONE) rc = MESSAGE_PORT_ERROR_IO_ERROR;
        MSGPORT_LOGE("Lost %zu messages to %s: the connection broke", framesFrom(c, c->frameOff),
                     c->key.c_str());
    }
    closeOutConn(std::string(c->key));
    return rc == MESSAGE_PORT_ERROR_NONE ? MESSAGE_PORT_ERROR_IO_ERROR : rc;
}

/* Writes what the socket takes. Returns false when the connection broke. */
bool flushQueue(OutConn* c)
{
    while (c->queueOff < c->queue.size()) {
        ssize_t n = send(c->fd, c->queue.data() + c->queueOff, c->queue.size() - c->queueOff,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c->queueOff += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        advanceFrames(c);
        return false;
    }
    advanceFrames(c);
    bool pending = c->queueOff < c->queue.size();
    if (!pending) {
        c->queue.clear();
        c->queueOff = c->frameOff = 0;
    } else if (c->frameOff >= kCompactAt) {
        /* A peer that never catches up must not keep what it already took. */
        c->queue.erase(c->frameOff);
        c->queueOff -= c->frameOff;
        c->frameOff = 0;
    }
    if (pending != c->wantsWrite) {
        c->wantsWrite = pending;
        ecore_main_fd_handler_active_set(
            c->handler,
            pending ? Ecore_Fd_Handler_Flags(ECORE_FD_READ | ECORE_FD_WRITE) : ECORE_FD_READ);
    }
    return true;
}

Eina_Bool onOutConnEvent(void* data, Ecore_Fd_Handler* h)
{
    auto* c = static_cast<OutConn*>(data);
    bool broken = false;
    if (ecore_main_fd_handler_active_get(h, ECORE_FD_READ)) broken = !discardStrayBytes(c);
    if (!broken && ecore_main_fd_handler_active_get(h, ECORE_FD_WRITE)) broken = !flushQueue(c);
    if (broken) guarded("Closing a connection", 0, [c] { return recoverOrClose(c); });
    return ECORE_CALLBACK_RENEW;
}

int connectTo(const char* app, const char* port, const std::string& key, OutConn** out)
{
    int fd = -1;
    int rc = openConnection(app, port, &fd);
    if (rc != MESSAGE_PORT_ERROR_NONE) return rc;
    std::unique_ptr<OutConn> c(new (std::nothrow) OutConn());
    if (!c) {
        close(fd);
        return MESSAGE_PORT_ERROR_OUT_OF_MEMORY;
    }
    ecore_init();
    c->key = key;
    c->app = app;
    c->port = port;
    c->fd = fd;
    c->handler =
        ecore_main_fd_handler_add(fd, ECORE_FD_READ, onOutConnEvent, c.get(), nullptr, nullptr);
    if (!c->handler) {
        close(fd);
        ecore_shutdown();
        return MESSAGE_PORT_ERROR_IO_ERROR;
    }
    *out = c.get();
    registry().out[key] = std::move(c);
    return MESSAGE_PORT_ERROR_NONE;
}

Eina_Bool flushAll(void*)
{
    return guarded("Writing messages", ECORE_CALLBACK_RENEW, [] {
        if (g_queued) {
            g_queued = false;
            g_inFlushAll = true;
            std::vector<OutConn*> broken;
            for (auto& entry : registry().out) {
                entry.second->sentThisTurn = false;
                if (!entry.second->queue.empty() && !flushQueue(entry.second.get()))
                    broken.push_back(entry.second.get());
            }
            for (OutConn* c : broken) recoverOrClose(c);
            g_inFlushAll = false;
        }
        if (registry().out.empty()) {
            g_flusher = nullptr;
            return ECORE_CALLBACK_CANCEL;
        }
        return ECORE_CALLBACK_RENEW;
    });
}

}  // namespace

/* Queues the frame on the destination's connection. The first frame of a
** turn of the main loop to an idle connection is written at once, so that a
** lone reply leaves without waiting for the turn to end; later ones wait
** until the queue grows large or the turn ends (the chunks of a result
** leave in few large writes). A peer that closed is noticed by the write
** itself: a Unix socket refuses it at once, and the frame goes again on a
** new connection. */
OutConn* cachedConnection(const char* app, const char* port)
{
    OutConn* c = g_lastOut;
    return c && strcmp(c->app.c_str(), app) == 0 && strcmp(c->port.c_str(), port) == 0 ? c
                                                                                       : nullptr;
}

int sendFrame(const char* app, const char* port, const char* self, bundle* message,
              size_t frameSize)
{
    OutConn* c = cachedConnection(app, port);
    if (!c) {
        const std::string key = std::string(app) + "/" + port;
        auto& out = registry().out;
        auto it = out.find(key);
        if (it == out.end()) {
            int rc = connectTo(app, port, key, &c);
            if (rc != MESSAGE_PORT_ERROR_NONE) return rc;
        } else {
            c = it->second.get();
        }
        g_lastOut = c;
    }
    if (frameSize > kMaxQueued - (c->queue.size() - c->frameOff))
        return MESSAGE_PORT_ERROR_RESOURCE_UNAVAILABLE;
    bool idle = c->queue.empty() && !c->sentThisTurn;
    /* The frame is built in place at the queue's end. */
    unsigned char* at = c->queue.grow(frameSize);
    if (!at) return MESSAGE_PORT_ERROR_OUT_OF_MEMORY;
    writeFrame(self, nullptr, message, frameSize, at);
    c->sentThisTurn = true;
    g_queued = true;
    if (!g_flusher) g_flusher = ecore_idle_enterer_before_add(flushAll, nullptr);
    bool now = idle || !g_flusher || c->queue.size() - c->queueOff >= kWriteNow;
    if (now && !flushQueue(c)) return recoverOrClose(c);
    return MESSAGE_PORT_ERROR_NONE;
}

void drainQueues()
{
    g_queued = false;
    auto deadline = std::chrono::steady_clock::now() + kDrainWait;
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<OutConn*> broken;
        for (auto& entry : registry().out) {
            OutConn* c = entry.second.get();
            if (c->queue.empty()) continue;
            if (!flushQueue(c))
                broken.push_back(c);
            else if (!c->queue.empty())
                fds.push_back({c->fd, POLLOUT, 0});
        }
        for (OutConn* c : broken) recoverOrClose(c);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (fds.empty() || left.count() <= 0) return;
        poll(fds.data(), fds.size(), int(left.count()));
    }
}

}  // namespace msgport
