// elfs_any: see elfs_any.h.
#include "elfs_any.h"

#include <string.h>

#include "elfs_names.h"

// The index of whichever class the image has, built once `scansLeft`
// lookups have been answered by scans.
struct ElfsNameIndex {
    elfs_detail::NameIndex<elfs_detail::Class32>* n32;
    elfs_detail::NameIndex<elfs_detail::Class64>* n64;
    uint32_t scansLeft;
    bool failed;  // no memory for it: the scans answer
};

namespace {

// The generic code's class and search rule behind a family record.
template <class F>
struct ClassOf;
template <>
struct ClassOf<ElfsFamily32> {
    using C = elfs_detail::Class32;
    static constexpr bool kIs64 = false;
    static elfs_detail::NameIndex<C>*& slot(ElfsNameIndex* n) { return n->n32; }
};
template <>
struct ClassOf<ElfsFamily64> {
    using C = elfs_detail::Class64;
    static constexpr bool kIs64 = true;
    static elfs_detail::NameIndex<C>*& slot(ElfsNameIndex* n) { return n->n64; }
};

// The image's index for a lookup by name: null while scans answer (before
// the index is due, or when there is none), built when it falls due.
template <class F>
const elfs_detail::NameIndex<typename ClassOf<F>::C>* indexFor(const ElfsImage* image)
{
    using R = ClassOf<F>;
    ElfsNameIndex* n = image->names;
    if (n == nullptr || n->failed) return nullptr;
    auto*& built = R::slot(n);
    if (built != nullptr) return built;
    if (n->scansLeft > 0) {
        --n->scansLeft;
        return nullptr;
    }
    const uint32_t saved = errNum;
    const ElfsErrorPlace savedPlace = elfsErrorPlace;
    built = elfs_detail::buildNameIndex<typename R::C, R::kIs64>(F::of(image));
    errNum = saved;
    elfsErrorPlace = savedPlace;
    n->failed = built == nullptr;
    return built;
}

// The index if it is built already; never builds it.
template <class F>
const elfs_detail::NameIndex<typename ClassOf<F>::C>* builtIndex(const ElfsImage* image)
{
    return image->names != nullptr ? ClassOf<F>::slot(image->names) : nullptr;
}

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
void fillSymbol(const typename F::Sym& sym, const char* name, size_t nameLength, uint32_t table,
                uint64_t position, ElfsSymbolInfo* out)
{
    out->name = name;
    out->nameLength = nameLength;
    out->value = sym.st_value;
    out->size = sym.st_size;
    out->shndx = sym.st_shndx;
    out->info = sym.st_info;
    out->table = table;
    out->position = position;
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
    unsigned char cls = 0;
    if (!elfs_detail::guardedCopy(&cls, m.bytes + EI_CLASS, 1)) {
        elfs_detail::refuseWith(ELFS_ERR_READ_EHDR, elfs_detail::kImageChanged);
        return ELFS_IDENT_UNKNOWN;
    }
    if (cls == ELFCLASS32) return 0;
    if (cls == ELFCLASS64) return 1;
    elfs_detail::refuseField(ELFS_ERR_NOT_ELF, "EI_CLASS", EI_CLASS, cls);
    return ELFS_IDENT_UNKNOWN;
}

}  // namespace

int elfs_open(const char* path, uint32_t mode, ElfsImage* out)
{
    *out = ElfsImage{ELFS_IDENT_UNKNOWN, nullptr, nullptr, nullptr};
    elfs_detail::clearPlace();
    elfsImageChanged = 0;
    elfs_detail::FileMapping m;
    if (!elfs_detail::mapFile(path, &m)) return 0;
    out->is64 = identClass(m);
    if (out->is64 == 1) {
        out->h64 = elfs_detail::startMapped<elfs_detail::Class64>(&m, mode);
    } else if (out->is64 == 0) {
        out->h32 = elfs_detail::startMapped<elfs_detail::Class32>(&m, mode);
    }
    if (out->h32 != nullptr || out->h64 != nullptr) return 1;
    // A family that refused it has released the mapping already.
    elfs_detail::unmapFile(&m);
    return 0;
}

void elfs_close(ElfsImage* image)
{
    if (image == nullptr) return;
    if (image->names != nullptr) {
        delete image->names->n32;
        delete image->names->n64;
        delete image->names;
    }
    if (image->h32 != nullptr) elfs32_end(image->h32);
    if (image->h64 != nullptr) elfs64_end(image->h64);
    *image = ElfsImage{ELFS_IDENT_UNKNOWN, nullptr, nullptr, nullptr};
}

int elfs_indexNames(ElfsImage* image, uint32_t scansFirst)
{
    return withFamily(image, 0, [&](auto f) {
        using F = decltype(f);
        if (F::of(image)->mode != 0) {
            elfs_detail::setError(ELFS_ERR_OPEN_MODE);
            return 0;
        }
        if (image->names != nullptr) return 1;
        image->names = new (std::nothrow) ElfsNameIndex{nullptr, nullptr, scansFirst, false};
        if (image->names == nullptr) {
            elfs_detail::setError(ELFS_ERR_ALLOC_ELFS);
            return 0;
        }
        return 1;
    });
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
        const auto* names = indexFor<F>(image);
        uint32_t index = names != nullptr ? elfs_detail::indexedSectionIndex(*names, name)
                                          : F::getScnIndex(F::of(image), name);
        return index != 0 ? elfs_sectionAt(image, index, out) : 0;
    });
}

