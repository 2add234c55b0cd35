// elfs_family_records: one record of static functions per ELF family, so
// that test and fuzz code is written once for elfs32_* and elfs64_*.
#pragma once

#include <string>

#include "elfs32_funcs.h"
#include "elfs64_funcs.h"

#define ELFS_TEST_FAMILY(Name, P, BITS, HANDLE, CLS)                                               \
    struct Name {                                                                                  \
        using Handle = HANDLE;                                                                     \
        using Ehdr = Elf##CLS##_Ehdr;                                                              \
        using Shdr = Elf##CLS##_Shdr;                                                              \
        using Phdr = Elf##CLS##_Phdr;                                                              \
        using Sym = Elf##CLS##_Sym;                                                                \
        using Addr = Elf##CLS##_Addr;                                                              \
        static constexpr int kBits = BITS;                                                         \
        static std::string fixture(const std::string& stem) { return stem + #BITS; }               \
        static Handle* start(const char* path) { return P##_start(path, 0); }                      \
        static int end(Handle* h) { return P##_end(h); }                                           \
        static Ehdr* getEhdr(Handle* h) { return P##_getEhdr(h); }                                 \
        static Shdr* getShdr(Handle* h, uint32_t i) { return P##_getShdr(h, i); }                  \
        static Elf##CLS##_Phdr* getPhdr(Handle* h, uint32_t i) { return P##_getPhdr(h, i); }       \
        static unsigned char* getData(Handle* h, uint32_t i) { return P##_getData(h, i); }         \
        static uint32_t getKind(Handle* h) { return P##_getKind(h); }                              \
        static const char* getScnName(Handle* h, uint32_t i) { return P##_getScnName(h, i); }      \
        static uint32_t getScnIndex(Handle* h, const char* n) { return P##_getScnIndex(h, n); }    \
        static Shdr* getShdrByName(Handle* h, const char* n) { return P##_getShdrByName(h, n); }   \
        static unsigned char* getDataByName(Handle* h, const char* n)                              \
        {                                                                                          \
            return P##_getDataByName(h, n);                                                        \
        }                                                                                          \
        static Shdr* getShdrByAddr(Handle* h, Addr a) { return P##_getShdrByAddr(h, a); }          \
        static unsigned char* getDataByAddr(Handle* h, Addr a) { return P##_getDataByAddr(h, a); } \
        static uint32_t getScnIndexByAddr(Handle* h, Addr a)                                       \
        {                                                                                          \
            return P##_getScnIndexByAddr(h, a);                                                    \
        }                                                                                          \
        static unsigned char* getPtrByAddr(Handle* h, Addr a) { return P##_getPtrByAddr(h, a); }   \
        static Addr getAddrByPtr(Handle* h, const void* p) { return P##_getAddrByPtr(h, p); }      \
        static Sym* getSymByName(Handle* h, const char* n) { return P##_getSymByName(h, n); }      \
        static uint32_t getScnIndexBySymName(Handle* h, const char* n)                             \
        {                                                                                          \
            return P##_getScnIndexBySymName(h, n);                                                 \
        }                                                                                          \
        static uint64_t getSymIndexByName(Handle* h, const char* n)                                \
        {                                                                                          \
            return P##_getSymIndexByName(h, n);                                                    \
        }                                                                                          \
        static const char* getSymName(Handle* h, uint32_t o) { return P##_getSymName(h, o); }      \
        static Shdr* getShdrBySym(Handle* h, const Sym* s) { return P##_getShdrBySym(h, s); }      \
        static const char* getNameBySym(Handle* h, const Sym* s)                                   \
        {                                                                                          \
            return P##_getNameBySym(h, s);                                                         \
        }                                                                                          \
        static const char* getErrMsg(uint32_t n) { return P##_getErrMsg(n); }                      \
        using NewSection = Elfs##BITS##NewSection;                                                 \
        static Handle* startMode(const char* path, uint32_t mode)                                  \
        {                                                                                          \
            return P##_start(path, mode);                                                          \
        }                                                                                          \
        static Addr getAvlblSpaceInScn(Handle* h, Addr a) { return P##_getAvlblSpaceInScn(h, a); } \
        static int insertData(Handle* h, const void* b, Addr n, Addr a)                            \
        {                                                                                          \
            return P##_insertData(h, b, n, a);                                                     \
        }                                                                                          \
        static NewSection newScnUndrBss(Handle* h, const void* b, Addr n)                          \
        {                                                                                          \
            return P##_newScnUndrBss(h, b, n);                                                     \
        }                                                                                          \
        static int write(Handle* h, const char* path) { return P##_write(h, path); }               \
    };

ELFS_TEST_FAMILY(Family32, elfs32, 32, Elfs32Handle, 32)
ELFS_TEST_FAMILY(Family64, elfs64, 64, Elfs64Handle, 64)
