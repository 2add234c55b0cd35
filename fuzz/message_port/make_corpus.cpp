// Writes a seed input of the frame parser fuzz target (run by hand when the
// wire form changes): two frames in a row.
#include <cstdio>
#include <string>

#include "bundle.h"
#include "msgport_frame.h"

int main(int argc, char** argv)
{
    if (argc != 2) return 2;
    std::string stream;
    for (int i = 0; i < 2; i++) {
        bundle* b = bundle_create();
        bundle_add_str(b, "actionId", "play");
        bundle_add_byte(b, "requestId", "\x01\x02\x03\x04\x05\x06\x07\x08", 8);
        msgport::buildFrame("org.example.app", i ? "port" : nullptr, b, &stream);
        bundle_free(b);
    }
    std::string path = std::string(argv[1]) + "/two-frames";
    FILE* f = fopen(path.c_str(), "wb");
    if (!f || fwrite(stream.data(), 1, stream.size(), f) != stream.size() || fclose(f) != 0)
        return 1;
    return 0;
}
