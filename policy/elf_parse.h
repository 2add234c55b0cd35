// elf_parse: the kernel image as policy generation sees it: open an image
// (32- or 64-bit) with the name index that makes each lookup cost the same
// however many names a policy has, tell where a named section or symbol
// starts and ends, close it again. The caller owns the open image and hands
// it to every lookup, so a whole document is resolved against an image
// opened once; the ELF library's one face (elfs_any) reads it.
#pragma once

#include <stdint.h>

#include "elfs_any.h"

// Result of a lookup; is64 tells which address field is meaningful.
typedef struct KernelAddress {
    int is64;
    uint32_t addr32;
    uint64_t addr64;
} KernelAddress;

enum ElfParseResult {
    ELF_PARSE_ERROR_CLASS = -302,
    ELF_PARSE_ERROR_START32 = -303,
    ELF_PARSE_ERROR_START64 = -304,
};

// The image closed (or not yet opened).
constexpr ElfsImage kNoKernelImage = {ELFS_IDENT_UNKNOWN, nullptr, nullptr, nullptr};

// A scan of a kernel's tables costs about a hundredth of building the name
// index: a policy of a few dozen entries is answered by scans, a larger one
// by the index.
constexpr uint32_t kScansBeforeIndex = 64;

// Opens the image at path into *image, with its name index built after
// `scansFirst` lookups. 0 or one of
// ElfParseResult: -302 when the file cannot be read or its class byte is
// neither 32- nor 64-bit, else -303 / -304 when that family refuses it
// (errNum and the place of the refusal say why); *image is then closed.
int InitElf(const char* path, ElfsImage* image, uint32_t scansFirst = kScansBeforeIndex);
// First address of the section / symbol and the address just past it;
// 0 or QOR_ERROR (not found, or a range that does not fit the address width).
// On EM_ARM a function symbol's bit 0 marks Thumb code and is no part of
// its address: the range starts at the value with bit 0 clear. `found`,
// when given, gets the section or symbol entry.
int ParseSection(const ElfsImage* image, const char* name, KernelAddress* start, KernelAddress* end,
                 ElfsSectionInfo* found = nullptr);
int ParseSymbol(const ElfsImage* image, const char* name, KernelAddress* start, KernelAddress* end,
                ElfsSymbolInfo* found = nullptr);
// The range of a symbol entry already found, by ParseSymbol's rule; 0 or QOR_ERROR.
int SymbolRange(const ElfsImage* image, const ElfsSymbolInfo& symbol, KernelAddress* start,
                KernelAddress* end);
// Closes the image; harmless on a closed one.
void FinalizeElf(ElfsImage* image);
