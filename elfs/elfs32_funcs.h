// elfs32_funcs: the ELF image library for ELFCLASS32 files: loading, the
// accessors by index, name and address, symbol lookup, and editing and
// writing images. The 64-bit family (elfs64_funcs.h) has the same operations with
// 64-bit addresses.
//
// Failing functions return null or 0 and set the shared errNum; no function
// clears it. Every returned pointer points into the handle and dies with
// elfs32_end. Section contents are loaded on first use (see elfs_types.h).
// An image opened with mode 0 may read its symbol and string tables in place
// from the read-only file mapping: change its contents only through
// elfs32_insertData, never through a returned pointer.
#pragma once

#include "elfs_relsize.h"
#include "elfs_types.h"
#include "elfs_utils.h"

// Opens and checks an image (mode 0: read only). Null on failure, errNum
// 3 to 14 or 19.
Elfs32Handle* elfs32_start(const char* path, uint32_t mode);
// Releases everything; 1, or 0 for a null handle.
int elfs32_end(Elfs32Handle* elfs);

Elf32_Ehdr* elfs32_getEhdr(Elfs32Handle* elfs);
Elf32_Phdr* elfs32_getPhdr(Elfs32Handle* elfs, uint32_t index);
Elf32_Shdr* elfs32_getShdr(Elfs32Handle* elfs, uint32_t index);
// The section's contents, sh_size bytes; error 27 for an empty section.
unsigned char* elfs32_getData(Elfs32Handle* elfs, uint32_t index);
// ElfsImageKind of the image.
uint32_t elfs32_getKind(Elfs32Handle* elfs);

// Name of section `index` in the section-name table; 33 when its name offset
// lies outside that table.
const char* elfs32_getScnName(Elfs32Handle* elfs, uint32_t index);
// First section from index 1 whose name is `name`; 0 when none.
uint32_t elfs32_getScnIndex(Elfs32Handle* elfs, const char* name);
Elf32_Shdr* elfs32_getShdrByName(Elfs32Handle* elfs, const char* name);
unsigned char* elfs32_getDataByName(Elfs32Handle* elfs, const char* name);

// The first section from index 1 with sh_addr <= addr < sh_addr + sh_size.
Elf32_Shdr* elfs32_getShdrByAddr(Elfs32Handle* elfs, Elf32_Addr addr);
unsigned char* elfs32_getDataByAddr(Elfs32Handle* elfs, Elf32_Addr addr);
uint32_t elfs32_getScnIndexByAddr(Elfs32Handle* elfs, Elf32_Addr addr);
unsigned char* elfs32_getPtrByAddr(Elfs32Handle* elfs, Elf32_Addr addr);
// Address of a pointer into a loaded section's contents.
Elf32_Addr elfs32_getAddrByPtr(Elfs32Handle* elfs, const void* ptr);

// Symbol lookup: the ".symtab" entry named `name`, else the ".dynsym" one.
Elf32_Sym* elfs32_getSymByName(Elfs32Handle* elfs, const char* name);
uint32_t elfs32_getScnIndexBySymName(Elfs32Handle* elfs, const char* name);
uint32_t elfs32_getSymIndexByName(Elfs32Handle* elfs, const char* name);
const char* elfs32_getSymName(Elfs32Handle* elfs, uint32_t offset);
Elf32_Shdr* elfs32_getShdrBySym(Elfs32Handle* elfs, const Elf32_Sym* sym);
const char* elfs32_getNameBySym(Elfs32Handle* elfs, const Elf32_Sym* sym);

// Editing. Changes stay in memory until elfs32_write.
// Bytes from `addr` to the end of the section holding it (31: in none).
Elf32_Addr elfs32_getAvlblSpaceInScn(Elfs32Handle* elfs, Elf32_Addr addr);
// Copies `count` bytes to `addr`; 1, or 0 with 23, 31 or 32 (no room: nothing
// copied).
int elfs32_insertData(Elfs32Handle* elfs, const void* bytes, Elf32_Addr count, Elf32_Addr addr);
// The same into section `index`, where several hold the address; 21 when
// there is no such section, 31 when it cannot take an edit or does not hold
// the address.
int elfs32_insertDataInScn(Elfs32Handle* elfs, uint32_t index, const void* bytes, Elf32_Addr count,
                           Elf32_Addr addr);
// Adds the writable section ".tlbss" after ".bss", holding `count` bytes
// followed by zeros up to a multiple of 256, and grows the writable load
// segment over both. A failure (23, 24, 30, 5, 6) changes nothing.
Elfs32NewSection elfs32_newScnUndrBss(Elfs32Handle* elfs, const void* bytes, Elf32_Addr count);
// Writes the image to `path` (mode 0744 for a new file), replacing it only
// once complete; 1, or 0 with 29 (opened with mode 0), 28, 7, 9, 11, 13, 15,
// 17, 18 or 20.
int elfs32_write(Elfs32Handle* elfs, const char* path);

const char* elfs32_getErrMsg(uint32_t number);
uint32_t elfs32_getErrNum(void);
