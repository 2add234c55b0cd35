/*
** Platform message ports: the registry of local ports, their listening
** sockets and incoming connections, and the cached outgoing connections.
**
** Every socket is non-blocking and watched by an Ecore fd handler, so all
** reading, writing and delivery happens on the main loop. One outgoing
** connection per destination keeps messages in order. Sent frames wait in
** that connection's queue until the current turn of the main loop ends (or
** the queue grows large) and leave then in as few writes as the peer's
** socket allows; unregistering a port writes what is still queued.
*/
#include "message_port.h"

#include "msgport_frame.h"
#include "msgport_paths.h"

#include <Ecore.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

/* Bytes read from one connection per wake-up, so one busy peer cannot
** starve the rest of the main loop. */
constexpr size_t kReadBudget = 256 * 1024;
/* Bytes allowed to wait for one slow peer before sends to it fail. */
constexpr size_t kMaxQueued = 16 * 1024 * 1024;
/* A queue this large is written at once rather than at the end of the turn. */
constexpr size_t kWriteNow = 64 * 1024;
/* Written bytes at the head of a queue are dropped once they reach this. */
constexpr size_t kCompactAt = 1024 * 1024;
/* Longest wait for slow peers when a port is unregistered. */
constexpr std::chrono::milliseconds kDrainWait(200);

struct LocalPort;

/* Bytes waiting: to be written to an outgoing connection, or read from an
** incoming one and not yet delivered. Frames are written and socket reads
** land straight in the space it grows by, so unlike a string it does not
** zero-fill that space first. */
class ByteQueue {
public:
    ByteQueue() = default;
    ByteQueue(const ByteQueue&) = delete;
    ByteQueue& operator=(const ByteQueue&) = delete;
    ~ByteQueue() { free(data_); }

    const char* data() const { return reinterpret_cast<const char*>(data_); }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void clear() { size_ = 0; }

    /* Removes the first n bytes (n <= size()). */
    void erase(size_t n)
    {
        memmove(data_, data_ + n, size_ - n);
        size_ -= n;
    }

    /* Gives back the last n bytes (n <= size()) of what grow handed out. */
    void shrink(size_t n) { size_ -= n; }

    /* n more bytes at the end for the caller to fill; null without memory. */
    unsigned char* grow(size_t n)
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

private:
    unsigned char* data_ = nullptr;
    size_t size_ = 0;
    size_t cap_ = 0;
};

struct InConn : std::enable_shared_from_this<InConn> {
    int fd = -1;
    bool trusted = false;
    Ecore_Fd_Handler* handler = nullptr;
    LocalPort* port = nullptr;
    ByteQueue buf;
    bool closed = false;
};

struct LocalPort {
    int id = 0;
    std::string name;
    std::string path;
    message_port_message_cb cb = nullptr;
    void* userData = nullptr;
    int listenFd = -1;
    Ecore_Fd_Handler* handler = nullptr;
    std::vector<std::shared_ptr<InConn>> conns;
};

struct OutConn {
    std::string key; /* app '/' port */
    int fd = -1;
    Ecore_Fd_Handler* handler = nullptr;
    ByteQueue queue;
    size_t queueOff = 0;
    bool wantsWrite = false; /* the fd handler also waits for writability */
};

struct Registry {
    int nextId = 1;
    std::map<int, std::unique_ptr<LocalPort>> ports;
    std::map<std::string, std::unique_ptr<OutConn>> out; /* key: app '/' port */
};

/* Never destroyed: connections may outlive static destruction order. */
Registry& registry()
{
    static Registry* r = new Registry();
    return *r;
}

