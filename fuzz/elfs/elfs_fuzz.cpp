// Loads arbitrary bytes as an image of each ELF class and runs the lookups
// by index, name, address, pointer and symbol on whatever loads; then edits
// what loads (a new section, an insertion), checks that the edit overlaps
// no sections and no LOAD segments that did not overlap before, writes it
// to memory and checks and looks up the written image again. The one face
// (elfs_any) opens and looks up the same bytes. The bytes are handed over
// as in-memory files, as the library opens paths.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <string>
#include <vector>

#include "detail/elfs_write.h"
#include "elfs_any.h"

namespace {

// Section contents are touched at both ends so a buffer shorter than the
// size it claims shows up under AddressSanitizer.
volatile unsigned char g_touched;

void touch(const unsigned char* data, uint64_t size)
{
    if (data == nullptr || size == 0) return;
    g_touched = data[0];
    g_touched = data[size - 1];
}

void touchText(const char* text)
{
    if (text != nullptr) g_touched = static_cast<unsigned char>(strlen(text));
}

// Only the first sections are loaded: a hostile table may claim thousands
// of sections of several gigabytes each.
constexpr uint32_t kSectionsLoaded = 16;

template <class F>
void lookUpAddress(typename F::Handle* h, typename F::Addr addr)
{
    F::getShdrByAddr(h, addr);
    F::getScnIndexByAddr(h, addr);
    unsigned char* p = F::getPtrByAddr(h, addr);
    if (p != nullptr) {
        g_touched = *p;
        F::getAddrByPtr(h, p);
    }
}

template <class F>
void lookUpSymbol(typename F::Handle* h, const char* name)
{
    typename F::Sym* sym = F::getSymByName(h, name);
    F::getScnIndexBySymName(h, name);
    F::getSymIndexByName(h, name);
    if (sym == nullptr) return;
    g_touched = static_cast<unsigned char>(sym->st_info);
    F::getShdrBySym(h, sym);
    touchText(F::getNameBySym(h, sym));
    touchText(F::getSymName(h, sym->st_name));
}

template <class F>
void exercise(const char* path, const std::string& nameFromInput)
{
    typename F::Handle* h = F::start(path);
    if (h == nullptr) return;
    auto* e = F::getEhdr(h);
    F::getKind(h);
    for (uint32_t i = 0; i <= e->e_phnum && i < 64; ++i) F::getPhdr(h, i);
    for (uint32_t i = 0; i <= e->e_shnum; ++i) {
        auto* sh = F::getShdr(h, i);
        touchText(F::getScnName(h, i));
        if (sh == nullptr || i >= kSectionsLoaded) continue;
        unsigned char* data = F::getData(h, i);
        touch(data, data != nullptr ? sh->sh_size : 0);
        if (data != nullptr) F::getAddrByPtr(h, data);
        lookUpAddress<F>(h, sh->sh_addr);
        lookUpAddress<F>(h, static_cast<typename F::Addr>(sh->sh_addr + sh->sh_size - 1));
        lookUpAddress<F>(h, static_cast<typename F::Addr>(sh->sh_addr + sh->sh_size));
    }
    for (const char* name : {".text", ".rodata", ".symtab", ".strtab", ".dynsym", ".dynstr", ""}) {
        F::getScnIndex(h, name);
        F::getShdrByName(h, name);
    }
    for (const char* name : {"main", "init_task", "start_kernel", "exported_function", ""}) {
        lookUpSymbol<F>(h, name);
    }
    lookUpSymbol<F>(h, nameFromInput.c_str());
    // Every entry of ".symtab" back to its table and name.
    auto* symtab = F::getShdrByName(h, ".symtab");
    unsigned char* entries = F::getDataByName(h, ".symtab");
    if (symtab != nullptr && entries != nullptr) {
        uint64_t n = symtab->sh_size / sizeof(typename F::Sym);
        for (uint64_t i = 0; i < n && i < 256; ++i) {
            auto* sym = reinterpret_cast<typename F::Sym*>(entries + i * sizeof(typename F::Sym));
            F::getShdrBySym(h, sym);
            touchText(F::getNameBySym(h, sym));
        }
    }
    F::end(h);
}

// The name index must answer every lookup as the scans do: the same entry
// or section, or the same refusal. A difference stops the run.
void expectIndexAsScans(const char* path, const ElfsImage* scanned, const std::string& fromInput)
{
    ElfsImage indexed;
    if (elfs_open(path, 0, &indexed) != 1) return;
    if (elfs_indexNames(&indexed, 0) == 1) {
        for (const std::string& name :
             {fromInput, std::string("main"), std::string("init_task"), std::string(""),
              std::string(".symtab"), std::string(".text")}) {
            ElfsSymbolInfo a = {}, b = {};
            errNum = 0;
            int foundA = elfs_symbolNamed(scanned, name.c_str(), &a);
            uint32_t errA = errNum;
            errNum = 0;
            int foundB = elfs_symbolNamed(&indexed, name.c_str(), &b);
            if (foundA != foundB ||
                (foundA == 1 && (a.table != b.table || a.position != b.position)) ||
                (foundA != 1 && errA != errNum))
                __builtin_trap();
            ElfsSectionInfo c = {}, d = {};
            errNum = 0;
            foundA = elfs_sectionNamed(scanned, name.c_str(), &c);
            errA = errNum;
            errNum = 0;
            foundB = elfs_sectionNamed(&indexed, name.c_str(), &d);
            if (foundA != foundB || (foundA == 1 && c.index != d.index) ||
                (foundA != 1 && errA != errNum))
                __builtin_trap();
        }
    }
    elfs_close(&indexed);
}

// The same image through the one face: whichever family its class names,
// the lookups callers make, and the refusal as a message.
void exerciseFace(const char* path, const std::string& nameFromInput)
{
    char message[256];
    ElfsImage image;
    if (elfs_open(path, 0, &image) != 1) {
        elfs_formatError(message, sizeof message);
        touchText(message);
        return;
    }
    ElfsSectionInfo s;
    const uint32_t count = elfs_sectionCount(&image);
    for (uint32_t i = 0; i < count && i < kSectionsLoaded; ++i) {
        if (elfs_sectionAt(&image, i, &s) == 1) touchText(s.name);
    }
    for (const char* name : {".text", ".symtab", ".dynsym"}) {
        if (elfs_sectionNamed(&image, name, &s) != 1) continue;
        ElfsSymbolInfo sym;
        const uint64_t n = elfs_symbolCount(&image, s.index);
        for (uint64_t i = 0; i < n && i < 256; ++i) {
            if (elfs_symbolAt(&image, s.index, i, &sym) == 1 && sym.name != nullptr) {
                g_touched = static_cast<unsigned char>(sym.name[sym.nameLength]);
            }
        }
    }
    ElfsSymbolInfo sym;
    if (elfs_symbolNamed(&image, nameFromInput.c_str(), &sym) == 1) touchText(sym.name);
    elfs_formatError(message, sizeof message);
    touchText(message);
    expectIndexAsScans(path, &image, nameFromInput);
    elfs_close(&image);
}

// Editing copies the section-name table and the symbol tables into buffers
// of the handle's own and goes over them whole, as writing does; images whose
// tables claim more than this are not edited, so each run stays quick. Other
// sections cost writing only the bytes the file holds, whatever they claim.
constexpr uint64_t kMaxClaimedBytes = 64u << 20;
// Written images larger than this are not loaded again.
constexpr off_t kMaxReloadBytes = 64 << 20;

template <class F>
bool claimsLittle(typename F::Handle* h)
{
    auto* e = F::getEhdr(h);
    uint64_t claimed = 0;
    if (e->e_shstrndx < e->e_shnum) claimed += F::getShdr(h, e->e_shstrndx)->sh_size;
    for (const char* name : {".symtab", ".dynsym"}) {
        auto* sh = F::getShdrByName(h, name);
        if (sh != nullptr) claimed += sh->sh_size;
    }
    return claimed <= kMaxClaimedBytes;
}

// ---- edits checked for soundness ----------------------------------------

// A stretch of the file or of memory.
struct Span {
    uint64_t off;
    uint64_t len;
};

bool meet(Span a, Span b)
{
    if (a.len == 0 || b.len == 0) return false;
    return a.off >= b.off ? a.off - b.off < b.len : b.off - a.off < a.len;
}

// What the soundness checks compare before and after an edit: the file
// bytes of every section (empty for NOBITS) and the LOAD segments'
// virtual, physical and file ranges, each by its old index.
struct Layout {
    std::vector<Span> sections;
    std::vector<Span> virt, phys, file;
};

template <class F>
Layout layoutOf(typename F::Handle* h, uint32_t inserted)
{
    Layout l;
    auto* e = F::getEhdr(h);
    for (uint32_t i = 0; i < e->e_shnum; ++i) {
        if (i == inserted) continue;
        auto* sh = F::getShdr(h, i);
        l.sections.push_back(Span{sh->sh_offset, sh->sh_type == SHT_NOBITS ? 0 : sh->sh_size});
    }
    for (uint32_t i = 0; i < e->e_phnum; ++i) {
        auto* ph = F::getPhdr(h, i);
        bool load = ph->p_type == PT_LOAD;
        l.virt.push_back(Span{ph->p_vaddr, load ? ph->p_memsz : 0});
        l.phys.push_back(Span{ph->p_paddr, load ? ph->p_memsz : 0});
        l.file.push_back(Span{ph->p_offset, load ? ph->p_filesz : 0});
    }
    return l;
}

// Every pair that meets after the edit met before it.
void checkNoNewMeetings(const std::vector<Span>& before, const std::vector<Span>& after)
{
    if (before.size() != after.size()) __builtin_trap();
    for (size_t i = 0; i < after.size(); ++i) {
        for (size_t j = i + 1; j < after.size(); ++j) {
            if (meet(after[i], after[j]) && !meet(before[i], before[j])) __builtin_trap();
        }
    }
}

// The new section's bytes meet no other section's, and no sections or
// LOAD segments overlap that did not before.
template <class F>
void checkSound(typename F::Handle* h, const Layout& before, uint32_t inserted)
{
    Layout after = layoutOf<F>(h, inserted);
    auto* added = F::getShdr(h, inserted);
    if (added == nullptr) __builtin_trap();
    const Span mine{added->sh_offset, added->sh_size};
    for (const Span& s : after.sections) {
        if (meet(mine, s)) __builtin_trap();
    }
    checkNoNewMeetings(before.sections, after.sections);
    checkNoNewMeetings(before.virt, after.virt);
    checkNoNewMeetings(before.phys, after.phys);
    checkNoNewMeetings(before.file, after.file);
}

// Images are written to memory: the library's layout writer filling a
// memfd, as the atomic replacement's fill would fill the temporary file.
template <class F>
int writeToMemory(typename F::Handle* h)
{
    int fd = memfd_create("elfs-fuzz-written", MFD_CLOEXEC);
    if (fd < 0) return -1;
    elfs_detail::ImageWriter w{fd, 0, 0, 0, nullptr, 0, 0, 0, -1, 0, 0};
    bool ok = false;
    try {
        ok = elfs_detail::writeLayout<elfs_detail::ClassOfBits<F::kBits>>(h, &w);
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    if (!ok) {
        close(fd);
        return -1;
    }
    return fd;
}

template <class F>
void editAndReload(const char* path, const uint8_t* data, size_t size)
{
    typename F::Handle* h = F::start(path, 1);
    if (h == nullptr) return;
    if (!claimsLittle<F>(h)) {
        F::end(h);
        return;
    }
    const Layout before = layoutOf<F>(h, UINT32_MAX);
    const uint32_t bss = F::getScnIndex(h, ".bss");
    size_t take = size < 300 ? size : 300;
    typename F::NewSection placed = F::newScnUndrBss(h, data, static_cast<typename F::Addr>(take));
    const bool added = placed.addr != 0 || placed.offset != 0;
    if (added) {
        checkSound<F>(h, before, bss + 1);
        F::getAvlblSpaceInScn(h, placed.addr);
        if (F::insertData(h, data, 1, placed.addr) != 1) __builtin_trap();
        F::newScnUndrBss(h, data, 1);  // refused: the section exists
    }
    int fd = writeToMemory<F>(h);
    F::end(h);
    if (fd < 0) return;
    struct stat st;
    char written[64];
    snprintf(written, sizeof written, "/proc/self/fd/%d", fd);
    if (fstat(fd, &st) == 0 && st.st_size <= kMaxReloadBytes) {
        if (added) {
            // The written file says what the handle said.
            typename F::Handle* again = F::start(written);
            if (again == nullptr) __builtin_trap();
            checkSound<F>(again, before, bss + 1);
            F::end(again);
        }
        exercise<F>(written, ".tlbss");
    }
    close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int fd = memfd_create("elfs-fuzz", MFD_CLOEXEC);
    if (fd < 0) return 0;
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    if (done == size) {
        char path[64];
        snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        // A symbol name taken from the input's last bytes.
        size_t take = size < 16 ? size : 16;
        std::string name(reinterpret_cast<const char*>(data + size - take), take);
        name = name.c_str();
        check_bit64(path);
        check_bigendian(path);
        exercise<ElfsFamily32>(path, name);
        exercise<ElfsFamily64>(path, name);
        exerciseFace(path, name);
        editAndReload<ElfsFamily32>(path, data, size);
        editAndReload<ElfsFamily64>(path, data, size);
    }
    close(fd);
    return 0;
}
