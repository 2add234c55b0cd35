// elfs_any: one face of the ELF image library for callers that take
// whatever class the file has. It opens a 32- or 64-bit image after
// checking its identification bytes (the magic, EI_CLASS, EI_DATA), reading
// the file once, and offers the lookups and edits the callers use with
// 64-bit addresses, offsets and sizes, whatever the class.
//
// The face runs the code of the elfs32_/elfs64_ families and adds no rules
// of its own: every failure is the family's, with the shared errNum and the
// place of the refusal (elfs_formatError). A read-only image may be given
// a name index (elfs_indexNames), after which every lookup by name costs
// the same whatever the number of names: what resolving a whole policy
// against one image needs.
//
// ElfsFamily32 and ElfsFamily64 (elfs_families.h, included here) give the
// two families as records of types and functions of one shape, for code
// written once for both that needs the class's own structures (the tests,
// the fuzz target).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "elfs32_funcs.h"
#include "elfs64_funcs.h"
#include "elfs_families.h"

typedef struct ElfsNameIndex ElfsNameIndex;

// An open image: exactly one handle is set when is64 is 0 or 1.
typedef struct ElfsImage {
    int is64;  // 0: 32-bit, 1: 64-bit, ELFS_IDENT_UNKNOWN: no image (or its class is unknown)
    Elfs32Handle* h32;
    Elfs64Handle* h64;
    ElfsNameIndex* names;  // set by elfs_indexNames, released by elfs_close
} ElfsImage;

// A section header, widened. `name` points into the image (null when its
// offset lies outside the section-name table); valid until elfs_close.
typedef struct ElfsSectionInfo {
    uint32_t index;
    const char* name;
    uint32_t type;
    uint64_t flags;
    uint64_t addr;
    uint64_t offset;
    uint64_t size;
    uint64_t entsize;
    uint32_t link;
} ElfsSectionInfo;

// A symbol entry, widened. `name` points into the image's string table and
// is `nameLength` bytes long inside it (null when st_name lies outside the
// table); valid until elfs_close. `table` is the index of the symbol-table
// section holding it and `position` its place there.
typedef struct ElfsSymbolInfo {
    const char* name;
    size_t nameLength;
    uint64_t value;
    uint64_t size;
    uint32_t shndx;
    unsigned char info;
    uint32_t table;
    uint64_t position;
} ElfsSymbolInfo;

// Where elfs_addSection placed ".tlbss".
typedef struct ElfsPlacement {
    uint64_t addr;
    uint64_t offset;
} ElfsPlacement;

// Opens the image at `path` (mode 0: read only) with the family its
// EI_CLASS names. 1 on success. 0 on failure with errNum set and
// out->is64 telling how far it got: ELFS_IDENT_UNKNOWN when the file
// cannot be read or its class byte is neither ELFCLASS32 nor ELFCLASS64 (as
// check_bit64 says), else the class whose family refused it (a big-endian
// file among them, error 19).
int elfs_open(const char* path, uint32_t mode, ElfsImage* out);
// Gives an image opened read-only a name index: once `scansFirst` lookups
// by name have been answered by scanning the tables (a few lookups cost
// less than building the index), the next builds it, in one pass over the
// section headers and the symbol and string tables, and from then on
// elfs_sectionNamed, elfs_symbolNamed and elfs_symbolsSharingName answer
// from it, with the same answers, in time independent of the number of
// names. 1 on success (or when asked already); 0 with errNum 2 for an
// image opened for editing (its tables may change), 3 without memory, 25
// without an image. Where the index cannot be built for want of memory
// the scans go on answering.
int elfs_indexNames(ElfsImage* image, uint32_t scansFirst);
// Names the symbols about to be looked up (after elfs_indexNames): one
// pass over the tables then indexes the entries of these names only, far
// cheaper than the whole index, and their lookups are answered from it,
// with the same answers; other names are looked up as before. 1 (also
// when the index is built already, or the names are given again, or there
// is no memory for it: the other ways answer then); 0 with errNum 25 for
// an image without elfs_indexNames, 2 for one opened for editing.
int elfs_chooseNames(ElfsImage* image, const char* const* names, size_t count);
// Releases the handle and clears the record; harmless on a cleared one.
// A handle of elfs_open is released here, not with elfsNN_end.
void elfs_close(ElfsImage* image);

// The number of sections (e_shnum).
uint32_t elfs_sectionCount(const ElfsImage* image);
// Section `index`; 0 (errNum 21) when there is none.
int elfs_sectionAt(const ElfsImage* image, uint32_t index, ElfsSectionInfo* out);
// The first section from index 1 named `name`; 0 (errNum 24) when none.
int elfs_sectionNamed(const ElfsImage* image, const char* name, ElfsSectionInfo* out);

// The symbol named `name`, searched as the family's getSymByName searches;
// 0 (errNum 34 or 35) when not found.
int elfs_symbolNamed(const ElfsImage* image, const char* name, ElfsSymbolInfo* out);
// Entries of symbol-table section `table` (0 unless its sh_entsize is the
// standard one of the class); entry `position` of it, its name read from
// the string table its sh_link names.
uint64_t elfs_symbolCount(const ElfsImage* image, uint32_t table);
int elfs_symbolAt(const ElfsImage* image, uint32_t table, uint64_t position, ElfsSymbolInfo* out);

// The entries of the symbol table holding `found` (a result of
// elfs_symbolNamed) whose own name is found's, in table order, `found`
// among them: at most `room` are stored in `out`, and the number of them
// all is returned (0 with errNum set when there is no image).
uint64_t elfs_symbolsSharingName(const ElfsImage* image, const ElfsSymbolInfo* found,
                                 ElfsSymbolInfo* out, uint64_t room);

// The largest address of the image's class.
uint64_t elfs_addressTop(const ElfsImage* image);
// 1 when a read since the last elfs_open found the image's file cut short
// under its mapping: the file changed while it was read, and the refusal
// (errNum 8, 10, 12 or 14) says so.
int elfs_imageChanged(void);
// The image's e_machine (EM_ARM, EM_AARCH64, ...); 0 without an image.
uint32_t elfs_machine(const ElfsImage* image);

// Edits (an image opened with a non-zero mode), as the families make them.
// An address the class cannot hold is refused with errNum 31, a count with
// 32 (elfs_insert) or 6 (elfs_addSection), before the family is asked.
int elfs_addSection(const ElfsImage* image, const void* bytes, uint64_t count, ElfsPlacement* out);
int elfs_insert(const ElfsImage* image, const void* bytes, uint64_t count, uint64_t addr);
// The same into section `section` (elfsNN_insertDataInScn), for an address
// that several sections hold.
int elfs_insertInto(const ElfsImage* image, uint32_t section, const void* bytes, uint64_t count,
                    uint64_t addr);
int elfs_write(const ElfsImage* image, const char* path);
