/*
** Where message ports live: the process's application id, the private
** runtime directory and the socket address of a port.
*/
#ifndef KOVRA_MSGPORT_PATHS_H
#define KOVRA_MSGPORT_PATHS_H

#include <sys/un.h>
#include <string>

namespace msgport {

/* An application id or port name: 1-255 of [A-Za-z0-9._-], no leading '.'. */
bool validName(const char* name);

/* This process's application id, or null when the launcher set none (or an
** invalid one). */
const char* ownAppId();

/* Creates the runtime directory if needed and checks that it is a directory
** owned by us with no access for group or others. Returns 0 or a
** MESSAGE_PORT_ERROR_* code; fills dir on success. */
int runtimeDir(std::string* dir);

/* Fills the socket address of (app, port). Returns 0 or a
** MESSAGE_PORT_ERROR_* code (invalid names, path too long, bad directory). */
int portAddress(const char* app, const char* port, sockaddr_un* addr);

}  // namespace msgport

#endif
