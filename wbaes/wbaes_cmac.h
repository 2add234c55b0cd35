// wbaes_cmac: AES-CMAC (RFC 4493) under a key that exists only spread over a
// white-box table set, over the current table set (initially the built-in
// one compiled from the provisioned set). Nothing here allocates memory or
// logs.
#pragma once

#include <stdint.h>

#include "wbaes_block.h"

// The one refusal of this module: no table set installed, a negative length
// or a missing pointer. Its value is the secure storage's invalid-parameter
// code, so the storage passes it up as its own.
enum { WBAES_ERROR_INVALID_PARAMETER = -1002 };

// Encrypts one 16-byte block through table set `table` and the current
// byte-order table. `in` and `out` may be the same buffer. Returns 0.
int WbAesEncryptBlock(const unsigned char* table, const unsigned char* in, unsigned char* out);

void XOR128(const unsigned char* a, const unsigned char* b, unsigned char* out);
// out = in << 1 as a 128-bit big-endian number.
void LShiftOnebit(const unsigned char* in, unsigned char* out);
// The CMAC subkeys of the current table set. Returns 0, or
// WBAES_ERROR_INVALID_PARAMETER when no table set is installed.
int GenerateSubKey(unsigned char* K1, unsigned char* K2);
// Copies length (0..15) bytes of lastb into pad, then 0x80, then zeros.
void Padding(const unsigned char* lastb, unsigned char* pad, int length);

// The 16-byte CMAC of length bytes of input under the current table set.
// Refuses (WBAES_ERROR_INVALID_PARAMETER, mac untouched) when no table set is
// installed, the length is negative, or a required pointer is null.
int CalcWBAES_CMAC(const unsigned char* input, int32_t length, unsigned char* mac);
// CalcWBAES_CMAC; *macLen (when given) receives 16. Returns its result.
int WBAES_CMAC_getMAC(const unsigned char* input, int32_t length, unsigned char* mac,
                      uint32_t* macLen);

// The current table set (initially the built-in WB_Table_array) and its
// byte-order table (initially the built-in byte_pMatrix). Replacing either
// while a MAC is computed is not allowed.
const unsigned char* getWBtable(void);
void setWBtable(const unsigned char* table);
const unsigned char* getWBbyteMatrix(void);
void setWBbyteMatrix(const unsigned char* pMatrix);
