// elfs32_funcs: the ELFCLASS32 family; see elfs32_funcs.h. Each function
// hands on to the family record, the class-generic code instantiated here.
#include "elfs32_funcs.h"

#include "detail/elfs_family.h"

template struct ElfsFamily<32>;

Elfs32Handle* elfs32_start(const char* path, uint32_t mode)
{
    return ElfsFamily32::start(path, mode);
}

int elfs32_end(Elfs32Handle* elfs) { return ElfsFamily32::end(elfs); }

Elf32_Ehdr* elfs32_getEhdr(Elfs32Handle* elfs) { return ElfsFamily32::getEhdr(elfs); }

Elf32_Phdr* elfs32_getPhdr(Elfs32Handle* elfs, uint32_t index)
{
    return ElfsFamily32::getPhdr(elfs, index);
}

Elf32_Shdr* elfs32_getShdr(Elfs32Handle* elfs, uint32_t index)
{
    return ElfsFamily32::getShdr(elfs, index);
}

unsigned char* elfs32_getData(Elfs32Handle* elfs, uint32_t index)
{
    return ElfsFamily32::getData(elfs, index);
}

uint32_t elfs32_getKind(Elfs32Handle* elfs) { return ElfsFamily32::getKind(elfs); }

const char* elfs32_getScnName(Elfs32Handle* elfs, uint32_t index)
{
    return ElfsFamily32::getScnName(elfs, index);
}

uint32_t elfs32_getScnIndex(Elfs32Handle* elfs, const char* name)
{
    return ElfsFamily32::getScnIndex(elfs, name);
}

Elf32_Shdr* elfs32_getShdrByName(Elfs32Handle* elfs, const char* name)
{
    return ElfsFamily32::getShdrByName(elfs, name);
}

unsigned char* elfs32_getDataByName(Elfs32Handle* elfs, const char* name)
{
    return ElfsFamily32::getDataByName(elfs, name);
}

Elf32_Shdr* elfs32_getShdrByAddr(Elfs32Handle* elfs, Elf32_Addr addr)
{
    return ElfsFamily32::getShdrByAddr(elfs, addr);
}

unsigned char* elfs32_getDataByAddr(Elfs32Handle* elfs, Elf32_Addr addr)
{
    return ElfsFamily32::getDataByAddr(elfs, addr);
}

uint32_t elfs32_getScnIndexByAddr(Elfs32Handle* elfs, Elf32_Addr addr)
{
    return ElfsFamily32::getScnIndexByAddr(elfs, addr);
}

unsigned char* elfs32_getPtrByAddr(Elfs32Handle* elfs, Elf32_Addr addr)
{
    return ElfsFamily32::getPtrByAddr(elfs, addr);
}

Elf32_Addr elfs32_getAddrByPtr(Elfs32Handle* elfs, const void* ptr)
{
    return ElfsFamily32::getAddrByPtr(elfs, ptr);
}

Elf32_Sym* elfs32_getSymByName(Elfs32Handle* elfs, const char* name)
{
    return ElfsFamily32::getSymByName(elfs, name);
}

uint32_t elfs32_getScnIndexBySymName(Elfs32Handle* elfs, const char* name)
{
    return ElfsFamily32::getScnIndexBySymName(elfs, name);
}

uint32_t elfs32_getSymIndexByName(Elfs32Handle* elfs, const char* name)
{
    return static_cast<uint32_t>(ElfsFamily32::getSymIndexByName(elfs, name));
}

const char* elfs32_getSymName(Elfs32Handle* elfs, uint32_t offset)
{
    return ElfsFamily32::getSymName(elfs, offset);
}

Elf32_Shdr* elfs32_getShdrBySym(Elfs32Handle* elfs, const Elf32_Sym* sym)
{
    return ElfsFamily32::getShdrBySym(elfs, sym);
}

const char* elfs32_getNameBySym(Elfs32Handle* elfs, const Elf32_Sym* sym)
{
    return ElfsFamily32::getNameBySym(elfs, sym);
}

Elf32_Addr elfs32_getAvlblSpaceInScn(Elfs32Handle* elfs, Elf32_Addr addr)
{
    return ElfsFamily32::getAvlblSpaceInScn(elfs, addr);
}

int elfs32_insertData(Elfs32Handle* elfs, const void* bytes, Elf32_Addr count, Elf32_Addr addr)
{
    return ElfsFamily32::insertData(elfs, bytes, count, addr);
}

int elfs32_insertDataInScn(Elfs32Handle* elfs, uint32_t index, const void* bytes, Elf32_Addr count,
                           Elf32_Addr addr)
{
    return ElfsFamily32::insertDataInScn(elfs, index, bytes, count, addr);
}

Elfs32NewSection elfs32_newScnUndrBss(Elfs32Handle* elfs, const void* bytes, Elf32_Addr count)
{
    return ElfsFamily32::newScnUndrBss(elfs, bytes, count);
}

int elfs32_write(Elfs32Handle* elfs, const char* path) { return ElfsFamily32::write(elfs, path); }

const char* elfs32_getErrMsg(uint32_t number) { return ElfsFamily32::getErrMsg(number); }

uint32_t elfs32_getErrNum(void) { return errNum; }
