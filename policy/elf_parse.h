// elf_parse: the kernel image as policy generation sees it: open one image
// (32- or 64-bit), tell where a named section or symbol starts and ends,
// close it again. One image is open at a time, kept in process-wide state;
// the ELF library's one face (elfs_any) reads it, once.
#pragma once

#include <stdint.h>

#include "elfs_any.h"

// Result of a lookup; is64 tells which address field is meaningful.
typedef struct KernelAddress {
    int is64;
    uint32_t addr32;
    uint64_t addr64;
} KernelAddress;

// Class of the image last examined: 0 for 32-bit, 1 for 64-bit, -1 unknown.
extern int is64;
extern Elfs32Handle* elfs32;
extern Elfs64Handle* elfs64;

enum ElfParseResult {
    ELF_PARSE_ERROR_CLASS = -302,
    ELF_PARSE_ERROR_START32 = -303,
    ELF_PARSE_ERROR_START64 = -304,
};

// 0 or one of ElfParseResult: -302 when the file cannot be read or its
// class byte is neither 32- nor 64-bit, else -303 / -304 when that
// family refuses it (errNum and the place of the refusal say why).
int InitElf(const char* path);
// First address of the section / symbol and the address just past it;
// 0 or -1 (not found, or a range that does not fit the address width).
int ParseSection(const char* name, KernelAddress* start, KernelAddress* end);
int ParseSymbol(const char* name, KernelAddress* start, KernelAddress* end);
// Closes whatever InitElf opened; harmless when nothing is open.
void FinalizeElf(void);