void closeInConn(InConn* c)
{
    if (c->closed) return;
    c->closed = true;
    if (c->handler) ecore_main_fd_handler_del(c->handler);
    c->handler = nullptr;
    close(c->fd);
    c->fd = -1;
    c->buf.clear();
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
        msgport::FrameStatus st = msgport::peekFrame(data, have, &frameSize);
        if (st == msgport::FrameStatus::Incomplete) break;
        msgport::Message msg;
        if (st == msgport::FrameStatus::Bad ||
            !msgport::parsePayload(data + msgport::kFrameHeaderSize,
                                   frameSize - msgport::kFrameHeaderSize, &msg)) {
            ok = false;
            break;
        }
        off += frameSize;
        LocalPort* port = c->port;
        if (port && port->cb)
            port->cb(port->id, msg.senderApp.c_str(),
                     msg.senderPort.empty() ? nullptr : msg.senderPort.c_str(), c->trusted,
                     msg.body, port->userData);
        bundle_free(msg.body);
    }
    if (!c->closed) c->buf.erase(off);
    return ok;
}

Eina_Bool onInConnReadable(void* data, Ecore_Fd_Handler*)
{
    std::shared_ptr<InConn> c = static_cast<InConn*>(data)->shared_from_this();
    if (c->closed) return ECORE_CALLBACK_RENEW;
    size_t budget = kReadBudget;
    bool eof = false;
    /* Bytes are read straight into the connection's buffer. */
    constexpr size_t kReadSize = 65536;
    while (budget > 0) {
        size_t want = kReadSize < budget ? kReadSize : budget;
        unsigned char* at = c->buf.grow(want);
        if (!at) {
            eof = true; /* without memory the stream cannot go on */
            break;
        }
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
        eof = true;
        break;
    }
    if (!deliverFrames(c) || eof) dropInConn(c.get());
    return ECORE_CALLBACK_RENEW;
}

/* Same user as us, or root; anyone else is dropped unheard. */
bool peerAllowed(int fd, bool* trusted)
{
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return false;
    *trusted = cred.uid == getuid();
    return cred.uid == getuid() || cred.uid == 0;
}

Eina_Bool onListenReadable(void* data, Ecore_Fd_Handler*)
{
    auto* port = static_cast<LocalPort*>(data);
    for (;;) {
        int fd = accept4(port->listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            break;
        }
        bool trusted = false;
        if (!peerAllowed(fd, &trusted)) {
            close(fd);
            continue;
        }
        std::shared_ptr<InConn> c(new (std::nothrow) InConn());
        if (!c) {
            close(fd);
            continue;
        }
        c->fd = fd;
        c->trusted = trusted;
        c->port = port;
        c->handler = ecore_main_fd_handler_add(fd, ECORE_FD_READ, onInConnReadable, c.get(),
                                               nullptr, nullptr);
        if (!c->handler) {
            close(fd);
            continue;
        }
        port->conns.push_back(c);
    }
    return ECORE_CALLBACK_RENEW;
}

/* Binds the port's socket. A socket file nobody listens on is a leftover of
** a process that died and is replaced; a live one means the port is taken. */
int bindPort(int fd, const sockaddr_un& addr)
{
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
        return MESSAGE_PORT_ERROR_NONE;
    if (errno != EADDRINUSE) return MESSAGE_PORT_ERROR_IO_ERROR;
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return MESSAGE_PORT_ERROR_IO_ERROR;
    int alive = connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    int why = errno;
    close(probe);
    if (alive || why != ECONNREFUSED) return MESSAGE_PORT_ERROR_IO_ERROR;
    unlink(addr.sun_path);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return MESSAGE_PORT_ERROR_IO_ERROR;
    return MESSAGE_PORT_ERROR_NONE;
}

int openListener(const char* name, std::string* path, int* fdOut)
{
    const char* app = msgport::ownAppId();
    if (!app) return MESSAGE_PORT_ERROR_NO_APP_ID;
    sockaddr_un addr;
    int rc = msgport::portAddress(app, name, &addr);
    if (rc != MESSAGE_PORT_ERROR_NONE) return rc;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return MESSAGE_PORT_ERROR_IO_ERROR;
    rc = bindPort(fd, addr);
    if (rc == MESSAGE_PORT_ERROR_NONE && listen(fd, 128) != 0) {
        unlink(addr.sun_path);
        rc = MESSAGE_PORT_ERROR_IO_ERROR;
    }
    if (rc != MESSAGE_PORT_ERROR_NONE) {
        close(fd);
        return rc;
    }
    *path = addr.sun_path;
    *fdOut = fd;
    return MESSAGE_PORT_ERROR_NONE;
}

