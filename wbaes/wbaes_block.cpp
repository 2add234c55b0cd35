// wbaes_block: see wbaes_block.h.
#include "wbaes_block.h"

#include <string.h>

#include "qor_wipe.h"
#include "wb_table_layout.h"

namespace {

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
    QorWipe(state, sizeof state);
    QorWipe(part, sizeof part);
    QorWipe(result, sizeof result);
    return 0;
}
