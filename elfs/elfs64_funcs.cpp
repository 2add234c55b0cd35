// elfs64_funcs: the ELFCLASS64 family; see elfs64_funcs.h.
#include "elfs64_funcs.h"

#include "elfs_family.h"

ELFS_DEFINE_FAMILY(elfs64, Class64, true)

uint64_t elfs64_getSymIndexByName(Elfs64Handle* elfs, const char* name)
{
    return elfs_detail::getSymIndexByName<elfs_detail::Class64, true>(elfs, name);
}

// The 64-bit family's name for the shared error number.
uint32_t elfs_getErrNum(void) { return errNum; }
