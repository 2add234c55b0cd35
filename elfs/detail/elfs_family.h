// elfs_family: the family records of elfs_families.h (ElfsFamily32,
// ElfsFamily64) over the class-generic code, so both families are one
// text. Included by elfs32_funcs.cpp and elfs64_funcs.cpp, which each
// instantiate it for their class and hand their elfsNN_ functions on to it.
#pragma once

#include "elfs_edit.h"
#include "elfs_families.h"
#include "elfs_symbols.h"
#include "elfs_write.h"

template <int Bits>
auto ElfsFamily<Bits>::start(const char* path, uint32_t mode) -> Handle*
{
    return elfs_detail::start<elfs_detail::ClassOfBits<Bits>>(path, mode);
}

template <int Bits>
int ElfsFamily<Bits>::end(Handle* h)
{
    return elfs_detail::end<elfs_detail::ClassOfBits<Bits>>(h);
}

template <int Bits>
auto ElfsFamily<Bits>::getEhdr(Handle* h) -> Ehdr*
{
    if (h == nullptr) errNum = ELFS_ERR_NULL_ELFS;
    return h != nullptr ? &h->ehdr : nullptr;
}

template <int Bits>
auto ElfsFamily<Bits>::getShdr(Handle* h, uint32_t index) -> Shdr*
{
    return elfs_detail::getShdr<elfs_detail::ClassOfBits<Bits>>(h, index);
}

template <int Bits>
auto ElfsFamily<Bits>::getPhdr(Handle* h, uint32_t index) -> Phdr*
{
    return elfs_detail::getPhdr<elfs_detail::ClassOfBits<Bits>>(h, index);
}

template <int Bits>
unsigned char* ElfsFamily<Bits>::getData(Handle* h, uint32_t index)
{
    return elfs_detail::getData<elfs_detail::ClassOfBits<Bits>>(h, index);
}

template <int Bits>
uint32_t ElfsFamily<Bits>::getKind(Handle* h)
{
    return elfs_detail::getKind<elfs_detail::ClassOfBits<Bits>>(h);
}

template <int Bits>
const char* ElfsFamily<Bits>::getScnName(Handle* h, uint32_t index)
{
    return elfs_detail::getScnName<elfs_detail::ClassOfBits<Bits>>(h, index);
}

template <int Bits>
uint32_t ElfsFamily<Bits>::getScnIndex(Handle* h, const char* name)
{
    return elfs_detail::getScnIndex<elfs_detail::ClassOfBits<Bits>>(h, name);
}

template <int Bits>
auto ElfsFamily<Bits>::getShdrByName(Handle* h, const char* name) -> Shdr*
{
    return elfs_detail::getShdrByName<elfs_detail::ClassOfBits<Bits>>(h, name);
}

template <int Bits>
unsigned char* ElfsFamily<Bits>::getDataByName(Handle* h, const char* name)
{
    return elfs_detail::getDataByName<elfs_detail::ClassOfBits<Bits>>(h, name);
}

template <int Bits>
auto ElfsFamily<Bits>::getShdrByAddr(Handle* h, Addr addr) -> Shdr*
{
    return elfs_detail::getShdrByAddr<elfs_detail::ClassOfBits<Bits>>(h, addr);
}

template <int Bits>
unsigned char* ElfsFamily<Bits>::getDataByAddr(Handle* h, Addr addr)
{
    return elfs_detail::getDataByAddr<elfs_detail::ClassOfBits<Bits>>(h, addr);
}

template <int Bits>
uint32_t ElfsFamily<Bits>::getScnIndexByAddr(Handle* h, Addr addr)
{
    return elfs_detail::getScnIndexByAddr<elfs_detail::ClassOfBits<Bits>>(h, addr);
}

template <int Bits>
unsigned char* ElfsFamily<Bits>::getPtrByAddr(Handle* h, Addr addr)
{
    return elfs_detail::getPtrByAddr<elfs_detail::ClassOfBits<Bits>>(h, addr);
}

template <int Bits>
auto ElfsFamily<Bits>::getAddrByPtr(Handle* h, const void* ptr) -> Addr
{
    return elfs_detail::getAddrByPtr<elfs_detail::ClassOfBits<Bits>>(h, ptr);
}

template <int Bits>
auto ElfsFamily<Bits>::getSymByName(Handle* h, const char* name) -> Sym*
{
    using C = elfs_detail::ClassOfBits<Bits>;
    return elfs_detail::getSymByName<C, C::kIs64>(h, name);
}

template <int Bits>
uint32_t ElfsFamily<Bits>::getScnIndexBySymName(Handle* h, const char* name)
{
    using C = elfs_detail::ClassOfBits<Bits>;
    return elfs_detail::getScnIndexBySymName<C, C::kIs64>(h, name);
}

template <int Bits>
uint64_t ElfsFamily<Bits>::getSymIndexByName(Handle* h, const char* name)
{
    using C = elfs_detail::ClassOfBits<Bits>;
    return elfs_detail::getSymIndexByName<C, C::kIs64>(h, name);
}

template <int Bits>
const char* ElfsFamily<Bits>::getSymName(Handle* h, uint32_t offset)
{
    return elfs_detail::getSymName<elfs_detail::ClassOfBits<Bits>>(h, offset);
}

template <int Bits>
auto ElfsFamily<Bits>::getShdrBySym(Handle* h, const Sym* sym) -> Shdr*
{
    return elfs_detail::getShdrBySym<elfs_detail::ClassOfBits<Bits>>(h, sym);
}

template <int Bits>
const char* ElfsFamily<Bits>::getNameBySym(Handle* h, const Sym* sym)
{
    return elfs_detail::getNameBySym<elfs_detail::ClassOfBits<Bits>>(h, sym);
}

template <int Bits>
auto ElfsFamily<Bits>::getAvlblSpaceInScn(Handle* h, Addr addr) -> Addr
{
    return elfs_detail::getAvlblSpaceInScn<elfs_detail::ClassOfBits<Bits>>(h, addr);
}

template <int Bits>
int ElfsFamily<Bits>::insertData(Handle* h, const void* bytes, Addr count, Addr addr)
{
    return elfs_detail::insertData<elfs_detail::ClassOfBits<Bits>>(h, bytes, count, addr);
}

template <int Bits>
int ElfsFamily<Bits>::insertDataInScn(Handle* h, uint32_t index, const void* bytes, Addr count,
                                      Addr addr)
{
    return elfs_detail::insertDataInScn<elfs_detail::ClassOfBits<Bits>>(h, index, bytes, count,
                                                                        addr);
}

template <int Bits>
auto ElfsFamily<Bits>::newScnUndrBss(Handle* h, const void* bytes, Addr count) -> NewSection
{
    return elfs_detail::newScnUndrBss<elfs_detail::ClassOfBits<Bits>>(h, bytes, count);
}

template <int Bits>
int ElfsFamily<Bits>::write(Handle* h, const char* path)
{
    return elfs_detail::writeImage<elfs_detail::ClassOfBits<Bits>>(h, path);
}

template <int Bits>
const char* ElfsFamily<Bits>::getErrMsg(uint32_t number)
{
    return elfs_errMessage(number);
}
