/*
** The wire form of one message: framing and bounds-checked parsing.
*/
#include "msgport_frame.h"

#include "message_port.h"
#include "msgport_paths.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace msgport {

namespace {

constexpr char kMagic[4] = {'K', 'M', 'P', '1'};

void putU32(std::string& out, uint32_t v)
{
    char b[4] = {char(v & 0xff), char((v >> 8) & 0xff), char((v >> 16) & 0xff), char((v >> 24) & 0xff)};
    out.append(b, 4);
}

uint32_t getU32(const unsigned char* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

/* Reads a length-prefixed name at *off; false when it does not fit or is invalid. */
bool readName(const unsigned char* data, size_t size, size_t* off, bool allowEmpty, std::string* out)
{
    if (size - *off < 4)
        return false;
    uint32_t len = getU32(data + *off);
    *off += 4;
    if (len > size - *off || len > 255)
        return false;
    out->assign(reinterpret_cast<const char*>(data + *off), len);
    *off += len;
    if (out->empty())
        return allowEmpty;
    return out->find('\0') == std::string::npos && validName(out->c_str());
}

} // namespace

int buildFrame(const char* senderApp, const char* senderPort, bundle* message, std::string* out)
{
    unsigned char* enc = nullptr;
    size_t encSize = 0;
    int rc = bundle_encode(message, &enc, &encSize);
    if (rc == BUNDLE_ERROR_OUT_OF_MEMORY)
        return MESSAGE_PORT_ERROR_OUT_OF_MEMORY;
    if (rc != BUNDLE_ERROR_NONE)
        return MESSAGE_PORT_ERROR_INVALID_PARAMETER;
    if (encSize > MESSAGE_PORT_MAX_MESSAGE_SIZE) {
        free(enc);
        return MESSAGE_PORT_ERROR_MAX_EXCEEDED;
    }
    size_t appLen = strlen(senderApp);
    size_t portLen = senderPort ? strlen(senderPort) : 0;
    size_t payload = 4 + appLen + 4 + portLen + encSize;
    try {
        out->reserve(out->size() + kFrameHeaderSize + payload);
        out->append(kMagic, sizeof kMagic);
        putU32(*out, uint32_t(payload));
        putU32(*out, uint32_t(appLen));
        out->append(senderApp, appLen);
        putU32(*out, uint32_t(portLen));
        if (portLen)
            out->append(senderPort, portLen);
        out->append(reinterpret_cast<const char*>(enc), encSize);
    } catch (const std::bad_alloc&) {
        free(enc);
        return MESSAGE_PORT_ERROR_OUT_OF_MEMORY;
    }
    free(enc);
    return MESSAGE_PORT_ERROR_NONE;
}

FrameStatus peekFrame(const unsigned char* data, size_t size, size_t* frameSize)
{
    size_t have = size < sizeof kMagic ? size : sizeof kMagic;
    if (memcmp(data, kMagic, have) != 0)
        return FrameStatus::Bad;
    if (size < kFrameHeaderSize)
        return FrameStatus::Incomplete;
    uint32_t payload = getU32(data + 4);
    if (payload > kMaxPayload)
        return FrameStatus::Bad;
    if (size - kFrameHeaderSize < payload)
        return FrameStatus::Incomplete;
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

} // namespace msgport