int elfs_symbolNamed(const ElfsImage* image, const char* name, ElfsSymbolInfo* out)
{
    return withFamily(image, 0, [&](auto f) {
        using F = decltype(f);
        using R = ClassOf<F>;
        typename F::Handle* h = F::of(image);
        const auto* names = indexFor<F>(image);
        elfs_detail::SymbolHit<typename R::C> hit =
            names != nullptr ? elfs_detail::indexedFindSymbol<typename R::C, R::kIs64>(*names, name)
                             : elfs_detail::findSymbol<typename R::C, R::kIs64>(h, name);
        if (hit.entry == nullptr) return 0;
        // The entry's own name is the one searched for, perhaps as the tail
        // of a longer string.
        const char* own = keepingErrNum([&] { return F::getNameBySym(h, hit.entry); });
        fillSymbol<F>(*hit.entry, own != nullptr ? own : name, strlen(name), hit.table->index,
                      hit.position, out);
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
        fillSymbol<F>(sym, name, length, table, position, out);
        return 1;
    });
}

namespace {

// The positions of the entries of `hit`'s table sharing its own name,
// read from the table where there is no index.
template <class C>
std::vector<uint64_t> sameNamed(const elfs_detail::SymbolTables<C>& t,
                                const elfs_detail::SymbolHit<C>& hit)
{
    std::vector<uint64_t> out;
    const bool isStatic = hit.table == t.stat.section;
    const elfs_detail::SymbolTable<C>& table = isStatic ? t.stat : t.dyn;
    const elfs_detail::StringTable& s = isStatic ? t.strings : t.dynStrings;
    const char* text = nullptr;
    size_t length = 0;
    if (!elfs_detail::stringAt(s.data, s.size, hit.entry->st_name, &text, &length)) return out;
    // The offsets holding the name come from one pass over the string
    // table; the entries are then compared by offset, as the search does.
    elfs_detail::NameScan sc = elfs_detail::startNameScan(s, text, length);
    if (!sc.overflow) elfs_detail::scanNames(&sc, false);
    const uint64_t entries = table.backedCount + (table.count > table.backedCount ? 1 : 0);
    for (uint64_t i = 0; i < entries; ++i) {
        const uint64_t off = table.entries[i].st_name;
        if (sc.overflow ? elfs_detail::nameAtEquals(s.data, s.size, off, text, length)
                        : elfs_detail::isHit(sc, off)) {
            out.push_back(i);
        }
    }
    return out;
}

}  // namespace

uint64_t elfs_symbolsSharingName(const ElfsImage* image, const ElfsSymbolInfo* found,
                                 ElfsSymbolInfo* out, uint64_t room)
{
    return withFamily(image, uint64_t{0}, [&](auto f) -> uint64_t {
        using F = decltype(f);
        using R = ClassOf<F>;
        using C = typename R::C;
        const auto* names = builtIndex<F>(image);
        elfs_detail::SymbolTables<C> scanned;
        if (names == nullptr) {
            scanned = keepingErrNum([&] { return elfs_detail::symbolTables<C>(F::of(image)); });
        }
        const elfs_detail::SymbolTables<C>& t = names != nullptr ? names->tables : scanned;
        const elfs_detail::SymbolTable<C>* table = nullptr;
        if (t.stat.section != nullptr && t.stat.section->index == found->table) table = &t.stat;
        if (table == nullptr && t.dyn.section != nullptr && t.dyn.section->index == found->table)
            table = &t.dyn;
        if (table == nullptr || table->entries == nullptr || found->position >= table->count)
            return 0;
        elfs_detail::SymbolHit<C> hit = elfs_detail::entryAt(*table, found->position);
        std::vector<uint64_t> positions =
            names != nullptr ? elfs_detail::indexedSameNamed(*names, hit) : sameNamed(t, hit);
        for (uint64_t i = 0; i < positions.size() && i < room; ++i) {
            fillSymbol<F>(table->entries[positions[i]], found->name, found->nameLength,
                          found->table, positions[i], &out[i]);
        }
        return positions.size();
    });
}

uint64_t elfs_addressTop(const ElfsImage* image)
{
    return image != nullptr && image->is64 == 1 ? UINT64_MAX : UINT32_MAX;
}

int elfs_imageChanged(void) { return elfsImageChanged != 0; }

uint32_t elfs_machine(const ElfsImage* image)
{
    return withFamily(image, 0u, [&](auto f) -> uint32_t {
        using F = decltype(f);
        return F::getEhdr(F::of(image))->e_machine;
    });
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

namespace {

// Copies through the family: into the first section that holds the address
// (section 0) or into the one named.
int insertThroughFamily(const ElfsImage* image, uint32_t section, const void* bytes, uint64_t count,
                        uint64_t addr)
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
        const auto n = static_cast<typename F::Addr>(count);
        const auto a = static_cast<typename F::Addr>(addr);
        return section == 0 ? F::insertData(F::of(image), bytes, n, a)
                            : F::insertDataInScn(F::of(image), section, bytes, n, a);
    });
}

}  // namespace

int elfs_insert(const ElfsImage* image, const void* bytes, uint64_t count, uint64_t addr)
{
    return insertThroughFamily(image, 0, bytes, count, addr);
}

int elfs_insertInto(const ElfsImage* image, uint32_t section, const void* bytes, uint64_t count,
                    uint64_t addr)
{
    return insertThroughFamily(image, section, bytes, count, addr);
}

int elfs_write(const ElfsImage* image, const char* path)
{
    return withFamily(image, 0, [&](auto f) {
        using F = decltype(f);
        return F::write(F::of(image), path);
    });
}