void stopFlusher();

void closeOutConn(const std::string& key)
{
    auto& out = registry().out;
    auto it = out.find(key);
    if (it == out.end()) return;
    OutConn* c = it->second.get();
    if (c->handler) ecore_main_fd_handler_del(c->handler);
    close(c->fd);
    out.erase(it);
    if (out.empty()) stopFlusher();
    ecore_shutdown();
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
        return false;
    }
    bool pending = c->queueOff < c->queue.size();
    if (!pending) {
        c->queue.clear();
        c->queueOff = 0;
    } else if (c->queueOff >= kCompactAt) {
        /* A peer that never catches up must not keep what it already took. */
        c->queue.erase(c->queueOff);
        c->queueOff = 0;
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
    if (ecore_main_fd_handler_active_get(h, ECORE_FD_READ)) {
        /* The peer never writes to us: readable means it closed or failed. */
        char b;
        ssize_t n = recv(c->fd, &b, 1, MSG_DONTWAIT | MSG_PEEK);
        broken = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }
    if (!broken && ecore_main_fd_handler_active_get(h, ECORE_FD_WRITE)) broken = !flushQueue(c);
    if (broken) closeOutConn(std::string(c->key));
    return ECORE_CALLBACK_RENEW;
}

int connectTo(const char* app, const char* port, const std::string& key, OutConn** out)
{
    sockaddr_un addr;
    int rc = msgport::portAddress(app, port, &addr);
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
    std::unique_ptr<OutConn> c(new (std::nothrow) OutConn());
    if (!c) {
        close(fd);
        return MESSAGE_PORT_ERROR_OUT_OF_MEMORY;
    }
    ecore_init();
    c->key = key;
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

/* True when the peer of an idle cached connection has gone away. */
bool peerGone(OutConn* c)
{
    char b;
    ssize_t n = recv(c->fd, &b, 1, MSG_DONTWAIT | MSG_PEEK);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

/* Writes the queues before the main loop waits again, in every turn in
** which something was queued: frames sent in one turn of the loop (the
** chunks of a result) leave in few large writes. The idle enterer stays
** while there are outgoing connections, since adding one per turn cost
** more than the send it served. */
Ecore_Idle_Enterer* g_flusher = nullptr;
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

Eina_Bool flushAll(void*)
{
    if (g_queued) {
        g_queued = false;
        g_inFlushAll = true;
        std::vector<std::string> broken;
        for (auto& entry : registry().out)
            if (!entry.second->queue.empty() && !flushQueue(entry.second.get()))
                broken.push_back(entry.first);
        for (const auto& key : broken) closeOutConn(key);
        g_inFlushAll = false;
    }
    if (registry().out.empty()) {
        g_flusher = nullptr;
        return ECORE_CALLBACK_CANCEL;
    }
    return ECORE_CALLBACK_RENEW;
}

/* Queues the frame on the destination's connection. The queue is written
** when it grows large, or else when this turn of the main loop ends. A
** cached connection whose peer went away is replaced first. */
int sendFrame(const char* app, const char* port, const char* self, bundle* message,
              size_t frameSize)
{
    const std::string key = std::string(app) + "/" + port;
    auto& out = registry().out;
    auto it = out.find(key);
    if (it != out.end() && it->second->queue.empty() && peerGone(it->second.get())) {
        closeOutConn(key);
        it = out.end();
    }
    OutConn* c = nullptr;
    if (it == out.end()) {
        int rc = connectTo(app, port, key, &c);
        if (rc != MESSAGE_PORT_ERROR_NONE) return rc;
    } else {
        c = it->second.get();
    }
    if (c->queue.size() - c->queueOff + frameSize > kMaxQueued)
        return MESSAGE_PORT_ERROR_RESOURCE_UNAVAILABLE;
    /* The frame is built in place at the queue's end. */
    unsigned char* at = c->queue.grow(frameSize);
    if (!at) return MESSAGE_PORT_ERROR_OUT_OF_MEMORY;
    msgport::writeFrame(self, nullptr, message, frameSize, at);
    if (c->queue.size() - c->queueOff >= kWriteNow) {
        if (!flushQueue(c)) {
            closeOutConn(key);
            return MESSAGE_PORT_ERROR_IO_ERROR;
        }
    } else {
        g_queued = true;
        if (!g_flusher) g_flusher = ecore_idle_enterer_before_add(flushAll, nullptr);
        if (!g_flusher && !flushQueue(c)) {
            closeOutConn(key);
            return MESSAGE_PORT_ERROR_IO_ERROR;
        }
    }
    return MESSAGE_PORT_ERROR_NONE;
}

/* Before a port goes away (typically at teardown, right before the process
** ends) whatever is still queued is written, waiting at most kDrainWait. */
void drainQueues()
{
    g_queued = false;
    auto deadline = std::chrono::steady_clock::now() + kDrainWait;
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<std::string> broken;
        for (auto& entry : registry().out) {
            OutConn* c = entry.second.get();
            if (c->queue.empty()) continue;
            if (!flushQueue(c))
                broken.push_back(entry.first);
            else if (!c->queue.empty())
                fds.push_back({c->fd, POLLOUT, 0});
        }
        for (const auto& key : broken) closeOutConn(key);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (fds.empty() || left.count() <= 0) return;
        poll(fds.data(), fds.size(), int(left.count()));
    }
}

}  // namespace

