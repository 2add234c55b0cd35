// Feeds arbitrary bytes to the message-port frame parser, as a peer's
// stream would arrive: frame after frame until the bytes run out or the
// stream turns bad. Nothing may read outside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "bundle.h"
#include "msgport_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    size_t off = 0;
    while (off < size) {
        size_t frameSize = 0;
        msgport::FrameStatus st = msgport::peekFrame(data + off, size - off, &frameSize);
        if (st != msgport::FrameStatus::Complete) break;
        if (frameSize < msgport::kFrameHeaderSize || frameSize > size - off) abort();
        msgport::Message msg;
        if (!msgport::parsePayload(data + off + msgport::kFrameHeaderSize,
                                   frameSize - msgport::kFrameHeaderSize, &msg))
            break;
        if (msg.senderApp.empty() || !msg.body) abort();
        bundle_free(msg.body);
        off += frameSize;
    }
    return 0;
}
