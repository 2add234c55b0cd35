/*
** Platform message ports, inside: the registry of local ports, incoming
** connections and cached outgoing connections shared by the files of this
** layer, the byte queue they buffer in, and the layer's limits.
*/
#ifndef KOVRA_MSGPORT_INTERNAL_H
#define KOVRA_MSGPORT_INTERNAL_H

#include <Ecore.h>
#include <sys/types.h>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dlog.h"
#include "message_port.h"

#define MSGPORT_LOG_TAG "MESSAGE_PORT"
#define MSGPORT_LOGE(...) dlog_print(DLOG_ERROR, MSGPORT_LOG_TAG, __VA_ARGS__)
#define MSGPORT_LOGW(...) dlog_print(DLOG_WARN, MSGPORT_LOG_TAG, __VA_ARGS__)

namespace msgport {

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
    size_t capacity() const { return cap_; }
    bool empty() const { return size_ == 0; }
    void clear() { size_ = 0; }

    /* Empties the queue and gives its memory back. */
    void release()
    {
        free(data_);
        data_ = nullptr;
        size_ = cap_ = 0;
    }

    /* Removes the first n bytes (n <= size()). */
    void erase(size_t n)
    {
        memmove(data_, data_ + n, size_ - n);
        size_ -= n;
    }

    /* Gives back the last n bytes (n <= size()) of what grow handed out. */
    void shrink(size_t n) { size_ -= n; }

    /* n more bytes at the end for the caller to fill; null without memory. */
    unsigned char* grow(size_t n);

private:
    unsigned char* data_ = nullptr;
    size_t size_ = 0;
    size_t cap_ = 0;
};

struct LocalPort;

struct InConn : std::enable_shared_from_this<InConn> {
    int fd = -1;
    bool trusted = false;
    uid_t uid = 0; /* the peer's user id when it connected */
    Ecore_Fd_Handler* handler = nullptr;
    LocalPort* port = nullptr;
    ByteQueue buf;
    bool closed = false;
    double lastByte = 0;   /* when a byte last came in (or when accepted) */
    double frameStart = 0; /* when the unfinished frame in buf began */
    size_t counted = 0;    /* bytes of buf counted in Registry::inBuffered */
};

struct LocalPort {
    int id = 0;
    std::string name;
    std::string path;
    message_port_message_cb cb = nullptr;
    void* userData = nullptr;
    int listenFd = -1;
    Ecore_Fd_Handler* handler = nullptr;
    Ecore_Timer* resumeTimer = nullptr; /* accepting is paused until it fires */
    std::vector<std::shared_ptr<InConn>> conns;
};

struct OutConn {
    std::string key; /* app '/' port */
    std::string app;
    std::string port;
    int fd = -1;
    Ecore_Fd_Handler* handler = nullptr;
    ByteQueue queue;
    size_t frameOff = 0;          /* start of the first frame not wholly written */
    size_t queueOff = 0;          /* bytes written so far (>= frameOff) */
    bool wantsWrite = false;      /* the fd handler also waits for writability */
    bool warnedStray = false;     /* the peer's unexpected bytes were logged */
    bool freshConnection = false; /* reconnected, and no frame written since */
    bool sentThisTurn = false;    /* a frame was sent in this turn of the loop */
};

struct Registry {
    int nextId = 1;
    std::map<int, std::unique_ptr<LocalPort>> ports;
    std::map<std::string, std::unique_ptr<OutConn>> out; /* key: app '/' port */
    size_t inConns = 0;                                  /* open incoming connections, all ports */
    size_t inBuffered = 0;                               /* bytes held by incoming connections */
};

/* Never destroyed: connections may outlive static destruction order. */
Registry& registry();

/* The limits on peers, from the environment (see message_port.h). */
struct Limits {
    size_t maxConnections;
    size_t maxBuffered;
    double frameTimeout;
    double idleTimeout;
};
const Limits& limits();

/* Runs f; an exception (memory shortage) is logged and never leaves the
** C or Ecore frame that called us. */
template <typename F, typename R>
R guarded(const char* what, R failed, F f)
{
    try {
        return f();
    } catch (...) {
        MSGPORT_LOGE("%s: out of memory", what);
        return failed;
    }
}

/* Incoming side (msgport_incoming.cpp). */
Eina_Bool onListenReadable(void* data, Ecore_Fd_Handler* h);
/* Closes every connection of a port that is going away. */
void closePortConnections(LocalPort* port);
/* During delivery: the user id of the peer whose message is being handed
** over; false outside a message callback. */
bool currentSenderUid(uid_t* uid);

/* Outgoing side (msgport_outgoing.cpp). */
/* The cached connection to (app, port) when it is the one the last message
** went to, else null; its names were checked when it was opened. */
OutConn* cachedConnection(const char* app, const char* port);
int sendFrame(const char* app, const char* port, const char* self, bundle* message,
              size_t frameSize);
/* Writes what is still queued, waiting at most a short while. */
void drainQueues();

}  // namespace msgport

#endif
