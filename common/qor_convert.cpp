// qor_convert: see qor_convert.h.
#include "qor_convert.h"

#include <stddef.h>
#include <sys/time.h>

namespace {

// Converts between numbers or bytes and hexadecimal text, and joins or splits 64-bit addresses.
// The fixed-width writers share formatFixedHex and the fixed-width readers share parseFixedHex, so
// a value has 8 or 16 digits and no prefix. Output is upper case, while hexValue takes both cases
// on input. The readers return nothing: bad text just leaves the output as it was, so a caller
// should preset it.
const char kHexDigits[] = "0123456789ABCDEF";

// Fills from the last digit backwards, which pads with zeros on the left: 0x1A with 8 digits gives
// "0000001A".
void formatFixedHex(uint64_t value, int digits, char* out)
{
    for (int i = digits - 1; i >= 0; --i) {
        out[i] = kHexDigits[value & 0xF];
        value >>= 4;
    }
    out[digits] = '\0';
}

// Decodes exactly `digits` characters; false (and nothing decoded) when one
// is not a hex digit.
bool parseFixedHex(const char* text, int digits, uint64_t* value)
{
    uint64_t acc = 0;
    for (int i = 0; i < digits; ++i) {
        int v = QorHexDigitValue(static_cast<unsigned char>(text[i]));
        if (v == QOR_NOT_HEX_DIGIT) return false;
        acc = (acc << 4) | static_cast<uint64_t>(v);
    }
    *value = acc;
    return true;
}

}  // namespace

int QorHexDigitValue(unsigned char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return QOR_NOT_HEX_DIGIT;
}

void HexToString(const unsigned char* bytes, uint32_t len, char* out)
{
    // Not even the terminator is written, so out must not be read as text after a zero length.
    if (len == 0) return;
    for (uint32_t i = 0; i < len; ++i) {
        out[2 * i] = kHexDigits[bytes[i] >> 4];
        out[2 * i + 1] = kHexDigits[bytes[i] & 0xF];
    }
    out[2 * static_cast<size_t>(len)] = '\0';
}

void StringToHex(const char* text, uint32_t len, unsigned char* out)
{
    for (uint64_t i = 0; i + 1 < len; i += 2) {
        int hi = QorHexDigitValue(static_cast<unsigned char>(text[i]));
        if (hi == QOR_NOT_HEX_DIGIT) return;
        int lo = QorHexDigitValue(static_cast<unsigned char>(text[i + 1]));
        if (lo == QOR_NOT_HEX_DIGIT) return;
        out[i / 2] = static_cast<unsigned char>((hi << 4) | lo);
    }
}

void VirtAddr64ToHexString(uint64_t value, char* out) { formatFixedHex(value, 16, out); }
void PhysAddrToHexString(uint64_t value, char* out) { formatFixedHex(value, 16, out); }
void VirtAddr32ToHexString(uint32_t value, char* out) { formatFixedHex(value, 8, out); }
void VirtAddrToHexString(uint32_t value, char* out) { formatFixedHex(value, 8, out); }
void IntToHexString(uint32_t value, char* out) { formatFixedHex(value, 8, out); }

void HexStringToVirtAddr(const char* text, uint32_t len, uint32_t* out)
{
    HexStringToInt(text, len, out);
}

void HexStringToInt(const char* text, uint32_t len, uint32_t* out)
{
    uint64_t value;
    // The length test comes first, so value is used only after 8 digits were decoded.
    if (len == 8 && parseFixedHex(text, 8, &value)) *out = static_cast<uint32_t>(value);
}

void HexStringToPhysAddr(const char* text, uint32_t len, uint64_t* out)
{
    uint64_t value;
    if (len == 16 && parseFixedHex(text, 16, &value)) *out = value;
}

void MergePhysAddrFromLsbMsb(uint64_t* out, uint32_t lsb, uint32_t msb)
{
    *out = (static_cast<uint64_t>(msb) << 32) | lsb;
}

void SplitPhysAddrToLsbMsb(uint64_t value, uint32_t* lsb, uint32_t* msb)
{
    *lsb = static_cast<uint32_t>(value);
    *msb = static_cast<uint32_t>(value >> 32);
}

uint32_t GetClockMsec(void)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    uint64_t ms =
        static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u;
    // The cut to 32 bits wraps about every 49.7 days; compare two readings by unsigned
    // subtraction.
    return static_cast<uint32_t>(ms);
}
