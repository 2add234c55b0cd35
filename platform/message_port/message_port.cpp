/*
** Platform message ports: the registry of local ports and their listening
** sockets, and the calls of the layer. Incoming connections live in
** msgport_incoming.cpp, outgoing ones in msgport_outgoing.cpp.
**
** Every socket is non-blocking and watched by an Ecore fd handler, so all
** reading, writing and delivery happens on the main loop. No exception
** leaves a call of this layer: a memory shortage is a result code.
*/
#include "message_port.h"

#include "msgport_frame.h"
#include "msgport_internal.h"
#include "msgport_paths.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <new>

using namespace msgport;

namespace {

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
    const char* app = ownAppId();
    if (!app) return MESSAGE_PORT_ERROR_NO_APP_ID;
    sockaddr_un addr;
    int rc = portAddress(app, name, &addr);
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

int registerPort(const char* local_port, message_port_message_cb callback, void* user_data)
{
    Registry& r = registry();
    for (auto& entry : r.ports)
        if (entry.second->name == local_port) {
            entry.second->cb = callback;
            entry.second->userData = user_data;
            return entry.first;
        }
    std::unique_ptr<LocalPort> port(new (std::nothrow) LocalPort());
    if (!port) return MESSAGE_PORT_ERROR_OUT_OF_MEMORY;
    port->name = local_port;
    int rc = openListener(local_port, &port->path, &port->listenFd);
    if (rc != MESSAGE_PORT_ERROR_NONE) return rc;
    ecore_init();
    port->handler = ecore_main_fd_handler_add(port->listenFd, ECORE_FD_READ, onListenReadable,
                                              port.get(), nullptr, nullptr);
    int id = r.nextId;
    try {
        if (port->handler) r.ports[id] = nullptr;
    } catch (const std::bad_alloc&) {
        ecore_main_fd_handler_del(port->handler);
        port->handler = nullptr;
    }
    if (!port->handler) {
        close(port->listenFd);
        unlink(port->path.c_str());
        ecore_shutdown();
        return MESSAGE_PORT_ERROR_IO_ERROR;
    }
    r.nextId++;
    port->id = id;
    port->cb = callback;
    port->userData = user_data;
    r.ports[id] = std::move(port); /* the entry exists: no allocation */
    return id;
}

int unregisterPort(int local_port_id)
{
    Registry& r = registry();
    auto it = r.ports.find(local_port_id);
    if (it == r.ports.end()) return MESSAGE_PORT_ERROR_INVALID_PARAMETER;
    drainQueues();
    std::unique_ptr<LocalPort> port = std::move(it->second);
    r.ports.erase(it);
    closePortConnections(port.get());
    ecore_main_fd_handler_del(port->handler);
    close(port->listenFd);
    unlink(port->path.c_str());
    ecore_shutdown();
    return MESSAGE_PORT_ERROR_NONE;
}

}  // namespace

extern "C" {

int message_port_register_local_port(const char* local_port, message_port_message_cb callback,
                                     void* user_data)
{
    if (!validName(local_port) || !callback) return MESSAGE_PORT_ERROR_INVALID_PARAMETER;
    return guarded("Registering a port", MESSAGE_PORT_ERROR_OUT_OF_MEMORY,
                   [&] { return registerPort(local_port, callback, user_data); });
}

int message_port_unregister_local_port(int local_port_id)
{
    return guarded("Unregistering a port", MESSAGE_PORT_ERROR_OUT_OF_MEMORY,
                   [&] { return unregisterPort(local_port_id); });
}

int message_port_send_message(const char* remote_app_id, const char* remote_port, bundle* message)
{
    if (!remote_app_id || !remote_port || !message) return MESSAGE_PORT_ERROR_INVALID_PARAMETER;
    /* The names of the connection the last message went to were checked
    ** when it was opened. */
    if (!cachedConnection(remote_app_id, remote_port) &&
        (!validName(remote_app_id) || !validName(remote_port)))
        return MESSAGE_PORT_ERROR_INVALID_PARAMETER;
    const char* self = ownAppId();
    if (!self) return MESSAGE_PORT_ERROR_NO_APP_ID;
    size_t size = 0;
    int rc = frameSize(self, nullptr, message, &size);
    if (rc != MESSAGE_PORT_ERROR_NONE) return rc;
    return guarded("Sending a message", MESSAGE_PORT_ERROR_OUT_OF_MEMORY,
                   [&] { return sendFrame(remote_app_id, remote_port, self, message, size); });
}

int message_port_get_remote_uid(uid_t* uid)
{
    if (!uid || !currentSenderUid(uid)) return MESSAGE_PORT_ERROR_INVALID_PARAMETER;
    return MESSAGE_PORT_ERROR_NONE;
}

}  // extern "C"
