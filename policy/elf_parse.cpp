// elf_parse: see elf_parse.h.
#include "elf_parse.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qor_errors.h"
#include "qor_log.h"

int is64 = -1;
Elfs32Handle* elfs32 = nullptr;
Elfs64Handle* elfs64 = nullptr;
FILE* vmLinuxFd = nullptr;

namespace {

// The image opened once more for reading, with the regular-file discipline
// of the ELF library: a FIFO put in the image's place is refused, not
// waited on. The stream itself reads blocking.
FILE* openImageStream(const char* path)
{
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    int flags = fcntl(fd, F_GETFL);
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 ||
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close(fd);
        return nullptr;
    }
    FILE* f = fdopen(fd, "rb");
    if (f == nullptr) close(fd);
    return f;
}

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
    is64 = check_bit64(path);
    if (is64 == -1) {
        QOR_LOGE("[ERROR] Check_bit64 is FAIL : %d", ELF_PARSE_ERROR_CLASS);
        return ELF_PARSE_ERROR_CLASS;
    }
    if (is64 == 1) {
        elfs64 = elfs64_start(path, 0);
        if (elfs64 == nullptr) {
            QOR_LOGE("[ERROR] elfs64_start is FAIL : %d", ELF_PARSE_ERROR_START64);
            return ELF_PARSE_ERROR_START64;
        }
    } else {
        elfs32 = elfs32_start(path, 0);
        if (elfs32 == nullptr) {
            QOR_LOGE("[ERROR] elfs32_start is FAIL = %d", ELF_PARSE_ERROR_START32);
            return ELF_PARSE_ERROR_START32;
        }
    }
    vmLinuxFd = openImageStream(path);
    if (vmLinuxFd == nullptr) {
        QOR_LOGE("[ERROR] fopen is fail : %d", QOR_TOOL_ERROR_FILE_OPEN);
        return QOR_TOOL_ERROR_FILE_OPEN;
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
    if (is64 == 1) {
        Elf64_Shdr* sh = elfs64 != nullptr ? elfs64_getShdrByName(elfs64, name) : nullptr;
        return finishLookup(__func__, sh != nullptr, sh ? sh->sh_addr : 0, sh ? sh->sh_size : 0,
                            "elfs64_getShdrByName is NULL : %d", start, end);
    }
    Elf32_Shdr* sh = elfs32 != nullptr ? elfs32_getShdrByName(elfs32, name) : nullptr;
    return finishLookup(__func__, sh != nullptr, sh ? sh->sh_addr : 0, sh ? sh->sh_size : 0,
                        "elfs32_getShdrByName is NULL : %d", start, end);
}

int ParseSymbol(const char* name, KernelAddress* start, KernelAddress* end)
{
    if (start == nullptr || end == nullptr) return -1;
    resetAddresses(start, end);
    if (is64 == 1) {
        Elf64_Sym* sym = elfs64 != nullptr ? elfs64_getSymByName(elfs64, name) : nullptr;
        return finishLookup(__func__, sym != nullptr, sym ? sym->st_value : 0,
                            sym ? sym->st_size : 0, "[ERROR] elfs64_getSymByName is fail : %d",
                            start, end);
    }
    Elf32_Sym* sym = elfs32 != nullptr ? elfs32_getSymByName(elfs32, name) : nullptr;
    return finishLookup(__func__, sym != nullptr, sym ? sym->st_value : 0, sym ? sym->st_size : 0,
                        "[ERROR] elfs32_getSymByName is fail : %d", start, end);
}

void FinalizeElf(void)
{
    if (vmLinuxFd != nullptr) fclose(vmLinuxFd);
    if (elfs32 != nullptr) elfs32_end(elfs32);
    if (elfs64 != nullptr) elfs64_end(elfs64);
    vmLinuxFd = nullptr;
    elfs32 = nullptr;
    elfs64 = nullptr;
}
