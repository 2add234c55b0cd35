// The benchmark's raw, Ecore and sd-bus peers: see peers.h.
#include "peers.h"

#include <Ecore.h>

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A stream socket or pipe may hand over fewer bytes than asked, so the loop advances buf and
// lowers n until nothing is missing: 10 bytes may come as 4 and then 6. An end of stream or an
// error partway gives false, and the bytes already read are lost to the caller. With n at 0 it
// returns true without reading.
bool readAll(int fd, char* buf, size_t n)
{
    while (n) {
        ssize_t r = read(fd, buf, n);
        if (r <= 0) return false;
        buf += r;
        n -= size_t(r);
    }
    return true;
}

// The counterpart of readAll, for blocking descriptors: on a non-blocking one a full buffer would
// make write return -1 and count as a failure.
bool writeAll(int fd, const char* buf, size_t n)
{
    while (n) {
        ssize_t w = write(fd, buf, n);
        if (w <= 0) return false;
        buf += w;
        n -= size_t(w);
    }
    return true;
}

// Sent over the control pipe as raw bytes. Both ends are the same program after a fork, so layout
// and byte order agree.
struct RawOrder {
    uint32_t which;
    int32_t iterations;
};

[[noreturn]] void serveRaw(int fd, int control, const std::vector<RawExchange>& exchanges)
{
    size_t largest = 0;
    for (const RawExchange& e : exchanges) {
        largest = std::max(largest, e.requestBytes);
        for (size_t f : e.replyFrames) largest = std::max(largest, f);
    }
    // One buffer serves both directions, so it must hold the largest request as well as the
    // largest reply frame. Requests overwrite the filler, which does no harm because the client
    // checks only lengths.
    std::vector<char> buf(largest, 'y');
    RawOrder order;
    // Each order announces a batch. The loop ends when every write end of the control pipe is
    // closed, and the server then exits with status 0.
    while (readAll(control, reinterpret_cast<char*>(&order), sizeof order)) {
        if (order.which >= exchanges.size()) _exit(1);
        const RawExchange& e = exchanges[order.which];
        for (int i = 0; i < order.iterations; i++) {
            // The request size comes from the order, not from the stream, so client and server
            // must use the same list of exchanges or they lose step.
            if (!readAll(fd, buf.data(), e.requestBytes)) _exit(1);
            for (size_t f : e.replyFrames)
                if (!writeAll(fd, buf.data(), f)) _exit(1);
        }
    }
    // _exit skips the atexit handlers and the stdio buffers copied from the parent, which would
    // otherwise be flushed a second time.
    _exit(0);
}

}  // namespace

RawPeer startRawPeer(const std::vector<RawExchange>& exchanges)
{
    int sv[2], ctl[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0 || pipe(ctl) != 0) exit(1);
    RawPeer peer;
    peer.pid = fork();
    if (peer.pid < 0) exit(1);
    if (peer.pid == 0) {
        // The child drops the client's ends. If it kept ctl[1], it would itself hold the control
        // pipe open and never see its end.
        close(sv[0]);
        close(ctl[1]);
        serveRaw(sv[1], ctl[0], exchanges);
    }
    close(sv[1]);
    close(ctl[0]);
    peer.fd = sv[0];
    peer.control = ctl[1];
    return peer;
}

bool rawExchanges(const RawPeer& peer, const std::vector<RawExchange>& exchanges, size_t which,
                  int iterations)
{
    // The order must go out before the first request, since the server needs it to know how many
    // bytes to read. The index must be valid for the list given to startRawPeer.
    RawOrder order{uint32_t(which), iterations};
    if (!writeAll(peer.control, reinterpret_cast<const char*>(&order), sizeof order)) return false;
    const RawExchange& e = exchanges[which];
    size_t total = 0;
    for (size_t f : e.replyFrames) total += f;
    static std::vector<char> request, reply;
    request.assign(e.requestBytes, 'q');
    // The reply is read as one block of the summed frame sizes, since a stream keeps no frame
    // boundaries: frames of 16 and 100 bytes are awaited as 116.
    reply.resize(total);
    for (int i = 0; i < iterations; i++)
        if (!writeAll(peer.fd, request.data(), request.size()) ||
            !readAll(peer.fd, reply.data(), reply.size()))
            return false;
    return true;
}

void stopRawPeer(RawPeer* peer)
{
    close(peer->control);
    close(peer->fd);
    // Processes forked later hold the other end too: the server may never
    // see the end of its stream.
    kill(peer->pid, SIGTERM);
    waitpid(peer->pid, nullptr, 0);
    peer->pid = -1;
}

