// elfs_relsize: relocation widths, shared by both ELF families.
#pragma once

#include <stdint.h>

// getRelSize's refusal; errNum says why.
enum { ELFS_REL_SIZE_REFUSED = -1 };

// Width in bits (0, 8, 16, 32 or 64) of the field that relocation `type`
// changes on `machine` (e_machine: EM_386, EM_X86_64 or EM_ARM);
// ELFS_REL_SIZE_REFUSED with errNum 36 (type known, width not), 37 (type
// unknown) or 38 (machine unknown).
int getRelSize(unsigned char type, uint16_t machine);
