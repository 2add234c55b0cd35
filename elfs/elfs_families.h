// elfs_families: the two ELF families (elfs32_funcs.h, elfs64_funcs.h) as
// records of types and functions of one shape, ElfsFamily32 and
// ElfsFamily64, for code written once for both classes that needs each
// class's own structures (the tests, the fuzz target). elfs_any.h includes
// it.
#pragma once

#include <stdint.h>

#include "elfs_types.h"

// The structures of each class.
template <int Bits>
struct ElfsFamilyTypes;
template <>
struct ElfsFamilyTypes<32> {
    using Handle = Elfs32Handle;
    using Ehdr = Elf32_Ehdr;
    using Shdr = Elf32_Shdr;
    using Phdr = Elf32_Phdr;
    using Sym = Elf32_Sym;
    using Addr = Elf32_Addr;
    using NewSection = Elfs32NewSection;
};
template <>
struct ElfsFamilyTypes<64> {
    using Handle = Elfs64Handle;
    using Ehdr = Elf64_Ehdr;
    using Shdr = Elf64_Shdr;
    using Phdr = Elf64_Phdr;
    using Sym = Elf64_Sym;
    using Addr = Elf64_Addr;
    using NewSection = Elfs64NewSection;
};

// One family's functions, named as in elfsNN_funcs.h without the prefix.
// They are the class-generic code itself (the elfsNN_ functions hand on to
// them), instantiated once per class in elfs32_funcs.cpp and
// elfs64_funcs.cpp.
template <int Bits>
struct ElfsFamily : ElfsFamilyTypes<Bits> {
    using Types = ElfsFamilyTypes<Bits>;
    using Handle = typename Types::Handle;
    using Ehdr = typename Types::Ehdr;
    using Shdr = typename Types::Shdr;
    using Phdr = typename Types::Phdr;
    using Sym = typename Types::Sym;
    using Addr = typename Types::Addr;
    using NewSection = typename Types::NewSection;
    static constexpr int kBits = Bits;

    static Handle* start(const char* path, uint32_t mode = 0);
    static int end(Handle* h);
    static Ehdr* getEhdr(Handle* h);
    static Shdr* getShdr(Handle* h, uint32_t index);
    static Phdr* getPhdr(Handle* h, uint32_t index);
    static unsigned char* getData(Handle* h, uint32_t index);
    static uint32_t getKind(Handle* h);
    static const char* getScnName(Handle* h, uint32_t index);
    static uint32_t getScnIndex(Handle* h, const char* name);
    static Shdr* getShdrByName(Handle* h, const char* name);
    static unsigned char* getDataByName(Handle* h, const char* name);
    static Shdr* getShdrByAddr(Handle* h, Addr addr);
    static unsigned char* getDataByAddr(Handle* h, Addr addr);
    static uint32_t getScnIndexByAddr(Handle* h, Addr addr);
    static unsigned char* getPtrByAddr(Handle* h, Addr addr);
    static Addr getAddrByPtr(Handle* h, const void* ptr);
    static Sym* getSymByName(Handle* h, const char* name);
    static uint32_t getScnIndexBySymName(Handle* h, const char* name);
    static uint64_t getSymIndexByName(Handle* h, const char* name);
    static const char* getSymName(Handle* h, uint32_t offset);
    static Shdr* getShdrBySym(Handle* h, const Sym* sym);
    static const char* getNameBySym(Handle* h, const Sym* sym);
    static Addr getAvlblSpaceInScn(Handle* h, Addr addr);
    static int insertData(Handle* h, const void* bytes, Addr count, Addr addr);
    static int insertDataInScn(Handle* h, uint32_t index, const void* bytes, Addr count, Addr addr);
    static NewSection newScnUndrBss(Handle* h, const void* bytes, Addr count);
    static int write(Handle* h, const char* path);
    static const char* getErrMsg(uint32_t number);
};

extern template struct ElfsFamily<32>;
extern template struct ElfsFamily<64>;

using ElfsFamily32 = ElfsFamily<32>;
using ElfsFamily64 = ElfsFamily<64>;
