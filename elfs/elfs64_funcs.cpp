// elfs64_funcs: the ELFCLASS64 family; see elfs64_funcs.h. Each function
// hands on to the family record, the class-generic code instantiated here.
#include "elfs64_funcs.h"

#include "detail/elfs_family.h"

template struct ElfsFamily<64>;

Elfs64Handle* elfs64_start(const char* path, uint32_t mode)
{
    return ElfsFamily64::start(path, mode);
}

int elfs64_end(Elfs64Handle* elfs) { return ElfsFamily64::end(elfs); }

Elf64_Ehdr* elfs64_getEhdr(Elfs64Handle* elfs) { return ElfsFamily64::getEhdr(elfs); }

Elf64_Phdr* elfs64_getPhdr(Elfs64Handle* elfs, uint32_t index)
{
    return ElfsFamily64::getPhdr(elfs, index);
}

Elf64_Shdr* elfs64_getShdr(Elfs64Handle* elfs, uint32_t index)
{
    return ElfsFamily64::getShdr(elfs, index);
}

unsigned char* elfs64_getData(Elfs64Handle* elfs, uint32_t index)
{
    return ElfsFamily64::getData(elfs, index);
}

uint32_t elfs64_getKind(Elfs64Handle* elfs) { return ElfsFamily64::getKind(elfs); }

const char* elfs64_getScnName(Elfs64Handle* elfs, uint32_t index)
{
    return ElfsFamily64::getScnName(elfs, index);
}

uint32_t elfs64_getScnIndex(Elfs64Handle* elfs, const char* name)
{
    return ElfsFamily64::getScnIndex(elfs, name);
}

Elf64_Shdr* elfs64_getShdrByName(Elfs64Handle* elfs, const char* name)
{
    return ElfsFamily64::getShdrByName(elfs, name);
}

unsigned char* elfs64_getDataByName(Elfs64Handle* elfs, const char* name)
{
    return ElfsFamily64::getDataByName(elfs, name);
}

Elf64_Shdr* elfs64_getShdrByAddr(Elfs64Handle* elfs, Elf64_Addr addr)
{
    return ElfsFamily64::getShdrByAddr(elfs, addr);
}

unsigned char* elfs64_getDataByAddr(Elfs64Handle* elfs, Elf64_Addr addr)
{
    return ElfsFamily64::getDataByAddr(elfs, addr);
}

uint32_t elfs64_getScnIndexByAddr(Elfs64Handle* elfs, Elf64_Addr addr)
{
    return ElfsFamily64::getScnIndexByAddr(elfs, addr);
}

unsigned char* elfs64_getPtrByAddr(Elfs64Handle* elfs, Elf64_Addr addr)
{
    return ElfsFamily64::getPtrByAddr(elfs, addr);
}

Elf64_Addr elfs64_getAddrByPtr(Elfs64Handle* elfs, const void* ptr)
{
    return ElfsFamily64::getAddrByPtr(elfs, ptr);
}

Elf64_Sym* elfs64_getSymByName(Elfs64Handle* elfs, const char* name)
{
    return ElfsFamily64::getSymByName(elfs, name);
}

uint32_t elfs64_getScnIndexBySymName(Elfs64Handle* elfs, const char* name)
{
    return ElfsFamily64::getScnIndexBySymName(elfs, name);
}

uint64_t elfs64_getSymIndexByName(Elfs64Handle* elfs, const char* name)
{
    return ElfsFamily64::getSymIndexByName(elfs, name);
}

const char* elfs64_getSymName(Elfs64Handle* elfs, uint32_t offset)
{
    return ElfsFamily64::getSymName(elfs, offset);
}

Elf64_Shdr* elfs64_getShdrBySym(Elfs64Handle* elfs, const Elf64_Sym* sym)
{
    return ElfsFamily64::getShdrBySym(elfs, sym);
}

const char* elfs64_getNameBySym(Elfs64Handle* elfs, const Elf64_Sym* sym)
{
    return ElfsFamily64::getNameBySym(elfs, sym);
}

Elf64_Addr elfs64_getAvlblSpaceInScn(Elfs64Handle* elfs, Elf64_Addr addr)
{
    return ElfsFamily64::getAvlblSpaceInScn(elfs, addr);
}

int elfs64_insertData(Elfs64Handle* elfs, const void* bytes, Elf64_Addr count, Elf64_Addr addr)
{
    return ElfsFamily64::insertData(elfs, bytes, count, addr);
}

int elfs64_insertDataInScn(Elfs64Handle* elfs, uint32_t index, const void* bytes, Elf64_Addr count,
                           Elf64_Addr addr)
{
    return ElfsFamily64::insertDataInScn(elfs, index, bytes, count, addr);
}

Elfs64NewSection elfs64_newScnUndrBss(Elfs64Handle* elfs, const void* bytes, Elf64_Addr count)
{
    return ElfsFamily64::newScnUndrBss(elfs, bytes, count);
}

int elfs64_write(Elfs64Handle* elfs, const char* path) { return ElfsFamily64::write(elfs, path); }

const char* elfs64_getErrMsg(uint32_t number) { return ElfsFamily64::getErrMsg(number); }

// The 64-bit family's name for the shared error number.
uint32_t elfs_getErrNum(void) { return errNum; }