namespace {

// The Ecore echo server: its end of the socket pair is watched by an fd
// handler; each request (whose first four bytes say which exchange it is)
// is answered with that exchange's reply frames, one send each, as the raw
// server does.
struct EchoServer {
    int fd = -1;
    const std::vector<RawExchange>* exchanges = nullptr;
    std::vector<char> in;
    // Only the first `have` bytes of `in` are received data; the rest is room for the next read.
    size_t have = 0;
    std::vector<char> reply;
};

Eina_Bool onEchoRequest(void* data, Ecore_Fd_Handler*)
{
    auto* s = static_cast<EchoServer*>(data);
    // Keeps at least 65536 bytes free for the read: with 70000 held in a buffer of 131072, only
    // 61072 are free, so it grows to 135536.
    if (s->in.size() - s->have < 65536) s->in.resize(s->have + 65536);
    ssize_t n = read(s->fd, s->in.data() + s->have, s->in.size() - s->have);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return ECORE_CALLBACK_RENEW;
    if (n <= 0) {
        ecore_main_loop_quit();
        return ECORE_CALLBACK_CANCEL;
    }
    s->have += size_t(n);
    while (s->have >= 4) {
        uint32_t which;
        memcpy(&which, s->in.data(), 4);
        if (which >= s->exchanges->size()) _exit(1);
        const RawExchange& e = (*s->exchanges)[which];
        // An incomplete request stays at the front of the buffer until a later callback brings the
        // rest.
        if (s->have < e.requestBytes) break;
        for (size_t f : e.replyFrames)
            if (!writeAll(s->fd, s->reply.data(), f)) _exit(1);
        // Moves what follows the answered request to the front, where the next pass looks for its
        // index. With 250 bytes held and requests of 100, two are answered and 50 bytes remain.
        memmove(s->in.data(), s->in.data() + e.requestBytes, s->have - e.requestBytes);
        s->have -= e.requestBytes;
    }
    return ECORE_CALLBACK_RENEW;
}

[[noreturn]] void serveEcore(int fd, const std::vector<RawExchange>& exchanges)
{
    // The child of a process that runs Ecore must reset Ecore's state first.
    ecore_fork_reset();
    // The handler keeps the address of this local, which stays valid because the function never
    // returns.
    EchoServer s;
    s.fd = fd;
    s.exchanges = &exchanges;
    size_t largest = 0;
    for (const RawExchange& e : exchanges)
        for (size_t f : e.replyFrames) largest = std::max(largest, f);
    s.reply.assign(largest, 'y');
    // Reads come when the handler says the socket is readable; writes block
    // until the client's loop has read enough, as the raw server's do.
    if (!ecore_main_fd_handler_add(fd, ECORE_FD_READ, onEchoRequest, &s, nullptr, nullptr))
        _exit(1);
    ecore_main_loop_begin();
    _exit(0);
}

// The client's side: reply bytes still expected, read as they come.
struct EchoClient {
    size_t want = 0;
    bool failed = false;
    char buf[65536];
};
// Shared by onEchoReply, which counts bytes down, and ecoreExchanges, which sets the count and
// waits for zero. It has room for one exchange in flight at a time.
EchoClient g_echoClient;

Eina_Bool onEchoReply(void*, Ecore_Fd_Handler* h)
{
    EchoClient& c = g_echoClient;
    for (;;) {
        ssize_t n = read(ecore_main_fd_handler_fd_get(h), c.buf, sizeof c.buf);
        if (n > 0) {
            // The min keeps the unsigned count from wrapping below zero.
            c.want -= std::min(c.want, size_t(n));
            if (size_t(n) < sizeof c.buf) break;  // the socket is empty
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        c.failed = true;
        return ECORE_CALLBACK_CANCEL;
    }
    return ECORE_CALLBACK_RENEW;
}

}  // namespace

EcorePeer startEcorePeer(const std::vector<RawExchange>& exchanges)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) exit(1);
    EcorePeer peer;
    peer.pid = fork();
    if (peer.pid < 0) exit(1);
    if (peer.pid == 0) {
        close(sv[0]);
        serveEcore(sv[1], exchanges);
    }
    close(sv[1]);
    peer.fd = sv[0];
    // onEchoReply reads again after a full buffer, so a reply of exactly 65536 bytes would block
    // the whole loop on a blocking socket. The server's end stays blocking, as writeAll needs.
    fcntl(peer.fd, F_SETFL, fcntl(peer.fd, F_GETFL) | O_NONBLOCK);
    peer.handler =
        ecore_main_fd_handler_add(peer.fd, ECORE_FD_READ, onEchoReply, nullptr, nullptr, nullptr);
    if (!peer.handler) exit(1);
    return peer;
}

