/*
** Platform message ports, incoming side: accepting peers on a port's
** listening socket, reading their frames and delivering each message on the
** main loop, within the budget every peer shares.
**
** Peers are untrusted. At most Limits::maxConnections connections are open
** at once (a newcomer pushes out the one that was quiet longest); the bytes
** of unfinished frames held for all peers together stay within
** Limits::maxBuffered (past it the frame that began first is dropped); and a
** started frame must be finished within Limits::frameTimeout and see a byte
** at least every Limits::idleTimeout. Each drop is one log line. Running out
** of descriptors pauses accepting for a moment instead of spinning.
*/
#include "msgport_frame.h"
#include "msgport_internal.h"

#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <new>

namespace msgport {

namespace {

/* Bytes read from one connection per wake-up, so one busy peer cannot
** starve the rest of the main loop. */
constexpr size_t kReadBudget = 256 * 1024;
/* Bytes asked for by one read. */
constexpr size_t kReadSize = 65536;
/* An emptied buffer larger than this gives its memory back. */
constexpr size_t kKeepCapacity = 1024 * 1024;
/* How long accepting pauses when descriptors run out. */
constexpr double kAcceptPause = 0.1;

/* Set while a message is being handed to a port's callback. */
const InConn* g_delivering = nullptr;
/* The record the outermost delivery parses each message into. */
Message g_message;
/* Descriptors ran out and that was logged; cleared when an accept works. */
bool g_fdShortageLogged = false;
/* Watches the deadlines while some peer holds an unfinished frame. */
Ecore_Timer* g_deadlineTimer = nullptr;

/* Keeps Registry::inBuffered equal to the bytes all buffers hold. */
void recount(InConn* c)
{
    Registry& r = registry();
    r.inBuffered = r.inBuffered - c->counted + c->buf.size();
    c->counted = c->buf.size();
}

void closeInConn(InConn* c)
{
    if (c->closed) return;
    c->closed = true;
    if (c->handler) ecore_main_fd_handler_del(c->handler);
    c->handler = nullptr;
    close(c->fd);
    c->fd = -1;
    c->buf.release();
    recount(c);
    registry().inConns--;
}

void dropInConn(InConn* c)
{
    LocalPort* port = c->port;
    closeInConn(c);
    if (!port) return;
    auto& v = port->conns;
    for (auto it = v.begin(); it != v.end(); ++it)
        if (it->get() == c) {
            v.erase(it);
            break;
        }
}

/* Drops a peer that broke a limit, saying which. */
void dropOffender(InConn* c, const char* why)
{
    MSGPORT_LOGE("Dropped a connection to port %s: %s", c->port ? c->port->name.c_str() : "(gone)",
                 why);
    dropInConn(c);
}

/* Every open incoming connection; a copy, so that dropping is safe. */
std::vector<std::shared_ptr<InConn>> allConnections()
{
    std::vector<std::shared_ptr<InConn>> all;
    for (auto& entry : registry().ports)
        all.insert(all.end(), entry.second->conns.begin(), entry.second->conns.end());
    return all;
}

/* Delivers every complete frame in the buffer; false when the stream is bad. */
bool deliverFrames(const std::shared_ptr<InConn>& c)
{
    size_t off = 0;
    bool ok = true;
    while (!c->closed) {
        /* Read again each time: a callback may have closed the connection. */
        const auto* data = reinterpret_cast<const unsigned char*>(c->buf.data()) + off;
        size_t have = c->buf.size() - off;
        if (have == 0) break;
        size_t frameSize = 0;
        FrameStatus st = peekFrame(data, have, &frameSize);
        if (st == FrameStatus::Incomplete) break;
        /* The outermost delivery reuses one record, whose names keep their
        ** memory from message to message; a callback's nested loop may
        ** deliver meanwhile, into a record of its own. */
        Message nested;
        Message& msg = g_delivering ? nested : g_message;
        if (st == FrameStatus::Bad ||
            !parsePayload(data + kFrameHeaderSize, frameSize - kFrameHeaderSize, &msg)) {
            ok = false;
            break;
        }
        off += frameSize;
        LocalPort* port = c->port;
        if (port && port->cb) {
            const InConn* outer = g_delivering; /* a callback may run a nested loop */
            g_delivering = c.get();
            port->cb(port->id, msg.senderApp.c_str(),
                     msg.senderPort.empty() ? nullptr : msg.senderPort.c_str(), c->trusted,
                     msg.body, port->userData);
            g_delivering = outer;
        }
        bundle_free(msg.body);
        msg.body = nullptr;
    }
    if (c->closed) return ok;
    c->buf.erase(off);
    if (c->buf.empty() && c->buf.capacity() > kKeepCapacity) c->buf.release();
    return ok;
}

Eina_Bool checkDeadlines(void*);

/* Starts the deadline watch if some peer holds an unfinished frame. */
void watchDeadlines()
{
    if (g_deadlineTimer || registry().inBuffered == 0) return;
    const Limits& l = limits();
    double tick = std::min(l.frameTimeout, l.idleTimeout) / 4;
    g_deadlineTimer = ecore_timer_add(std::clamp(tick, 0.005, 1.0), checkDeadlines, nullptr);
}

Eina_Bool checkDeadlines(void*)
{
    return guarded("Checking peer deadlines", ECORE_CALLBACK_CANCEL, [] {
        const Limits& l = limits();
        double now = ecore_time_get();
        for (auto& c : allConnections()) {
            if (c->closed || c->buf.empty()) continue;
            if (now - c->frameStart > l.frameTimeout)
                dropOffender(c.get(), "frame not finished in time");
            else if (now - c->lastByte > l.idleTimeout)
                dropOffender(c.get(), "frame stalled");
        }
        if (registry().inBuffered > 0) return ECORE_CALLBACK_RENEW;
        g_deadlineTimer = nullptr;
        return ECORE_CALLBACK_CANCEL;
    });
}

/* Past the budget, the peers whose unfinished frames began first go. */
void enforceBudget()
{
    Registry& r = registry();
    while (r.inBuffered > limits().maxBuffered) {
        std::shared_ptr<InConn> oldest;
        for (auto& c : allConnections())
            if (!c->closed && !c->buf.empty() && (!oldest || c->frameStart < oldest->frameStart))
                oldest = c;
        if (!oldest) return;
        dropOffender(oldest.get(), "over the budget for unfinished messages");
    }
}

/* Makes room for one more connection by dropping the one quiet longest. */
void enforceConnectionLimit()
{
    while (registry().inConns >= limits().maxConnections) {
        std::shared_ptr<InConn> quietest;
        for (auto& c : allConnections())
            if (!c->closed && (!quietest || c->lastByte < quietest->lastByte)) quietest = c;
        if (!quietest) return;
        dropOffender(quietest.get(), "too many connections");
    }
}

/* Reads what the peer sent, up to the per-wake budget; false at its end. */
bool readAvailable(InConn* c)
{
    size_t budget = kReadBudget;
    while (budget > 0) {
        size_t want = std::min(kReadSize, budget);
        unsigned char* at = c->buf.grow(want);
        if (!at) return false; /* without memory the stream cannot go on */
        ssize_t n = read(c->fd, at, want);
        c->buf.shrink(n > 0 ? want - size_t(n) : want);
        if (n > 0) {
            budget -= size_t(n);
            /* A short read emptied the socket: whatever comes next (more
            ** bytes or the end) wakes the handler again, so asking once
            ** more only to hear EAGAIN is a wasted system call. */
            if (size_t(n) < want) break;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        return false;
    }
    return true;
}

Eina_Bool onInConnReadable(void* data, Ecore_Fd_Handler*)
{
    std::shared_ptr<InConn> c = static_cast<InConn*>(data)->shared_from_this();
    if (c->closed) return ECORE_CALLBACK_RENEW;
    bool alive = guarded("Reading a message", false, [&] {
        bool hadPartial = !c->buf.empty();
        size_t before = c->buf.size();
        bool open = readAvailable(c.get());
        double now = ecore_time_get();
        if (c->buf.size() != before) c->lastByte = now;
        size_t held = c->buf.size();
        bool good = deliverFrames(c);
        if (c->closed) return true;
        /* A frame that began in this read (the buffer was empty, or whole
        ** frames went out ahead of it) starts its clock now. */
        if (!c->buf.empty() && (!hadPartial || c->buf.size() != held)) c->frameStart = now;
        recount(c.get());
        return good && open;
    });
    if (!alive && !c->closed) dropInConn(c.get());
    guarded("Checking peer limits", 0, [] {
        enforceBudget();
        watchDeadlines();
        return 0;
    });
    return ECORE_CALLBACK_RENEW;
}

/* Same user as us, or root; anyone else is dropped unheard. */
bool peerAllowed(int fd, InConn* c)
{
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return false;
    c->uid = cred.uid;
    c->trusted = cred.uid == getuid();
    return cred.uid == getuid() || cred.uid == 0;
}

Eina_Bool resumeAccepting(void* data)
{
    auto* port = static_cast<LocalPort*>(data);
    port->resumeTimer = nullptr;
    ecore_main_fd_handler_active_set(port->handler, ECORE_FD_READ);
    return ECORE_CALLBACK_CANCEL;
}

/* Out of descriptors, the pending connection keeps the socket readable:
** stop watching it for a moment rather than spin. */
void pauseAccepting(LocalPort* port, int why)
{
    if (!g_fdShortageLogged)
        MSGPORT_LOGE("Cannot accept connections on port %s: %s; retrying every %.0f ms",
                     port->name.c_str(), strerror(why), kAcceptPause * 1000);
    g_fdShortageLogged = true;
    if (port->resumeTimer) return;
    port->resumeTimer = ecore_timer_add(kAcceptPause, resumeAccepting, port);
    if (port->resumeTimer)
        ecore_main_fd_handler_active_set(port->handler, Ecore_Fd_Handler_Flags(0));
}

/* Takes an accepted connection in; it is closed on any failure. */
void adopt(LocalPort* port, int fd)
{
    std::shared_ptr<InConn> c;
    try {
        c = std::make_shared<InConn>();
        port->conns.reserve(port->conns.size() + 1);
    } catch (const std::bad_alloc&) {
        MSGPORT_LOGE("Accepting a connection: out of memory");
        close(fd);
        return;
    }
    if (!peerAllowed(fd, c.get()) || !guarded("Making room for a connection", false, [] {
            enforceConnectionLimit();
            return true;
        })) {
        close(fd);
        return;
    }
    c->fd = fd;
    c->port = port;
    c->lastByte = ecore_time_get();
    c->handler =
        ecore_main_fd_handler_add(fd, ECORE_FD_READ, onInConnReadable, c.get(), nullptr, nullptr);
    if (!c->handler) {
        close(fd);
        return;
    }
    port->conns.push_back(c); /* room was reserved: cannot throw */
    registry().inConns++;
}

}  // namespace

Eina_Bool onListenReadable(void* data, Ecore_Fd_Handler*)
{
    auto* port = static_cast<LocalPort*>(data);
    for (;;) {
        int fd = accept4(port->listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            int why = errno;
            if (why == EINTR || why == ECONNABORTED) continue;
            if (why == EMFILE || why == ENFILE || why == ENOBUFS || why == ENOMEM)
                pauseAccepting(port, why);
            break;
        }
        if (g_fdShortageLogged) {
            MSGPORT_LOGE("Accepting connections on port %s again", port->name.c_str());
            g_fdShortageLogged = false;
        }
        adopt(port, fd);
    }
    return ECORE_CALLBACK_RENEW;
}

void closePortConnections(LocalPort* port)
{
    /* A connection being read right now keeps its object alive through the
    ** reader's own reference; it sees closed and stops. */
    for (auto& c : port->conns) {
        closeInConn(c.get());
        c->port = nullptr;
    }
    port->conns.clear();
    if (port->resumeTimer) ecore_timer_del(port->resumeTimer);
    port->resumeTimer = nullptr;
}

bool currentSenderUid(uid_t* uid)
{
    if (!g_delivering) return false;
    *uid = g_delivering->uid;
    return true;
}

}  // namespace msgport
