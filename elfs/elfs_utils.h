// elfs_utils: questions asked of an ELF file before choosing a family
// (its class and byte order), the error-message table, the reason of the
// last refused edit and the place of the last refusal.
#pragma once

#include "elfs_types.h"

// check_bit64's and check_bigendian's answer for a file whose byte says
// neither, or that cannot be read (also ElfsImage's is64 with no image).
enum { ELFS_IDENT_UNKNOWN = -1 };

// 0 for a 32-bit file, 1 for a 64-bit one, ELFS_IDENT_UNKNOWN for any other
// class byte or a file that cannot be read. Does not touch errNum.
int check_bit64(const char* path);

// 0 for little-endian, 1 for big-endian, ELFS_IDENT_UNKNOWN otherwise. Does
// not touch errNum.
int check_bigendian(const char* path);

// Message of an error number; numbers past the table give "Unknown error
// number".
const char* elfs_errMessage(uint32_t number);

// Why the most recent refused edit (elfs*_newScnUndrBss) was refused, in a
// few words for a user, beside its error number; "" when the refusal is
// told by the number alone. Reset by every elfs*_newScnUndrBss call.
const char* elfs_getEditRefusal(void);

// Where the most recent refusal of an open, an edit or a write happened
// (see ElfsErrorPlace), or null when none is recorded for the current
// errNum.
const ElfsErrorPlace* elfs_getErrorPlace(void);

// The current error as one line: the message and number, then where it
// happened when that is known, e.g. "IO error: It's not shared library or
// executable elf file (error 19): EI_CLASS 2 at byte 0x4". Writes at most
// size bytes, terminated; returns the length written.
size_t elfs_formatError(char* out, size_t size);
