// elfs32_funcs: the ELF image library for ELFCLASS32 files: loading, the
// accessors by index, name and address, and symbol lookup. The 64-bit
// family (elfs64_funcs.h) has the same operations with 64-bit addresses.
//
// Failing functions return null or 0 and set the shared errNum; no function
// clears it. Every returned pointer points into the handle and dies with
// elfs32_end. Section contents are loaded on first use (see elfs_types.h).
#pragma once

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

const char* elfs32_getErrMsg(uint32_t number);
uint32_t elfs32_getErrNum(void);
