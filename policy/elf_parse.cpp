// elf_parse: see elf_parse.h.
#include "elf_parse.h"

#include "qor_errors.h"
#include "qor_log.h"

namespace {

void resetAddresses(const ElfsImage* image, KernelAddress* start, KernelAddress* end)
{
    *start = KernelAddress{image->is64, 0, 0};
    *end = KernelAddress{image->is64, 0, 0};
}

// Stores [base, base + size) in the records for the image's width. A range
// whose end does not fit that width would be a wrong answer.
bool storeRange(const ElfsImage* image, uint64_t base, uint64_t size, KernelAddress* start,
                KernelAddress* end)
{
    const uint64_t top = elfs_addressTop(image);
    if (base > top || size > top - base) {
        QOR_LOGE("address range of %llu bytes at %llx passes the end of the address space",
                 static_cast<unsigned long long>(size), static_cast<unsigned long long>(base));
        return false;
    }
    if (image->is64 == 1) {
        start->addr64 = base;
        end->addr64 = base + size;
    } else {
        start->addr32 = static_cast<uint32_t>(base);
        end->addr32 = static_cast<uint32_t>(base + size);
    }
    return true;
}

// Ends a lookup: stores [base, base + size) when the lookup found its
// record, else logs `failure` under the caller's name `fn`.
int finishLookup(const ElfsImage* image, const char* fn, bool found, uint64_t base, uint64_t size,
                 const char* failure, KernelAddress* start, KernelAddress* end)
{
    if (!found) {
        QorLogWrite(QOR_LEVEL_ERROR, fn, failure, QOR_ERROR);
        return QOR_ERROR;
    }
    return storeRange(image, base, size, start, end) ? 0 : QOR_ERROR;
}

// The symbol's first byte: a Thumb function's value has bit 0 set.
uint64_t symbolStart(const ElfsImage* image, const ElfsSymbolInfo& symbol)
{
    const bool thumb = elfs_machine(image) == EM_ARM && ELF32_ST_TYPE(symbol.info) == STT_FUNC;
    return thumb ? symbol.value & ~uint64_t{1} : symbol.value;
}

}  // namespace

int InitElf(const char* path, ElfsImage* image, uint32_t scansFirst)
{
    int opened = elfs_open(path, 0, image);
    if (image->is64 == ELFS_IDENT_UNKNOWN) {
        QOR_LOGE("[ERROR] Check_bit64 is FAIL : %d", ELF_PARSE_ERROR_CLASS);
        return ELF_PARSE_ERROR_CLASS;
    }
    if (!opened) {
        const bool wide = image->is64 == 1;
        *image = kNoKernelImage;
        if (wide) {
            QOR_LOGE("[ERROR] elfs64_start is FAIL : %d", ELF_PARSE_ERROR_START64);
            return ELF_PARSE_ERROR_START64;
        }
        QOR_LOGE("[ERROR] elfs32_start is FAIL = %d", ELF_PARSE_ERROR_START32);
        return ELF_PARSE_ERROR_START32;
    }
    // Without the index (no memory) the scans go on, with the same answers.
    const uint32_t saved = errNum;
    if (elfs_indexNames(image, scansFirst) != 1) errNum = saved;
    return 0;
}

int ParseSection(const ElfsImage* image, const char* name, KernelAddress* start, KernelAddress* end,
                 ElfsSectionInfo* out)
{
    if (image == nullptr || start == nullptr || end == nullptr) return QOR_ERROR;
    resetAddresses(image, start, end);
    ElfsSectionInfo s = {};
    bool found = elfs_sectionNamed(image, name, &s) == 1;
    if (out != nullptr) *out = s;
    return finishLookup(image, __func__, found, s.addr, s.size,
                        image->is64 == 1 ? "elfs64_getShdrByName is NULL : %d"
                                         : "elfs32_getShdrByName is NULL : %d",
                        start, end);
}

int ParseSymbol(const ElfsImage* image, const char* name, KernelAddress* start, KernelAddress* end,
                ElfsSymbolInfo* out)
{
    if (image == nullptr || start == nullptr || end == nullptr) return QOR_ERROR;
    resetAddresses(image, start, end);
    ElfsSymbolInfo sym = {};
    bool found = elfs_symbolNamed(image, name, &sym) == 1;
    if (out != nullptr) *out = sym;
    return finishLookup(image, __func__, found, found ? symbolStart(image, sym) : 0, sym.size,
                        image->is64 == 1 ? "[ERROR] elfs64_getSymByName is fail : %d"
                                         : "[ERROR] elfs32_getSymByName is fail : %d",
                        start, end);
}

int SymbolRange(const ElfsImage* image, const ElfsSymbolInfo& symbol, KernelAddress* start,
                KernelAddress* end)
{
    resetAddresses(image, start, end);
    return storeRange(image, symbolStart(image, symbol), symbol.size, start, end) ? 0 : QOR_ERROR;
}

void FinalizeElf(ElfsImage* image)
{
    if (image == nullptr) return;
    elfs_close(image);
}