bool ecoreExchanges(EcorePeer* peer, const std::vector<RawExchange>& exchanges, size_t which,
                    int iterations)
{
    const RawExchange& e = exchanges[which];
    size_t total = 0;
    for (size_t f : e.replyFrames) total += f;
    static std::vector<char> request;
    request.assign(e.requestBytes, 'q');
    uint32_t w = uint32_t(which);
    // The index travels in the request's first four bytes, so requestBytes must be at least 4 for
    // each exchange.
    memcpy(request.data(), &w, 4);
    EchoClient& c = g_echoClient;
    for (int i = 0; i < iterations; i++) {
        c.want = total;
        // The request goes out at once, as the message-port layer sends a
        // lone message; the socket takes it whole.
        if (send(peer->fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
            return false;
        while (c.want > 0 && !c.failed) ecore_main_loop_iterate_may_block(1);
        if (c.failed) return false;
    }
    return true;
}

void stopEcorePeer(EcorePeer* peer)
{
    // The handler goes before the descriptor is closed, so Ecore never watches a closed number.
    ecore_main_fd_handler_del(peer->handler);
    peer->handler = nullptr;
    close(peer->fd);
    // Processes forked later hold the other end too: the server may never
    // see the end of its stream.
    kill(peer->pid, SIGTERM);
    waitpid(peer->pid, nullptr, 0);
    peer->pid = -1;
}

namespace {

const char* const kPath = "/org/example/Bench";
const char* const kInterface = "org.example.Bench";

// Execute(action, type, params, requestId) -> bytes: params is the number
// of bytes to answer with.
int onExecute(sd_bus_message* m, void*, sd_bus_error*)
{
    // The strings point into the message and live only as long as it does.
    const char *action, *type, *params;
    uint64_t requestId;
    int r = sd_bus_message_read(m, "ssst", &action, &type, &params, &requestId);
    if (r < 0) return r;
    static std::string result;
    size_t n = strtoul(params, nullptr, 10);
    // The pattern is rebuilt only when the size changes, so repeated calls of one size don't pay
    // for it. A size of 28 gives a to z and then a, b.
    if (result.size() != n) {
        result.assign(n, 'r');
        for (size_t i = 0; i < n; i++) result[i] = char('a' + i % 26);
    }
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = sd_bus_message_append_array(reply, 'y', result.data(), result.size());
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    // Sending takes its own reference, so this one is dropped on every path; unref accepts null
    // when no reply was created.
    sd_bus_message_unref(reply);
    // A positive value tells sd-bus the call is handled; a negative one makes it answer with an
    // error.
    return r < 0 ? r : 1;
}

const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Execute", "ssst", "ay", onExecute, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

[[noreturn]] void serveSdBus(int fd)
{
    sd_event* event = nullptr;
    sd_bus* bus = nullptr;
    sd_id128_t id;
    // The chain stops at the first failure. The descriptor and server mode must be set before
    // sd_bus_start, which begins the connection.
    bool ok = sd_event_default(&event) >= 0 && sd_id128_randomize(&id) >= 0 &&
              sd_bus_new(&bus) >= 0 && sd_bus_set_fd(bus, fd, fd) >= 0 &&
              sd_bus_set_server(bus, 1, id) >= 0 &&
              sd_bus_add_object_vtable(bus, nullptr, kPath, kInterface, kVtable, nullptr) >= 0 &&
              sd_bus_start(bus) >= 0 && sd_bus_attach_event(bus, event, 0) >= 0;
    if (!ok) _exit(1);
    // The client closing its end ends the loop: sd-event exits on the
    // bus's disconnection.
    sd_bus_set_exit_on_disconnect(bus, 1);
    sd_event_loop(event);
    _exit(0);
}

}  // namespace

SdBusPeer startSdBusPeer()
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) exit(1);
    SdBusPeer peer;
    peer.pid = fork();
    if (peer.pid < 0) exit(1);
    if (peer.pid == 0) {
        close(sv[0]);
        serveSdBus(sv[1]);
    }
    close(sv[1]);
    // The bus takes over sv[0], so it is not closed separately. No bus daemon is involved, which
    // is why calls name no destination.
    if (sd_bus_new(&peer.bus) < 0 || sd_bus_set_fd(peer.bus, sv[0], sv[0]) < 0 ||
        sd_bus_start(peer.bus) < 0) {
        fprintf(stderr, "sd-bus client: cannot connect\n");
        exit(1);
    }
    return peer;
}

bool sdBusExchanges(const SdBusPeer& peer, size_t resultBytes, int iterations)
{
    const std::string params = std::to_string(resultBytes);
    for (int i = 0; i < iterations; i++) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        int r = sd_bus_call_method(peer.bus, nullptr, kPath, kInterface, "Execute", &error, &reply,
                                   "ssst", "echo", "bench", params.c_str(), uint64_t(i));
        const void* data = nullptr;
        size_t size = 0;
        if (r >= 0) r = sd_bus_message_read_array(reply, 'y', &data, &size);
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
        // Only the length is compared; data pointed into the reply, which has already been
        // released.
        if (r < 0 || size != resultBytes) return false;
    }
    return true;
}

void stopSdBusPeer(SdBusPeer* peer)
{
    sd_bus_flush_close_unref(peer->bus);
    peer->bus = nullptr;
    // The server may already have exited on the disconnection. Its pid stays reserved until
    // waitpid collects it, so the signal cannot reach another process.
    kill(peer->pid, SIGTERM);
    waitpid(peer->pid, nullptr, 0);
    peer->pid = -1;
}
