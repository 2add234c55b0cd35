// elfs_family: defines the public functions of one ELF family (elfs32_ or
// elfs64_) over the class-generic code, so both families are one text.
// Included once each by elfs32_funcs.cpp and elfs64_funcs.cpp.
#pragma once

#include "elfs_edit.h"
#include "elfs_symbols.h"
#include "elfs_write.h"

#define ELFS_DEFINE_FAMILY(P, C, IS64)                                                           \
    using C##Handle = elfs_detail::C::Handle;                                                    \
    using C##Addr = elfs_detail::C::Addr;                                                        \
    using C##Sym = elfs_detail::C::Sym;                                                          \
    C##Handle* P##_start(const char* path, uint32_t mode)                                        \
    {                                                                                            \
        return elfs_detail::start<elfs_detail::C>(path, mode);                                   \
    }                                                                                            \
    int P##_end(C##Handle* h) { return elfs_detail::end<elfs_detail::C>(h); }                    \
    decltype(C##Handle::ehdr)* P##_getEhdr(C##Handle* h)                                         \
    {                                                                                            \
        if (h == nullptr) errNum = ELFS_ERR_NULL_ELFS;                                           \
        return h != nullptr ? &h->ehdr : nullptr;                                                \
    }                                                                                            \
    elfs_detail::C::Phdr* P##_getPhdr(C##Handle* h, uint32_t i)                                  \
    {                                                                                            \
        return elfs_detail::getPhdr<elfs_detail::C>(h, i);                                       \
    }                                                                                            \
    elfs_detail::C::Shdr* P##_getShdr(C##Handle* h, uint32_t i)                                  \
    {                                                                                            \
        return elfs_detail::getShdr<elfs_detail::C>(h, i);                                       \
    }                                                                                            \
    unsigned char* P##_getData(C##Handle* h, uint32_t i)                                         \
    {                                                                                            \
        return elfs_detail::getData<elfs_detail::C>(h, i);                                       \
    }                                                                                            \
    uint32_t P##_getKind(C##Handle* h) { return elfs_detail::getKind<elfs_detail::C>(h); }       \
    const char* P##_getScnName(C##Handle* h, uint32_t i)                                         \
    {                                                                                            \
        return elfs_detail::getScnName<elfs_detail::C>(h, i);                                    \
    }                                                                                            \
    uint32_t P##_getScnIndex(C##Handle* h, const char* name)                                     \
    {                                                                                            \
        return elfs_detail::getScnIndex<elfs_detail::C>(h, name);                                \
    }                                                                                            \
    elfs_detail::C::Shdr* P##_getShdrByName(C##Handle* h, const char* name)                      \
    {                                                                                            \
        return elfs_detail::getShdrByName<elfs_detail::C>(h, name);                              \
    }                                                                                            \
    unsigned char* P##_getDataByName(C##Handle* h, const char* name)                             \
    {                                                                                            \
        return elfs_detail::getDataByName<elfs_detail::C>(h, name);                              \
    }                                                                                            \
    elfs_detail::C::Shdr* P##_getShdrByAddr(C##Handle* h, C##Addr a)                             \
    {                                                                                            \
        return elfs_detail::getShdrByAddr<elfs_detail::C>(h, a);                                 \
    }                                                                                            \
    unsigned char* P##_getDataByAddr(C##Handle* h, C##Addr a)                                    \
    {                                                                                            \
        return elfs_detail::getDataByAddr<elfs_detail::C>(h, a);                                 \
    }                                                                                            \
    uint32_t P##_getScnIndexByAddr(C##Handle* h, C##Addr a)                                      \
    {                                                                                            \
        return elfs_detail::getScnIndexByAddr<elfs_detail::C>(h, a);                             \
    }                                                                                            \
    unsigned char* P##_getPtrByAddr(C##Handle* h, C##Addr a)                                     \
    {                                                                                            \
        return elfs_detail::getPtrByAddr<elfs_detail::C>(h, a);                                  \
    }                                                                                            \
    C##Addr P##_getAddrByPtr(C##Handle* h, const void* p)                                        \
    {                                                                                            \
        return elfs_detail::getAddrByPtr<elfs_detail::C>(h, p);                                  \
    }                                                                                            \
    C##Sym* P##_getSymByName(C##Handle* h, const char* name)                                     \
    {                                                                                            \
        return elfs_detail::getSymByName<elfs_detail::C, IS64>(h, name);                         \
    }                                                                                            \
    uint32_t P##_getScnIndexBySymName(C##Handle* h, const char* name)                            \
    {                                                                                            \
        return elfs_detail::getScnIndexBySymName<elfs_detail::C, IS64>(h, name);                 \
    }                                                                                            \
    const char* P##_getSymName(C##Handle* h, uint32_t offset)                                    \
    {                                                                                            \
        return elfs_detail::getSymName<elfs_detail::C>(h, offset);                               \
    }                                                                                            \
    elfs_detail::C::Shdr* P##_getShdrBySym(C##Handle* h, const C##Sym* sym)                      \
    {                                                                                            \
        return elfs_detail::getShdrBySym<elfs_detail::C>(h, sym);                                \
    }                                                                                            \
    const char* P##_getNameBySym(C##Handle* h, const C##Sym* sym)                                \
    {                                                                                            \
        return elfs_detail::getNameBySym<elfs_detail::C>(h, sym);                                \
    }                                                                                            \
    C##Addr P##_getAvlblSpaceInScn(C##Handle* h, C##Addr a)                                      \
    {                                                                                            \
        return elfs_detail::getAvlblSpaceInScn<elfs_detail::C>(h, a);                            \
    }                                                                                            \
    int P##_insertData(C##Handle* h, const void* bytes, C##Addr count, C##Addr a)                \
    {                                                                                            \
        return elfs_detail::insertData<elfs_detail::C>(h, bytes, count, a);                      \
    }                                                                                            \
    int P##_insertDataInScn(C##Handle* h, uint32_t index, const void* bytes, C##Addr count,      \
                            C##Addr a)                                                           \
    {                                                                                            \
        return elfs_detail::insertDataInScn<elfs_detail::C>(h, index, bytes, count, a);          \
    }                                                                                            \
    elfs_detail::C::NewSection P##_newScnUndrBss(C##Handle* h, const void* bytes, C##Addr count) \
    {                                                                                            \
        return elfs_detail::newScnUndrBss<elfs_detail::C>(h, bytes, count);                      \
    }                                                                                            \
    int P##_write(C##Handle* h, const char* path)                                                \
    {                                                                                            \
        return elfs_detail::writeImage<elfs_detail::C>(h, path);                                 \
    }                                                                                            \
    const char* P##_getErrMsg(uint32_t number) { return elfs_errMessage(number); }
