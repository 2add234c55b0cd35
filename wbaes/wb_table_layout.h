// wb_table_layout: the byte layout of a white-box table set, shared by the
// block routine that reads it and the generator that writes it.
//
// Round table (r, k) holds 256 entries of 4 bytes for the state byte x at
// position k; the final tables likewise, of which one byte per entry is used.
// Position bytes (orders, wiring) are read AND 15, so their high nibbles are
// free; selectors name a row of the 24-row byte-order table.
#pragma once

enum {
    WB_FULL_ROUNDS = 9,
    WB_STATE_BYTES = 16,
    WB_ENTRY_SIZE = 4,
    WB_POSITION_TABLE_SIZE = 256 * 4,    // 1,024
    WB_ROUND_TABLE_SIZE = 16 * 256 * 4,  // 16,384

    WB_OFF_ROUND_TABLES = 0,                                         // 9 x 16,384
    WB_OFF_FINAL_TABLES = WB_FULL_ROUNDS * WB_ROUND_TABLE_SIZE,      // 147,456
    WB_OFF_INPUT_ORDER = WB_OFF_FINAL_TABLES + WB_ROUND_TABLE_SIZE,  // 163,840
    WB_OFF_RESERVED_1 = WB_OFF_INPUT_ORDER + 16,                     // 163,856
    WB_OFF_WIRING = WB_OFF_RESERVED_1 + 16,                          // 163,872
    WB_WIRING_ROUND_SIZE = 32,                                       // 4 columns x 8
    WB_WIRING_COLUMN_SIZE = 8,                                       // D0..D3, A0..A3
    WB_OFF_OUTPUT_ORDER = WB_OFF_WIRING + WB_FULL_ROUNDS * 32,       // 164,160
    WB_OFF_RESERVED_2 = WB_OFF_OUTPUT_ORDER + 16,                    // 164,176
    WB_OFF_SELECTORS = WB_OFF_RESERVED_2 + 16,                       // 164,192
    WB_SELECTOR_ROUNDS = 10,                                         // round 9 is final
    WB_OFF_RESERVED_3 = WB_OFF_SELECTORS + WB_SELECTOR_ROUNDS * 4,   // 164,232
    WB_LAYOUT_SIZE = WB_OFF_RESERVED_3 + 200,                        // 164,432

    WB_PMATRIX_ROWS = 24,
    WB_PMATRIX_LAYOUT_SIZE = WB_PMATRIX_ROWS * 4,  // 96
};

static_assert(WB_OFF_FINAL_TABLES == 147456, "final tables offset");
static_assert(WB_OFF_INPUT_ORDER == 163840, "input order offset");
static_assert(WB_OFF_WIRING == 163872, "wiring offset");
static_assert(WB_OFF_OUTPUT_ORDER == 164160, "output order offset");
static_assert(WB_OFF_SELECTORS == 164192, "selector offset");
static_assert(WB_LAYOUT_SIZE == 164432, "table set size");
