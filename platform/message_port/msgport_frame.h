/*
** The wire form of one message on a port connection:
**   "KMP1" | payloadLen (u32 LE) | payload
**   payload = appLen (u32) | sender app id | portLen (u32) | sender port | bundle encoding
** The parser takes untrusted bytes and checks every length.
*/
#ifndef KOVRA_MSGPORT_FRAME_H
#define KOVRA_MSGPORT_FRAME_H

#include <cstddef>
#include <string>

#include "bundle.h"

namespace msgport {

constexpr size_t kFrameHeaderSize = 8;
/* Largest payload accepted: the message limit plus the two names. */
constexpr size_t kMaxPayload = 1024 * 1024 + 2 * (4 + 255);

/* Sets *size to the size of the message's frame. Returns 0 or a
** MESSAGE_PORT_ERROR_* code (MAX_EXCEEDED for a bundle over the limit). */
int frameSize(const char* senderApp, const char* senderPort, bundle* message, size_t* size);

/* Writes the frame of a message whose size frameSize gave to dst, which
** has room for that many bytes: a sender lays it out in its own queue. */
void writeFrame(const char* senderApp, const char* senderPort, bundle* message, size_t frame,
                unsigned char* dst);

/* Appends the frame of a message to out. Returns 0 or a MESSAGE_PORT_ERROR_* code. */
int buildFrame(const char* senderApp, const char* senderPort, bundle* message, std::string* out);

enum class FrameStatus { Incomplete, Complete, Bad };

/* Looks at the bytes at the start of a stream. Complete sets *frameSize to
** the whole frame's size; Bad means the stream cannot be trusted further. */
FrameStatus peekFrame(const unsigned char* data, size_t size, size_t* frameSize);

struct Message {
    std::string senderApp;
    std::string senderPort;
    bundle* body = nullptr; /* owned by the caller after parsePayload */
};

/* Parses a payload (the bytes after the header). False for any malformed
** input, including invalid names and an undecodable bundle. */
bool parsePayload(const unsigned char* data, size_t size, Message* msg);

}  // namespace msgport

#endif
