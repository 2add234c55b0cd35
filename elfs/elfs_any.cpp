// elfs_any: see elfs_any.h.
#include "elfs_any.h"

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "elfs_image.h"

namespace {

// Runs fn with the family record of the open image; `none` (errNum 25) when
// the record holds no image.
template <class R, class Fn>
R withFamily(const ElfsImage* image, R none, Fn fn)
{
    if (image != nullptr && image->is64 == 1 && image->h64 != nullptr) return fn(ElfsFamily64{});
    if (image != nullptr && image->is64 == 0 && image->h32 != nullptr) return fn(ElfsFamily32{});
    errNum = ELFS_ERR_NULL_ELFS;
    return none;
}

// A lookup that succeeds leaves errNum alone, even where a part of it (a
// name the table cannot give) fails.
template <class Fn>
auto keepingErrNum(Fn fn)
{
    const uint32_t saved = errNum;
    auto result = fn();
    errNum = saved;
    return result;
}

template <class F>
void fillSection(typename F::Handle* h, uint32_t index, const typename F::Shdr& sh,
                 ElfsSectionInfo* out)
{
    out->index = index;
    out->name = keepingErrNum([&] { return F::getScnName(h, index); });
    out->type = sh.sh_type;
    out->flags = sh.sh_flags;
    out->addr = sh.sh_addr;
    out->offset = sh.sh_offset;
    out->size = sh.sh_size;
    out->entsize = sh.sh_entsize;
    out->link = sh.sh_link;
}

template <class F>
void fillSymbol(const typename F::Sym& sym, const char* name, size_t nameLength,
                ElfsSymbolInfo* out)
{
    out->name = name;
    out->nameLength = nameLength;
    out->value = sym.st_value;
    out->size = sym.st_size;
    out->shndx = sym.st_shndx;
    out->info = sym.st_info;
}

// The entries of symbol-table section `table`, and the string table its
// sh_link names; false when it is no symbol table of standard entries.
template <class F>
bool symbolTableOf(typename F::Handle* h, uint32_t table, const unsigned char** entries,
                   uint64_t* count, const unsigned char** strings, uint64_t* stringsSize)
{
    const typename F::Shdr* sh = F::getShdr(h, table);
    if (sh == nullptr || (sh->sh_type != SHT_SYMTAB && sh->sh_type != SHT_DYNSYM) ||
        sh->sh_entsize != sizeof(typename F::Sym)) {
        return false;
    }
    *entries = F::getData(h, table);
    if (*entries == nullptr) return false;
    *count = sh->sh_size / sizeof(typename F::Sym);
    const typename F::Shdr* str = F::getShdr(h, sh->sh_link);
    *strings = str != nullptr ? keepingErrNum([&] { return F::getData(h, sh->sh_link); }) : nullptr;
    *stringsSize = *strings != nullptr ? str->sh_size : 0;
    return true;
}

// check_bit64's answer from the file's first bytes: 0, 1, or
// ELFS_IDENT_UNKNOWN with errNum and the place set.
int identClass(const elfs_detail::FileMapping& m)
{
    if (m.size <= EI_CLASS) {
        elfs_detail::placeValue(elfs_detail::refuseWith(ELFS_ERR_READ_EHDR, "file size"), m.size);
        return ELFS_IDENT_UNKNOWN;
    }
    const unsigned char cls = m.bytes[EI_CLASS];
    if (cls == ELFCLASS32) return 0;
    if (cls == ELFCLASS64) return 1;
    elfs_detail::refuseField(ELFS_ERR_NOT_ELF, "EI_CLASS", EI_CLASS, cls);
    return ELFS_IDENT_UNKNOWN;
}

// The mapping of the image opened last, kept when it is closed. Policy
// generation opens the same kernel image for every entry it resolves, and
// on an image of hundreds of megabytes most of a lookup's cost is the
// kernel setting up and tearing down the page tables of the string and
// symbol tables it reads, which the kept mapping keeps. It is reused only
// for the same file (device and inode) of the same length: a read-only
// private mapping of a file shows what the file holds now, as a new one
// would, and a file replaced by rename is another inode. Opening another
// image releases it once no handle uses it. Like errNum, it is state of
// the process; the tool uses the library from one thread.
struct KeptMapping {
    dev_t dev;
    ino_t ino;
    elfs_detail::FileMapping map;
    uint32_t users;
};

KeptMapping kept = {0, 0, {nullptr, 0}, 0};

// Maps the file at path, or hands out the kept mapping when it is of the
// same file; *shared says which.
bool mapImageFile(const char* path, elfs_detail::FileMapping* m, bool* shared)
{
    *shared = false;
    int fd = -1;
    struct stat st;
    if (!elfs_detail::openRegularFile(path, &fd, &st)) return false;
    if (kept.map.bytes != nullptr && kept.dev == st.st_dev && kept.ino == st.st_ino &&
        static_cast<uint64_t>(st.st_size) == kept.map.size) {
        close(fd);
        *m = kept.map;
        ++kept.users;
        *shared = true;
        return true;
    }
    if (!elfs_detail::mapOpenedFile(fd, st, m)) return false;
    if (kept.users == 0) {
        elfs_detail::unmapFile(&kept.map);
        kept = KeptMapping{st.st_dev, st.st_ino, *m, 1};
        *shared = true;
    }
    return true;
}

// Gives a mapping back: the kept one loses a user, any other is unmapped.
void releaseImageFile(elfs_detail::FileMapping* m, bool shared)
{
    if (shared && kept.users > 0) {
        --kept.users;
    } else if (!shared) {
        elfs_detail::unmapFile(m);
    }
    *m = elfs_detail::FileMapping{nullptr, 0};
}

template <class H>
void releaseKept(const H* h)
{
    if (h != nullptr && h->imageKept && h->image == kept.map.bytes && kept.users > 0) --kept.users;
}

}  // namespace

