// wbaes_cmac: see wbaes_cmac.h.
#include "wbaes_cmac.h"

#include <string.h>

#include "provisioned_set.h"
#include "qor_wipe.h"
#include "wb_table_layout.h"

// Computes a 16-byte CMAC by chaining blocks through the white-box encryption, using two
// file-level pointers as the current key material. CalcWBAES_CMAC derives both subkeys afresh on
// each call, folds one of them into the final block, then runs the chain. The setters replace the
// pointers, and a null in either makes the subkey and MAC functions refuse.
static_assert(static_cast<int>(WB_LAYOUT_SIZE) == static_cast<int>(WB_TABLE_SIZE),
              "the provisioned table set has the layout's size");
static_assert(static_cast<int>(WB_PMATRIX_LAYOUT_SIZE) == static_cast<int>(WB_PMATRIX_SIZE),
              "the provisioned byte-order table has the layout's size");

namespace {

const unsigned char* WB_Table = WB_Table_array;
const unsigned char* WB_pMatrix = byte_pMatrix;

const unsigned char Rb[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x87};

}  // namespace

// The byte-order table comes from the current pointer, not the caller, so table must be the set
// generated with it.
int WbAesEncryptBlock(const unsigned char* table, const unsigned char* in, unsigned char* out)
{
    return WbAesEncryptBlockEx(table, WB_pMatrix, in, out);
}

void XOR128(const unsigned char* a, const unsigned char* b, unsigned char* out)
{
    for (int i = 0; i < 16; i++) out[i] = static_cast<unsigned char>(a[i] ^ b[i]);
}

// Works from the last byte up, carrying each top bit into the byte before: a trailing 01 80
// becomes 03 00. Each byte is read before it is written, so in and out may be the same.
void LShiftOnebit(const unsigned char* in, unsigned char* out)
{
    unsigned char overflow = 0;
    for (int i = 15; i >= 0; i--) {
        const unsigned char b = in[i];
        out[i] = static_cast<unsigned char>((b << 1) | overflow);
        overflow = static_cast<unsigned char>(b >> 7);
    }
}

namespace {

bool tableSetInstalled() { return WB_Table != nullptr && WB_pMatrix != nullptr; }

// k = (in << 1) XOR (Rb when the top bit of in was set).
void doubleBlock(const unsigned char* in, unsigned char* out)
{
    // Taken before the shift, which drops this bit.
    const bool carry = (in[0] & 0x80) != 0;
    LShiftOnebit(in, out);
    if (carry) XOR128(out, Rb, out);
}

}  // namespace

int GenerateSubKey(unsigned char* K1, unsigned char* K2)
{
    if (!tableSetInstalled()) return WBAES_ERROR_INVALID_PARAMETER;
    unsigned char L[16] = {0};
    WbAesEncryptBlock(WB_Table, L, L);
    doubleBlock(L, K1);
    doubleBlock(K1, K2);
    QorWipe(L, sizeof L);
    return 0;
}

void Padding(const unsigned char* lastb, unsigned char* pad, int length)
{
    for (int i = 0; i < 16; i++) {
        if (i < length)
            pad[i] = lastb[i];
        else if (i == length)
            pad[i] = 0x80;
        else
            pad[i] = 0;
    }
}

int CalcWBAES_CMAC(const unsigned char* input, int32_t length, unsigned char* mac)
{
    if (!tableSetInstalled() || length < 0 || mac == nullptr || (input == nullptr && length > 0))
        return WBAES_ERROR_INVALID_PARAMETER;

    unsigned char K1[16], K2[16], last[16], X[16] = {0}, Y[16];
    GenerateSubKey(K1, K2);

    // Blocks in the message, counting a final partial one; (length + 15) / 16
    // computed without overflowing near INT32_MAX.
    const int32_t n = length / 16 + (length % 16 != 0 ? 1 : 0);
    // With length 0 Padding reads nothing from input, so null is accepted here; the block becomes
    // 0x80 and fifteen zeros.
    if (n == 0) {
        Padding(input, last, 0);
        XOR128(last, K2, last);
    } else if (length % 16 == 0) {
        XOR128(input + (n - 1) * 16, K1, last);
    } else {
        // For length 20, n is 2: bytes 16..19 are copied and last[4] becomes 0x80. Using K2 here
        // and K1 for a full block keeps a padded message distinct from one that really ends in
        // those bytes.
        Padding(input + (n - 1) * 16, last, length % 16);
        XOR128(last, K2, last);
    }

    // Stops before the final block, which is already in last; with n of 0 or 1 it does not run.
    for (int32_t i = 0; i + 1 < n; i++) {
        XOR128(X, input + i * 16, Y);
        WbAesEncryptBlock(WB_Table, Y, X);
    }
    XOR128(X, last, Y);
    // The first write to mac comes after all input has been read, so the two may overlap.
    WbAesEncryptBlock(WB_Table, Y, mac);

    QorWipe(K1, sizeof K1);
    QorWipe(K2, sizeof K2);
    QorWipe(last, sizeof last);
    QorWipe(X, sizeof X);
    QorWipe(Y, sizeof Y);
    return 0;
}

int WBAES_CMAC_getMAC(const unsigned char* input, int32_t length, unsigned char* mac,
                      uint32_t* macLen)
{
    const int rc = CalcWBAES_CMAC(input, length, mac);
    if (rc == 0 && macLen != nullptr) *macLen = 16;
    return rc;
}

const unsigned char* getWBtable(void) { return WB_Table; }
// The MAC loop rereads this pointer for every block, so a change midway would mix two table sets
// in one result.
void setWBtable(const unsigned char* table) { WB_Table = table; }
const unsigned char* getWBbyteMatrix(void) { return WB_pMatrix; }
void setWBbyteMatrix(const unsigned char* pMatrix) { WB_pMatrix = pMatrix; }
