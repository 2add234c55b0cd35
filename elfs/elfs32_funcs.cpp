// elfs32_funcs: the ELFCLASS32 family; see elfs32_funcs.h.
#include "elfs32_funcs.h"

#include "elfs_family.h"

// Instantiates the shared ELF code for 32-bit files; the symbol-index and error-number accessors
// are written out separately below.
ELFS_DEFINE_FAMILY(elfs32, Class32, false)

uint32_t elfs32_getSymIndexByName(Elfs32Handle* elfs, const char* name)
{
    return static_cast<uint32_t>(
        elfs_detail::getSymIndexByName<elfs_detail::Class32, false>(elfs, name));
}

uint32_t elfs32_getErrNum(void) { return errNum; }