int elfs_open(const char* path, uint32_t mode, ElfsImage* out)
{
    *out = ElfsImage{ELFS_IDENT_UNKNOWN, nullptr, nullptr};
    elfs_detail::clearPlace();
    elfs_detail::FileMapping m;
    bool shared = false;
    if (!mapImageFile(path, &m, &shared)) return 0;
    out->is64 = identClass(m);
    if (out->is64 == 1) {
        out->h64 = elfs_detail::startMapped<elfs_detail::Class64>(&m, mode, shared);
    } else if (out->is64 == 0) {
        out->h32 = elfs_detail::startMapped<elfs_detail::Class32>(&m, mode, shared);
    }
    if (out->h32 != nullptr || out->h64 != nullptr) return 1;
    // A family that refused it has released an own mapping already (m is
    // cleared then); a kept one is the face's to give back.
    releaseImageFile(&m, shared);
    return 0;
}

void elfs_close(ElfsImage* image)
{
    if (image == nullptr) return;
    releaseKept(image->h32);
    releaseKept(image->h64);
    if (image->h32 != nullptr) elfs32_end(image->h32);
    if (image->h64 != nullptr) elfs64_end(image->h64);
    *image = ElfsImage{ELFS_IDENT_UNKNOWN, nullptr, nullptr};
}

uint32_t elfs_sectionCount(const ElfsImage* image)
{
    return withFamily(image, 0u, [&](auto f) -> uint32_t {
        using F = decltype(f);
        return F::getEhdr(F::of(image))->e_shnum;
    });
}

int elfs_sectionAt(const ElfsImage* image, uint32_t index, ElfsSectionInfo* out)
{
    return withFamily(image, 0, [&](auto f) {
        using F = decltype(f);
        typename F::Shdr* sh = F::getShdr(F::of(image), index);
        if (sh == nullptr) return 0;
        fillSection<F>(F::of(image), index, *sh, out);
        return 1;
    });
}

int elfs_sectionNamed(const ElfsImage* image, const char* name, ElfsSectionInfo* out)
{
    return withFamily(image, 0, [&](auto f) {
        using F = decltype(f);
        if (name == nullptr) {
            errNum = ELFS_ERR_NULL_CHAR;
            return 0;
        }
        uint32_t index = F::getScnIndex(F::of(image), name);
        return index != 0 ? elfs_sectionAt(image, index, out) : 0;
    });
}

