// printable: see printable.h.
#include "printable.h"

#include <stdio.h>

std::string QuPrintable(const void* bytes, size_t len)
{
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    std::string out;
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = p[i];
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char esc[5];
            snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        }
    }
    return out;
}

std::string QuPrintable(const std::string& text) { return QuPrintable(text.data(), text.size()); }