extern "C" {

int message_port_register_local_port(const char* local_port, message_port_message_cb callback,
                                     void* user_data)
{
    if (!msgport::validName(local_port) || !callback) return MESSAGE_PORT_ERROR_INVALID_PARAMETER;
    Registry& r = registry();
    for (auto& entry : r.ports)
        if (entry.second->name == local_port) {
            entry.second->cb = callback;
            entry.second->userData = user_data;
            return entry.first;
        }
    std::unique_ptr<LocalPort> port(new (std::nothrow) LocalPort());
    if (!port) return MESSAGE_PORT_ERROR_OUT_OF_MEMORY;
    int rc = openListener(local_port, &port->path, &port->listenFd);
    if (rc != MESSAGE_PORT_ERROR_NONE) return rc;
    ecore_init();
    port->handler = ecore_main_fd_handler_add(port->listenFd, ECORE_FD_READ, onListenReadable,
                                              port.get(), nullptr, nullptr);
    if (!port->handler) {
        close(port->listenFd);
        unlink(port->path.c_str());
        ecore_shutdown();
        return MESSAGE_PORT_ERROR_IO_ERROR;
    }
    port->id = r.nextId++;
    port->name = local_port;
    port->cb = callback;
    port->userData = user_data;
    int id = port->id;
    r.ports[id] = std::move(port);
    return id;
}

int message_port_unregister_local_port(int local_port_id)
{
    Registry& r = registry();
    auto it = r.ports.find(local_port_id);
    if (it == r.ports.end()) return MESSAGE_PORT_ERROR_INVALID_PARAMETER;
    drainQueues();
    std::unique_ptr<LocalPort> port = std::move(it->second);
    r.ports.erase(it);
    /* A connection being read right now keeps its object alive through the
    ** reader's own reference; it sees closed and stops. */
    for (auto& c : port->conns) {
        closeInConn(c.get());
        c->port = nullptr;
    }
    port->conns.clear();
    ecore_main_fd_handler_del(port->handler);
    close(port->listenFd);
    unlink(port->path.c_str());
    ecore_shutdown();
    return MESSAGE_PORT_ERROR_NONE;
}

int message_port_send_message(const char* remote_app_id, const char* remote_port, bundle* message)
{
    if (!msgport::validName(remote_app_id) || !msgport::validName(remote_port) || !message)
        return MESSAGE_PORT_ERROR_INVALID_PARAMETER;
    const char* self = msgport::ownAppId();
    if (!self) return MESSAGE_PORT_ERROR_NO_APP_ID;
    size_t frameSize = 0;
    int rc = msgport::frameSize(self, nullptr, message, &frameSize);
    if (rc != MESSAGE_PORT_ERROR_NONE) return rc;
    return sendFrame(remote_app_id, remote_port, self, message, frameSize);
}

}  // extern "C"
