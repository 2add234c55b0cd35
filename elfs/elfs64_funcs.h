// elfs64_funcs: the ELF image library for ELFCLASS64 files: loading, the
// accessors by index, name and address, symbol lookup, and editing and
// writing images. The 32-bit family (elfs32_funcs.h) has the same operations with
// 32-bit addresses.
//
// Failing functions return null or 0 and set the shared errNum; no function
// clears it. Every returned pointer points into the handle and dies with
// elfs64_end. Section contents are loaded on first use (see elfs_types.h).
// An image opened with mode 0 may read its symbol and string tables in place
// from the read-only file mapping: change its contents only through
// elfs64_insertData, never through a returned pointer.
#pragma once

#include "elfs_relsize.h"
#include "elfs_types.h"
#include "elfs_utils.h"

// Opens and checks an image (mode 0: read only). Null on failure, errNum
// 3 to 14 or 19.
Elfs64Handle* elfs64_start(const char* path, uint32_t mode);
// Releases everything; 1, or 0 for a null handle.
int elfs64_end(Elfs64Handle* elfs);

Elf64_Ehdr* elfs64_getEhdr(Elfs64Handle* elfs);
Elf64_Phdr* elfs64_getPhdr(Elfs64Handle* elfs, uint32_t index);
Elf64_Shdr* elfs64_getShdr(Elfs64Handle* elfs, uint32_t index);
// The section's contents, sh_size bytes; error 27 for an empty section.
unsigned char* elfs64_getData(Elfs64Handle* elfs, uint32_t index);
// ElfsImageKind of the image.
uint32_t elfs64_getKind(Elfs64Handle* elfs);

// Name of section `index` in the section-name table; 33 when its name offset
// lies outside that table.
const char* elfs64_getScnName(Elfs64Handle* elfs, uint32_t index);
// First section from index 1 whose name is `name`; 0 when none.
uint32_t elfs64_getScnIndex(Elfs64Handle* elfs, const char* name);
Elf64_Shdr* elfs64_getShdrByName(Elfs64Handle* elfs, const char* name);
unsigned char* elfs64_getDataByName(Elfs64Handle* elfs, const char* name);

// The first section from index 1 with sh_addr <= addr < sh_addr + sh_size.
Elf64_Shdr* elfs64_getShdrByAddr(Elfs64Handle* elfs, Elf64_Addr addr);
unsigned char* elfs64_getDataByAddr(Elfs64Handle* elfs, Elf64_Addr addr);
uint32_t elfs64_getScnIndexByAddr(Elfs64Handle* elfs, Elf64_Addr addr);
unsigned char* elfs64_getPtrByAddr(Elfs64Handle* elfs, Elf64_Addr addr);
// Address of a pointer into a loaded section's contents.
Elf64_Addr elfs64_getAddrByPtr(Elfs64Handle* elfs, const void* ptr);

// Symbol lookup: the ".symtab" entry named `name`, else the ".dynsym" one.
Elf64_Sym* elfs64_getSymByName(Elfs64Handle* elfs, const char* name);
uint32_t elfs64_getScnIndexBySymName(Elfs64Handle* elfs, const char* name);
uint64_t elfs64_getSymIndexByName(Elfs64Handle* elfs, const char* name);
const char* elfs64_getSymName(Elfs64Handle* elfs, uint32_t offset);
Elf64_Shdr* elfs64_getShdrBySym(Elfs64Handle* elfs, const Elf64_Sym* sym);
const char* elfs64_getNameBySym(Elfs64Handle* elfs, const Elf64_Sym* sym);

// Editing. Changes stay in memory until elfs64_write.
// Bytes from `addr` to the end of the section holding it (31: in none).
Elf64_Addr elfs64_getAvlblSpaceInScn(Elfs64Handle* elfs, Elf64_Addr addr);
// Copies `count` bytes to `addr`; 1, or 0 with 23, 31 or 32 (no room: nothing
// copied).
int elfs64_insertData(Elfs64Handle* elfs, const void* bytes, Elf64_Addr count, Elf64_Addr addr);
// The same into section `index`, where several hold the address; 21 when
// there is no such section, 31 when it cannot take an edit or does not hold
// the address.
int elfs64_insertDataInScn(Elfs64Handle* elfs, uint32_t index, const void* bytes, Elf64_Addr count,
                           Elf64_Addr addr);
// Adds the writable section ".tlbss" after ".bss", holding `count` bytes
// followed by zeros up to a multiple of 256, and grows the writable load
// segment over both. A failure (23, 24, 30, 5, 6) changes nothing.
Elfs64NewSection elfs64_newScnUndrBss(Elfs64Handle* elfs, const void* bytes, Elf64_Addr count);
// Writes the image to `path` (mode 0744 for a new file), replacing it only
// once complete; 1, or 0 with 29 (opened with mode 0), 28, 7, 9, 11, 13, 15,
// 17, 18 or 20.
int elfs64_write(Elfs64Handle* elfs, const char* path);

const char* elfs64_getErrMsg(uint32_t number);
uint32_t elfs_getErrNum(void);
