// wbaes_block: the white-box AES-128 block routine. It encrypts one block by
// lookups in a table set (layout in wb_table_layout.h) and its byte-order
// table alone; it holds no state, allocates nothing and logs nothing, so a
// table generator can check its tables with it without carrying any
// provisioned material.
#pragma once

// Encrypts one 16-byte block through table set `table` and byte-order table
// `pMatrix` (a table set and its byte-order table are generated together).
// `in` and `out` may be the same buffer. Returns 0.
int WbAesEncryptBlockEx(const unsigned char* table, const unsigned char* pMatrix,
                        const unsigned char* in, unsigned char* out);
