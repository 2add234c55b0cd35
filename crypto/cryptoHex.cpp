// cryptoHex: hexadecimal text of byte strings for the crypto manager's users.
#include "cryptomanagerApi.h"

int encodeHexa(const unsigned char* bytes, uint32_t count, char* text)
{
    static const char digits[] = "0123456789ABCDEF";
    if (count == 0) return 0;
    for (uint32_t i = 0; i < count; i++) {
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
    text[2 * count] = '\0';
    return 0;
}
