/*
** The wire form of one message: framing and bounds-checked parsing.
*/
#include "msgport_frame.h"

#include "bundle_wire.h"
#include "message_port.h"
#include "msgport_paths.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

namespace msgport {

namespace {

constexpr char kMagic[4] = {'K', 'M', 'P', '1'};

unsigned char* putU32(unsigned char* p, uint32_t v)
{
    p[0] = (unsigned char)(v & 0xff);
    p[1] = (unsigned char)((v >> 8) & 0xff);
    p[2] = (unsigned char)((v >> 16) & 0xff);
    p[3] = (unsigned char)((v >> 24) & 0xff);
    return p + 4;
}

uint32_t getU32(const unsigned char* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

/* Reads a length-prefixed name at *off; false when it does not fit or is invalid. */
bool readName(const unsigned char* data, size_t size, size_t* off, bool allowEmpty,
              std::string* out)
{
    if (size - *off < 4) return false;
    uint32_t len = getU32(data + *off);
    *off += 4;
    if (len > size - *off || len > 255) return false;
    out->assign(reinterpret_cast<const char*>(data + *off), len);
    *off += len;
    if (out->empty()) return allowEmpty;
    return out->find('\0') == std::string::npos && validName(out->c_str());
}

}  // namespace

int frameSize(const char* senderApp, const char* senderPort, bundle* message, size_t* size)
{
    if (!message) return MESSAGE_PORT_ERROR_INVALID_PARAMETER;
    size_t encSize = bundlewire::encodedSize(message);
    if (encSize > MESSAGE_PORT_MAX_MESSAGE_SIZE) return MESSAGE_PORT_ERROR_MAX_EXCEEDED;
    *size = kFrameHeaderSize + 4 + strlen(senderApp) + 4 + (senderPort ? strlen(senderPort) : 0) +
            encSize;
    return MESSAGE_PORT_ERROR_NONE;
}

void writeFrame(const char* senderApp, const char* senderPort, bundle* message, size_t frame,
                unsigned char* p)
{
    size_t appLen = strlen(senderApp);
    size_t portLen = senderPort ? strlen(senderPort) : 0;
    memcpy(p, kMagic, sizeof kMagic);
    p = putU32(p + sizeof kMagic, uint32_t(frame - kFrameHeaderSize));
    p = putU32(p, uint32_t(appLen));
    memcpy(p, senderApp, appLen);
    p = putU32(p + appLen, uint32_t(portLen));
    if (portLen) memcpy(p, senderPort, portLen);
    bundlewire::encodeInto(message, p + portLen);
}

int buildFrame(const char* senderApp, const char* senderPort, bundle* message, std::string* out)
{
    size_t frame = 0;
    int rc = frameSize(senderApp, senderPort, message, &frame);
    if (rc != MESSAGE_PORT_ERROR_NONE) return rc;
    size_t start = out->size();
    try {
        out->resize(start + frame);
    } catch (const std::bad_alloc&) {
        return MESSAGE_PORT_ERROR_OUT_OF_MEMORY;
    } catch (const std::length_error&) {
        return MESSAGE_PORT_ERROR_OUT_OF_MEMORY;
    }
    writeFrame(senderApp, senderPort, message, frame,
               reinterpret_cast<unsigned char*>(&(*out)[start]));
    return MESSAGE_PORT_ERROR_NONE;
}

FrameStatus peekFrame(const unsigned char* data, size_t size, size_t* frameSize)
{
    size_t have = size < sizeof kMagic ? size : sizeof kMagic;
    if (memcmp(data, kMagic, have) != 0) return FrameStatus::Bad;
    if (size < kFrameHeaderSize) return FrameStatus::Incomplete;
    uint32_t payload = getU32(data + 4);
    if (payload > kMaxPayload) return FrameStatus::Bad;
    if (size - kFrameHeaderSize < payload) return FrameStatus::Incomplete;
    *frameSize = kFrameHeaderSize + payload;
    return FrameStatus::Complete;
}

bool parsePayload(const unsigned char* data, size_t size, Message* msg)
{
    size_t off = 0;
    if (!readName(data, size, &off, false, &msg->senderApp) ||
        !readName(data, size, &off, true, &msg->senderPort))
        return false;
    msg->body = bundle_decode(data + off, size - off);
    return msg->body != nullptr;
}

}  // namespace msgport
