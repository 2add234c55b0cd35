/*
** The wire form of one message: framing and bounds-checked parsing.
*/
#include "msgport_frame.h"

#include "bundle_wire.h"
#include "message_port.h"
#include "msgport_paths.h"
#include "wire.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>

namespace msgport {

namespace {

constexpr char kMagic[4] = {'K', 'M', 'P', '1'};

/* Reads a length-prefixed name; false when it does not fit or is invalid. */
bool readName(wire::Reader& r, bool allowEmpty, std::string* out)
{
    std::string_view name;
    // The cap of 255 per name is what lets kMaxPayload allow 4 + 255 bytes for each of the two
    // names.
    if (r.blob(&name, 255) != wire::kOk) return false;
    if (name.empty()) {
        out->clear();
        return allowEmpty;
    }
    // validName gets a C string and would check only the part before an embedded NUL, so such
    // names are refused first.
    if (name.find('\0') != std::string_view::npos) return false;
    out->assign(name.data(), name.size());
    return validName(out->c_str());
}

}  // namespace

int frameSize(const char* senderApp, const char* senderPort, bundle* message, size_t* size)
{
    if (!message) return MESSAGE_PORT_ERROR_INVALID_PARAMETER;
    size_t encSize = bundlewire::encodedSize(message);
    // Checked before the sum, so only the bundle counts against the limit. With a 3-byte app id,
    // no port and a 40-byte bundle, the frame is 8 + 4 + 3 + 4 + 0 + 40 = 59 bytes.
    if (encSize > MESSAGE_PORT_MAX_MESSAGE_SIZE) return MESSAGE_PORT_ERROR_MAX_EXCEEDED;
    *size = kFrameHeaderSize + 4 + strlen(senderApp) + 4 + (senderPort ? strlen(senderPort) : 0) +
            encSize;
    return MESSAGE_PORT_ERROR_NONE;
}

void writeFrame(const char* senderApp, const char* senderPort, bundle* message, size_t frame,
                unsigned char* p)
{
    // Nothing below checks for room: the names and bundle must be unchanged since frameSize
    // measured them, or the writes miss the end of the frame.
    size_t appLen = strlen(senderApp);
    size_t portLen = senderPort ? strlen(senderPort) : 0;
    p = wire::putBytes(p, kMagic, sizeof kMagic);
    // The stored length leaves out the 8-byte header: a 59-byte frame stores 51.
    p = wire::putU32(p, uint32_t(frame - kFrameHeaderSize));
    p = wire::putBlob(p, std::string_view(senderApp, appLen));
    // A null port goes out as a zero-length name, which parsePayload accepts for the port but not
    // for the app id.
    p = wire::putBlob(p, std::string_view(senderPort ? senderPort : "", portLen));
    bundlewire::encodeInto(message, p);
}

int buildFrame(const char* senderApp, const char* senderPort, bundle* message, std::string* out)
{
    size_t frame = 0;
    int rc = frameSize(senderApp, senderPort, message, &frame);
    if (rc != MESSAGE_PORT_ERROR_NONE) return rc;
    size_t start = out->size();
    try {
        // If this throws, out keeps its old contents, so a failed call appends nothing.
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
    // Compares only what has arrived: "KM" passes and ends as Incomplete, while "KX" is Bad at
    // once.
    size_t have = size < sizeof kMagic ? size : sizeof kMagic;
    if (memcmp(data, kMagic, have) != 0) return FrameStatus::Bad;
    wire::Reader r(data, size);
    uint32_t payload = 0;
    if (r.expect(kMagic, sizeof kMagic) != wire::kOk || r.u32(&payload) != wire::kOk)
        return FrameStatus::Incomplete;
    // Tested before waiting for the payload, so an oversized length is refused from the header
    // alone.
    if (payload > kMaxPayload) return FrameStatus::Bad;
    if (r.remaining() < payload) return FrameStatus::Incomplete;
    *frameSize = kFrameHeaderSize + payload;
    return FrameStatus::Complete;
}

bool parsePayload(const unsigned char* data, size_t size, Message* msg)
{
    wire::Reader r(data, size);
    if (!readName(r, false, &msg->senderApp) || !readName(r, true, &msg->senderPort)) return false;
    /* The limit is on the bundle itself, whatever the names around it. */
    if (r.remaining() > MESSAGE_PORT_MAX_MESSAGE_SIZE) return false;
    // The bundle has no length field of its own; it takes all that follows the names.
    msg->body = bundle_decode(data + r.offset(), r.remaining());
    return msg->body != nullptr;
}

}  // namespace msgport
