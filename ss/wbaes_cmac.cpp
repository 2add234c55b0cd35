// wbaes_cmac: see wbaes_cmac.h.
#include "wbaes_cmac.h"

#include <string.h>

#include "provisioned_set.h"
#include "ssUtil.h"
#include "wb_table_layout.h"

namespace {

const unsigned char* WB_Table = WB_Table_array;
const unsigned char* WB_pMatrix = byte_pMatrix;

const unsigned char Rb[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x87};

// Working blocks derive from the white-box key: clear them where the
// compiler cannot drop the stores.
void wipe(void* p, size_t n)
{
    volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
    while (n-- > 0) *v++ = 0;
}

// The four byte-order rows of one round; state byte x uses rows[x AND 3].
// Selectors and row bytes are reduced (mod 24, AND 3) so that a damaged
// table set cannot make a lookup leave the byte-order table or its entry.
inline void roundRows(const unsigned char* selectors, const unsigned char* pMatrix,
                      const unsigned char* rows[4])
{
    for (int i = 0; i < 4; i++) rows[i] = pMatrix + (selectors[i] % WB_PMATRIX_ROWS) * 4;
}

}  // namespace

int WbAesEncryptBlockEx(const unsigned char* table, const unsigned char* pMatrix,
                        const unsigned char* in, unsigned char* out)
{
    unsigned char state[16] = {0};
    // part[k][j]: the byte of position k's entry that feeds output row j.
    unsigned char part[16][4];

    const unsigned char* inputOrder = table + WB_OFF_INPUT_ORDER;
    for (int i = 0; i < 16; i++) state[inputOrder[i] & 15] = in[i];

    for (int r = 0; r < WB_FULL_ROUNDS; r++) {
        // Every lookup of the round reads the state as it was at its start
        // (through part), so destinations may be written in any order.
        const unsigned char* roundTable = table + WB_OFF_ROUND_TABLES + r * WB_ROUND_TABLE_SIZE;
        const unsigned char* rows[4];
        roundRows(table + WB_OFF_SELECTORS + r * 4, pMatrix, rows);
        for (int k = 0; k < 16; k++) {
            const unsigned char x = state[k];
            const unsigned char* e = roundTable + k * WB_POSITION_TABLE_SIZE + x * WB_ENTRY_SIZE;
            const unsigned char* row = rows[x & 3];
            for (int j = 0; j < 4; j++) part[k][j] = e[row[j] & 3];
        }
        const unsigned char* wiring = table + WB_OFF_WIRING + r * WB_WIRING_ROUND_SIZE;
        for (int t = 0; t < 4; t++) {
            const unsigned char* col = wiring + t * WB_WIRING_COLUMN_SIZE;
            const unsigned char* a0 = part[col[4] & 15];
            const unsigned char* a1 = part[col[5] & 15];
            const unsigned char* a2 = part[col[6] & 15];
            const unsigned char* a3 = part[col[7] & 15];
            for (int j = 0; j < 4; j++)
                state[col[j] & 15] = static_cast<unsigned char>(a0[j] ^ a1[j] ^ a2[j] ^ a3[j]);
        }
    }

    const unsigned char* finalTables = table + WB_OFF_FINAL_TABLES;
    const unsigned char* finalRows[4];
    roundRows(table + WB_OFF_SELECTORS + WB_FULL_ROUNDS * 4, pMatrix, finalRows);
    const unsigned char* outputOrder = table + WB_OFF_OUTPUT_ORDER;
    unsigned char result[16] = {0};
    for (int k = 0; k < 16; k++) {
        const unsigned char x = state[k];
        const unsigned char* row = finalRows[x & 3];
        result[outputOrder[k] & 15] =
            finalTables[k * WB_POSITION_TABLE_SIZE + x * WB_ENTRY_SIZE + (row[0] & 3)];
    }
    memcpy(out, result, 16);
    wipe(state, sizeof state);
    wipe(part, sizeof part);
    wipe(result, sizeof result);
    return 0;
}

int WbAesEncryptBlock(const unsigned char* table, const unsigned char* in, unsigned char* out)
{
    return WbAesEncryptBlockEx(table, WB_pMatrix, in, out);
}

void XOR128(const unsigned char* a, const unsigned char* b, unsigned char* out)
{
    for (int i = 0; i < 16; i++) out[i] = static_cast<unsigned char>(a[i] ^ b[i]);
}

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
    const bool carry = (in[0] & 0x80) != 0;
    LShiftOnebit(in, out);
    if (carry) XOR128(out, Rb, out);
}

}  // namespace

int GenerateSubKey(unsigned char* K1, unsigned char* K2)
{
    if (!tableSetInstalled()) return SS_ERROR_INVALID_PARAMETER;
    unsigned char L[16] = {0};
    WbAesEncryptBlock(WB_Table, L, L);
    doubleBlock(L, K1);
    doubleBlock(K1, K2);
    wipe(L, sizeof L);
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
        return SS_ERROR_INVALID_PARAMETER;

    unsigned char K1[16], K2[16], last[16], X[16] = {0}, Y[16];
    GenerateSubKey(K1, K2);

    // Blocks in the message, counting a final partial one; (length + 15) / 16
    // computed without overflowing near INT32_MAX.
    const int32_t n = length / 16 + (length % 16 != 0 ? 1 : 0);
    if (n == 0) {
        Padding(input, last, 0);
        XOR128(last, K2, last);
    } else if (length % 16 == 0) {
        XOR128(input + (n - 1) * 16, K1, last);
    } else {
        Padding(input + (n - 1) * 16, last, length % 16);
        XOR128(last, K2, last);
    }

    for (int32_t i = 0; i + 1 < n; i++) {
        XOR128(X, input + i * 16, Y);
        WbAesEncryptBlock(WB_Table, Y, X);
    }
    XOR128(X, last, Y);
    WbAesEncryptBlock(WB_Table, Y, mac);

    wipe(K1, sizeof K1);
    wipe(K2, sizeof K2);
    wipe(last, sizeof last);
    wipe(X, sizeof X);
    wipe(Y, sizeof Y);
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
void setWBtable(const unsigned char* table) { WB_Table = table; }
const unsigned char* getWBbyteMatrix(void) { return WB_pMatrix; }
void setWBbyteMatrix(const unsigned char* pMatrix) { WB_pMatrix = pMatrix; }
