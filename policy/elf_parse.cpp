// elf_parse: see elf_parse.h.
#include "elf_parse.h"

#include "qor_log.h"

int is64 = -1;
Elfs32Handle* elfs32 = nullptr;
Elfs64Handle* elfs64 = nullptr;

namespace {

// The open image as the ELF library's face sees it.
ElfsImage openImage() { return ElfsImage{is64, elfs32, elfs64}; }

void resetAddresses(KernelAddress* start, KernelAddress* end)
{
    *start = KernelAddress{is64, 0, 0};
    *end = KernelAddress{is64, 0, 0};
}

// Stores [base, base + size) in the records for the open image's width.
// A range whose end does not fit that width would be a wrong answer.
bool storeRange(uint64_t base, uint64_t size, KernelAddress* start, KernelAddress* end)
{
    const uint64_t top = is64 == 1 ? UINT64_MAX : UINT32_MAX;
    if (base > top || size > top - base) {
        QOR_LOGE("address range of %llu bytes at %llx passes the end of the address space",
                 static_cast<unsigned long long>(size), static_cast<unsigned long long>(base));
        return false;
    }
    if (is64 == 1) {
        start->addr64 = base;
        end->addr64 = base + size;
    } else {
        start->addr32 = static_cast<uint32_t>(base);
        end->addr32 = static_cast<uint32_t>(base + size);
    }
    return true;
}

}  // namespace

int InitElf(const char* path)
{
    ElfsImage image;
    int opened = elfs_open(path, 0, &image);
    is64 = image.is64;
    elfs32 = image.h32;
    elfs64 = image.h64;
    if (is64 == -1) {
        QOR_LOGE("[ERROR] Check_bit64 is FAIL : %d", ELF_PARSE_ERROR_CLASS);
        return ELF_PARSE_ERROR_CLASS;
    }
    if (!opened && is64 == 1) {
        QOR_LOGE("[ERROR] elfs64_start is FAIL : %d", ELF_PARSE_ERROR_START64);
        return ELF_PARSE_ERROR_START64;
    }
    if (!opened) {
        QOR_LOGE("[ERROR] elfs32_start is FAIL = %d", ELF_PARSE_ERROR_START32);
        return ELF_PARSE_ERROR_START32;
    }
    return 0;
}

namespace {

// Ends a lookup: stores [base, base + size) when the lookup found its
// record, else logs `failure` under the caller's name `fn`.
int finishLookup(const char* fn, bool found, uint64_t base, uint64_t size, const char* failure,
                 KernelAddress* start, KernelAddress* end)
{
    if (!found) {
        QorLogWrite(QOR_LEVEL_ERROR, fn, failure, -1);
        return -1;
    }
    return storeRange(base, size, start, end) ? 0 : -1;
}

}  // namespace

int ParseSection(const char* name, KernelAddress* start, KernelAddress* end)
{
    if (start == nullptr || end == nullptr) return -1;
    resetAddresses(start, end);
    ElfsImage image = openImage();
    ElfsSectionInfo s = {};
    bool found = elfs_sectionNamed(&image, name, &s) == 1;
    return finishLookup(
        __func__, found, s.addr, s.size,
        is64 == 1 ? "elfs64_getShdrByName is NULL : %d" : "elfs32_getShdrByName is NULL : %d",
        start, end);
}

int ParseSymbol(const char* name, KernelAddress* start, KernelAddress* end)
{
    if (start == nullptr || end == nullptr) return -1;
    resetAddresses(start, end);
    ElfsImage image = openImage();
    ElfsSymbolInfo sym = {};
    bool found = elfs_symbolNamed(&image, name, &sym) == 1;
    return finishLookup(__func__, found, sym.value, sym.size,
                        is64 == 1 ? "[ERROR] elfs64_getSymByName is fail : %d"
                                  : "[ERROR] elfs32_getSymByName is fail : %d",
                        start, end);
}

void FinalizeElf(void)
{
    ElfsImage image = openImage();
    elfs_close(&image);
    elfs32 = nullptr;
    elfs64 = nullptr;
}
