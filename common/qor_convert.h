// qor_convert: hexadecimal text conversions, fixed-width address formatting
// and 64-bit address halves. The callers supply output space of the stated
// size; nothing here allocates.
#pragma once

#include <stdint.h>

// Two upper-case hex digits per byte and a terminating zero (out: 2*len+1).
// With len 0 nothing is written.
void HexToString(const unsigned char* bytes, uint32_t len, char* out);

// The value 0..15 of one hex digit (either case), or QOR_NOT_HEX_DIGIT.
enum { QOR_NOT_HEX_DIGIT = -1 };
int QorHexDigitValue(unsigned char c);

// Reads len characters as hex digit pairs into bytes; stops at the first
// non-hex character, dropping a pending half byte. No terminator.
void StringToHex(const char* text, uint32_t len, unsigned char* out);

// 16 upper-case hex digits and a zero (out: 17 bytes).
void VirtAddr64ToHexString(uint64_t value, char* out);
void PhysAddrToHexString(uint64_t value, char* out);

// 8 upper-case hex digits and a zero (out: 9 bytes).
void VirtAddr32ToHexString(uint32_t value, char* out);
void VirtAddrToHexString(uint32_t value, char* out);
void IntToHexString(uint32_t value, char* out);

// Decodes exactly 8 (16) hex characters, most significant first; any other
// length leaves out untouched.
void HexStringToVirtAddr(const char* text, uint32_t len, uint32_t* out);
void HexStringToInt(const char* text, uint32_t len, uint32_t* out);
void HexStringToPhysAddr(const char* text, uint32_t len, uint64_t* out);

void MergePhysAddrFromLsbMsb(uint64_t* out, uint32_t lsb, uint32_t msb);
void SplitPhysAddrToLsbMsb(uint64_t value, uint32_t* lsb, uint32_t* msb);

// Wall-clock milliseconds (seconds*1000 + microseconds/1000), wrapping.
uint32_t GetClockMsec(void);