int elfs_symbolNamed(const ElfsImage* image, const char* name, ElfsSymbolInfo* out)
{
    return withFamily(image, 0, [&](auto f) {
        using F = decltype(f);
        typename F::Handle* h = F::of(image);
        typename F::Sym* sym = F::getSymByName(h, name);
        if (sym == nullptr) return 0;
        // The entry's own name is the one searched for, perhaps as the tail
        // of a longer string.
        const char* own = keepingErrNum([&] { return F::getNameBySym(h, sym); });
        fillSymbol<F>(*sym, own != nullptr ? own : name, strlen(name), out);
        return 1;
    });
}

uint64_t elfs_symbolCount(const ElfsImage* image, uint32_t table)
{
    return withFamily(image, uint64_t{0}, [&](auto f) -> uint64_t {
        using F = decltype(f);
        const unsigned char* entries = nullptr;
        const unsigned char* strings = nullptr;
        uint64_t count = 0;
        uint64_t stringsSize = 0;
        if (!symbolTableOf<F>(F::of(image), table, &entries, &count, &strings, &stringsSize)) {
            return 0;
        }
        return count;
    });
}

int elfs_symbolAt(const ElfsImage* image, uint32_t table, uint64_t position, ElfsSymbolInfo* out)
{
    return withFamily(image, 0, [&](auto f) {
        using F = decltype(f);
        const unsigned char* entries = nullptr;
        const unsigned char* strings = nullptr;
        uint64_t count = 0;
        uint64_t stringsSize = 0;
        if (!symbolTableOf<F>(F::of(image), table, &entries, &count, &strings, &stringsSize) ||
            position >= count) {
            errNum = ELFS_ERR_NO_SYM_SCN;
            return 0;
        }
        typename F::Sym sym;
        memcpy(&sym, entries + position * sizeof sym, sizeof sym);
        const char* name = nullptr;
        size_t length = 0;
        if (strings != nullptr && sym.st_name < stringsSize) {
            name = reinterpret_cast<const char*>(strings + sym.st_name);
            length = strnlen(name, static_cast<size_t>(stringsSize - sym.st_name));
        }
        fillSymbol<F>(sym, name, length, out);
        return 1;
    });
}

uint64_t elfs_addressTop(const ElfsImage* image)
{
    return image != nullptr && image->is64 == 1 ? UINT64_MAX : UINT32_MAX;
}

int elfs_addSection(const ElfsImage* image, const void* bytes, uint64_t count, ElfsPlacement* out)
{
    *out = ElfsPlacement{0, 0};
    return withFamily(image, 0, [&](auto f) {
        using F = decltype(f);
        if (count > static_cast<typename F::Addr>(-1)) {
            elfsEditRefusal = "";
            elfs_detail::placeValue(elfs_detail::refuseWith(ELFS_ERR_ALLOC_SCN_DATA, "bytes"),
                                    count);
            return 0;
        }
        typename F::NewSection placed =
            F::newScnUndrBss(F::of(image), bytes, static_cast<typename F::Addr>(count));
        if (placed.addr == 0 && placed.offset == 0) return 0;
        *out = ElfsPlacement{placed.addr, placed.offset};
        return 1;
    });
}

int elfs_insert(const ElfsImage* image, const void* bytes, uint64_t count, uint64_t addr)
{
    return withFamily(image, 0, [&](auto f) {
        using F = decltype(f);
        const uint64_t top = static_cast<typename F::Addr>(-1);
        if (addr > top) {
            elfs_detail::placeValue(elfs_detail::refuseWith(ELFS_ERR_ADDR_NOT_FOUND, "address"),
                                    addr);
            return 0;
        }
        if (count > top) {
            elfs_detail::placeValue(elfs_detail::refuseWith(ELFS_ERR_NO_ROOM, "bytes"), count);
            return 0;
        }
        return F::insertData(F::of(image), bytes, static_cast<typename F::Addr>(count),
                             static_cast<typename F::Addr>(addr));
    });
}

int elfs_write(const ElfsImage* image, const char* path)
{
    return withFamily(image, 0, [&](auto f) {
        using F = decltype(f);
        return F::write(F::of(image), path);
    });
}
