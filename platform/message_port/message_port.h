/*
** Platform message ports: named local ports through which processes of one
** user exchange bundles.
**
** A local port of application A named P listens on a Unix domain socket in
** the private runtime directory. Messages to (A, P) are delivered on the
** receiving process's Ecore main loop, in the order they were sent. The
** process's own application id and the runtime directory come from the
** launcher through the environment:
**   MSGPORT_APP_ID       this process's application id (required)
**   MSGPORT_RUNTIME_DIR  the runtime directory (default: $XDG_RUNTIME_DIR/msgport,
**                        or /tmp/msgport-<uid>); created with mode 0700 and
**                        refused when it is not a private directory of ours.
** Application ids and port names are 1 to 255 characters of [A-Za-z0-9._-]
** not starting with '.'. Results are MESSAGE_PORT_ERROR_* codes (0 or negative)
** unless stated otherwise. All calls belong on the main-loop thread.
**
** Trust model. What this layer vouches for, and what it does not:
**   - Only processes running as our own user or as root can connect at all:
**     the runtime directory is ours with mode 0700, and every connection's
**     peer credentials (SO_PEERCRED) are checked when it is accepted.
**     trusted_remote_port tells the two apart (true: our own user).
**   - The sender's application id and port name are what the sender wrote
**     in its message. Any process of our user can claim any application id:
**     the id is a name, not a proof. A receiver that must know who sent a
**     message checks the user id the peer ran as when it connected
**     (message_port_get_remote_uid), which the kernel vouches for.
**   - Peers are untrusted input: frames are checked in full and a peer that
**     sends a malformed one is disconnected. Peers share limits, each from
**     the environment (read once per process), past which the oldest
**     offender is disconnected with a log line:
**       MSGPORT_MAX_CONNECTIONS  open incoming connections, all ports
**                                (default 64; a newcomer pushes out the
**                                connection that was quiet longest)
**       MSGPORT_MAX_BUFFERED     bytes of unfinished messages held for all
**                                peers together (default 8 MiB; the frame
**                                that began first goes); keep it above the
**                                largest message
**       MSGPORT_FRAME_TIMEOUT    seconds to finish a started message
**                                (default 300)
**       MSGPORT_IDLE_TIMEOUT     seconds a started message may go without a
**                                byte (default 30)
**     A peer sending a 160-byte message at one byte a second is served.
**   - A peer never writes on a connection we opened to send: such bytes are
**     read, thrown away and logged.
*/
#ifndef KOVRA_PLATFORM_MESSAGE_PORT_H
#define KOVRA_PLATFORM_MESSAGE_PORT_H

#include <stdbool.h>
#include <stddef.h>
#include <sys/types.h>

#include "bundle.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MESSAGE_PORT_ERROR_NONE 0
#define MESSAGE_PORT_ERROR_IO_ERROR (-5)
#define MESSAGE_PORT_ERROR_OUT_OF_MEMORY (-12)
#define MESSAGE_PORT_ERROR_INVALID_PARAMETER (-22)
#define MESSAGE_PORT_ERROR_PORT_NOT_FOUND (-1001)
#define MESSAGE_PORT_ERROR_MAX_EXCEEDED (-1002)
#define MESSAGE_PORT_ERROR_RESOURCE_UNAVAILABLE (-1003)
#define MESSAGE_PORT_ERROR_NO_APP_ID (-1004)

/* Largest encoded bundle one message may carry. */
#define MESSAGE_PORT_MAX_MESSAGE_SIZE (1024 * 1024)

/* Called on the main loop once per message: the receiving port's id, the
** sender's application id, the sender's port name (null when it sent from no
** port), whether the sender runs as the same user as we do, and the message.
** The bundle and the texts are valid only during the call. */
typedef void (*message_port_message_cb)(int local_port_id, const char* remote_app_id,
                                        const char* remote_port, bool trusted_remote_port,
                                        bundle* message, void* user_data);

/* Returns a positive local port id, or a negative error code. Registering a
** name this process already has replaces its callback and returns its id. */
int message_port_register_local_port(const char* local_port, message_port_message_cb callback,
                                     void* user_data);
int message_port_unregister_local_port(int local_port_id);

/* Queues the message for (remote_app_id, remote_port). Queued messages are
** written when the current turn of the main loop ends, in order, without
** ever blocking on a slow peer; message_port_unregister_local_port writes
** what is still queued (waiting at most 0.2 s) so that a process may send
** its last replies and tear down. When the connection breaks before a
** message was wholly written, it is opened again once and the message sent
** again; a message that still cannot be written is logged as lost.
** MESSAGE_PORT_ERROR_PORT_NOT_FOUND when nobody listens there;
** MESSAGE_PORT_ERROR_MAX_EXCEEDED for a message over the limit;
** MESSAGE_PORT_ERROR_RESOURCE_UNAVAILABLE when too much is still queued for
** that peer; MESSAGE_PORT_ERROR_IO_ERROR when the message could not be
** written. The bundle stays the caller's. */
int message_port_send_message(const char* remote_app_id, const char* remote_port, bundle* message);

/* Inside a message callback: sets *uid to the user id the sending process
** ran as when it connected. MESSAGE_PORT_ERROR_INVALID_PARAMETER outside a
** callback or for a null uid. */
int message_port_get_remote_uid(uid_t* uid);

#ifdef __cplusplus
}
#endif

#endif
