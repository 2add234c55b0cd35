// elfs_any: see elfs_any.h.
#include "elfs_any.h"

#include <string.h>

#include "detail/elfs_edit.h"
#include "detail/elfs_names.h"
#include "detail/elfs_write.h"

// The index of whichever class the image has, built once `scansLeft`
// lookups have been answered by scans.
struct ElfsNameIndex {
    elfs_detail::NameIndex<elfs_detail::Class32>* n32;
    elfs_detail::NameIndex<elfs_detail::Class64>* n64;
    uint32_t scansLeft;
    bool failed;  // no memory for it: the scans answer
    // The index of the names chosen beforehand (elfs_chooseNames), which
    // answers their lookups while the whole index is not built.
    elfs_detail::NameIndex<elfs_detail::Class32>* chosen32 = nullptr;
    elfs_detail::NameIndex<elfs_detail::Class64>* chosen64 = nullptr;
    elfs_detail::ChosenNames chosenNames;
};

namespace {

using elfs_detail::Class32;
using elfs_detail::Class64;

// Where the index of a class is kept.
elfs_detail::NameIndex<Class32>*& indexSlot(ElfsNameIndex* n, Class32) { return n->n32; }
elfs_detail::NameIndex<Class64>*& indexSlot(ElfsNameIndex* n, Class64) { return n->n64; }

// The image's index for a lookup by name: null while scans answer (before
// the index is due, or when there is none), built when it falls due.
template <class C>
const elfs_detail::NameIndex<C>* indexFor(const ElfsImage* image, typename C::Handle* h)
{
    ElfsNameIndex* n = image->names;
    if (n == nullptr || n->failed) return nullptr;
    auto*& built = indexSlot(n, C{});
    if (built != nullptr) return built;
    if (n->scansLeft > 0) {
        --n->scansLeft;
        return nullptr;
    }
    const uint32_t saved = errNum;
    const ElfsErrorPlace savedPlace = elfsErrorPlace;
    built = elfs_detail::buildNameIndex<C, C::kIs64>(h);
    errNum = saved;
    elfsErrorPlace = savedPlace;
    n->failed = built == nullptr;
    return built;
}

// The index if it is built already; never builds it.
template <class C>
const elfs_detail::NameIndex<C>* builtIndex(const ElfsImage* image)
{
    return image->names != nullptr ? indexSlot(image->names, C{}) : nullptr;
}

elfs_detail::NameIndex<Class32>*& chosenSlot(ElfsNameIndex* n, Class32) { return n->chosen32; }
elfs_detail::NameIndex<Class64>*& chosenSlot(ElfsNameIndex* n, Class64) { return n->chosen64; }

// The index that answers a lookup of symbol `name` (null: none, scan):
// the whole index once built, else the chosen names' index if it holds
// the name, else the whole index if it falls due.
template <class C>
const elfs_detail::NameIndex<C>* symbolIndexFor(const ElfsImage* image, typename C::Handle* h,
                                                const char* name)
{
    if (image->names == nullptr) return nullptr;
    const auto* built = builtIndex<C>(image);
    if (built != nullptr) return built;
    const auto* chosen = chosenSlot(image->names, C{});
    if (chosen != nullptr && name != nullptr && chosen->answers(name)) return chosen;
    return indexFor<C>(image, h);
}

// Sections: the chosen names' index holds every section.
template <class C>
const elfs_detail::NameIndex<C>* sectionIndexFor(const ElfsImage* image, typename C::Handle* h)
{
    if (image->names == nullptr) return nullptr;
    const auto* built = builtIndex<C>(image);
    if (built != nullptr) return built;
    const auto* chosen = chosenSlot(image->names, C{});
    return chosen != nullptr ? chosen : indexFor<C>(image, h);
}

// The one dispatch on the image's class: runs fn with the class's traits
// record and the image's handle of that class; `none` (errNum 25) when the
// record holds no image.
template <class R, class Fn>
R withClass(const ElfsImage* image, R none, Fn fn)
{
    if (image != nullptr && image->is64 == 1 && image->h64 != nullptr)
        return fn(Class64{}, image->h64);
    if (image != nullptr && image->is64 == 0 && image->h32 != nullptr)
        return fn(Class32{}, image->h32);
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

template <class C>
void fillSection(typename C::Handle* h, uint32_t index, const typename C::Shdr& sh,
                 ElfsSectionInfo* out)
{
    out->index = index;
    out->name = keepingErrNum([&] { return elfs_detail::getScnName<C>(h, index); });
    out->type = sh.sh_type;
    out->flags = sh.sh_flags;
    out->addr = sh.sh_addr;
    out->offset = sh.sh_offset;
    out->size = sh.sh_size;
    out->entsize = sh.sh_entsize;
    out->link = sh.sh_link;
}

template <class Sym>
void fillSymbol(const Sym& sym, const char* name, size_t nameLength, uint32_t table,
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
template <class C>
bool symbolTableOf(typename C::Handle* h, uint32_t table, const unsigned char** entries,
                   uint64_t* count, const unsigned char** strings, uint64_t* stringsSize)
{
    const typename C::Shdr* sh = elfs_detail::getShdr<C>(h, table);
    if (sh == nullptr || (sh->sh_type != SHT_SYMTAB && sh->sh_type != SHT_DYNSYM) ||
        sh->sh_entsize != sizeof(typename C::Sym)) {
        return false;
    }
    *entries = elfs_detail::getData<C>(h, table);
    if (*entries == nullptr) return false;
    *count = sh->sh_size / sizeof(typename C::Sym);
    const typename C::Shdr* str = elfs_detail::getShdr<C>(h, sh->sh_link);
    *strings = str != nullptr
                   ? keepingErrNum([&] { return elfs_detail::getData<C>(h, sh->sh_link); })
                   : nullptr;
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
        delete image->names->chosen32;
        delete image->names->chosen64;
        delete image->names;
    }
    if (image->h32 != nullptr) elfs_detail::end<Class32>(image->h32);
    if (image->h64 != nullptr) elfs_detail::end<Class64>(image->h64);
    *image = ElfsImage{ELFS_IDENT_UNKNOWN, nullptr, nullptr, nullptr};
}

int elfs_indexNames(ElfsImage* image, uint32_t scansFirst)
{
    return withClass(image, 0, [&](auto, auto* h) {
        if (h->mode != 0) {
            elfs_detail::setError(ELFS_ERR_OPEN_MODE);
            return 0;
        }
        if (image->names != nullptr) return 1;
        image->names = new (std::nothrow)
            ElfsNameIndex{nullptr, nullptr, scansFirst, false, nullptr, nullptr, {}};
        if (image->names == nullptr) {
            elfs_detail::setError(ELFS_ERR_ALLOC_ELFS);
            return 0;
        }
        return 1;
    });
}

int elfs_chooseNames(ElfsImage* image, const char* const* names, size_t count)
{
    return withClass(image, 0, [&](auto c, auto* h) {
        using C = decltype(c);
        if (image->names == nullptr || h->mode != 0) {
            elfs_detail::setError(h->mode != 0 ? ELFS_ERR_OPEN_MODE : ELFS_ERR_NULL_ELFS);
            return 0;
        }
        ElfsNameIndex* n = image->names;
        if (n->failed || chosenSlot(n, C{}) != nullptr || builtIndex<C>(image) != nullptr) return 1;
        try {
            for (size_t i = 0; i < count; ++i) {
                n->chosenNames.offsets.push_back(static_cast<uint32_t>(n->chosenNames.text.size()));
                n->chosenNames.text.append(names[i]);
                n->chosenNames.text.push_back('\0');
            }
        } catch (const std::bad_alloc&) {
            n->chosenNames = elfs_detail::ChosenNames{};
            return 1;
        }
        const uint32_t saved = errNum;
        const ElfsErrorPlace savedPlace = elfsErrorPlace;
        chosenSlot(n, C{}) = elfs_detail::buildNameIndex<C, C::kIs64>(h, &n->chosenNames);
        errNum = saved;
        elfsErrorPlace = savedPlace;
        return 1;
    });
}

uint32_t elfs_sectionCount(const ElfsImage* image)
{
    return withClass(image, 0u, [&](auto, auto* h) -> uint32_t { return h->ehdr.e_shnum; });
}

int elfs_sectionAt(const ElfsImage* image, uint32_t index, ElfsSectionInfo* out)
{
    return withClass(image, 0, [&](auto c, auto* h) {
        using C = decltype(c);
        typename C::Shdr* sh = elfs_detail::getShdr<C>(h, index);
        if (sh == nullptr) return 0;
        fillSection<C>(h, index, *sh, out);
        return 1;
    });
}

int elfs_sectionNamed(const ElfsImage* image, const char* name, ElfsSectionInfo* out)
{
    return withClass(image, 0, [&](auto c, auto* h) {
        using C = decltype(c);
        if (name == nullptr) {
            errNum = ELFS_ERR_NULL_CHAR;
            return 0;
        }
        const auto* names = sectionIndexFor<C>(image, h);
        uint32_t index = names != nullptr ? elfs_detail::indexedSectionIndex(*names, name)
                                          : elfs_detail::getScnIndex<C>(h, name);
        return index != 0 ? elfs_sectionAt(image, index, out) : 0;
    });
}

int elfs_symbolNamed(const ElfsImage* image, const char* name, ElfsSymbolInfo* out)
{
    return withClass(image, 0, [&](auto c, auto* h) {
        using C = decltype(c);
        const auto* names = symbolIndexFor<C>(image, h, name);
        elfs_detail::SymbolHit<C> hit =
            names != nullptr ? elfs_detail::indexedFindSymbol<C, C::kIs64>(*names, name)
                             : elfs_detail::findSymbol<C, C::kIs64>(h, name);
        if (hit.entry == nullptr) return 0;
        // The entry's own name is the one searched for, perhaps as the tail
        // of a longer string.
        const char* own = keepingErrNum([&] { return elfs_detail::getNameBySym<C>(h, hit.entry); });
        fillSymbol(*hit.entry, own != nullptr ? own : name, strlen(name), hit.table->index,
                   hit.position, out);
        return 1;
    });
}

uint64_t elfs_symbolCount(const ElfsImage* image, uint32_t table)
{
    return withClass(image, uint64_t{0}, [&](auto c, auto* h) -> uint64_t {
        using C = decltype(c);
        const unsigned char* entries = nullptr;
        const unsigned char* strings = nullptr;
        uint64_t count = 0;
        uint64_t stringsSize = 0;
        if (!symbolTableOf<C>(h, table, &entries, &count, &strings, &stringsSize)) {
            return 0;
        }
        return count;
    });
}

int elfs_symbolAt(const ElfsImage* image, uint32_t table, uint64_t position, ElfsSymbolInfo* out)
{
    return withClass(image, 0, [&](auto c, auto* h) {
        using C = decltype(c);
        const unsigned char* entries = nullptr;
        const unsigned char* strings = nullptr;
        uint64_t count = 0;
        uint64_t stringsSize = 0;
        if (!symbolTableOf<C>(h, table, &entries, &count, &strings, &stringsSize) ||
            position >= count) {
            errNum = ELFS_ERR_NO_SYM_SCN;
            return 0;
        }
        typename C::Sym sym;
        memcpy(&sym, entries + position * sizeof sym, sizeof sym);
        const char* name = nullptr;
        size_t length = 0;
        if (strings != nullptr && sym.st_name < stringsSize) {
            name = reinterpret_cast<const char*>(strings + sym.st_name);
            length = strnlen(name, static_cast<size_t>(stringsSize - sym.st_name));
        }
        fillSymbol(sym, name, length, table, position, out);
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
    return withClass(image, uint64_t{0}, [&](auto c, auto* h) -> uint64_t {
        using C = decltype(c);
        const auto* names = builtIndex<C>(image);
        if (names == nullptr && image->names != nullptr && found->name != nullptr) {
            const auto* chosen = chosenSlot(image->names, C{});
            if (chosen != nullptr && chosen->answers(found->name)) names = chosen;
        }
        elfs_detail::SymbolTables<C> scanned;
        if (names == nullptr) {
            scanned = keepingErrNum([&] { return elfs_detail::symbolTables<C>(h); });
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
            fillSymbol(table->entries[positions[i]], found->name, found->nameLength, found->table,
                       positions[i], &out[i]);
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
    return withClass(image, 0u, [&](auto, auto* h) -> uint32_t { return h->ehdr.e_machine; });
}

int elfs_addSection(const ElfsImage* image, const void* bytes, uint64_t count, ElfsPlacement* out)
{
    *out = ElfsPlacement{0, 0};
    return withClass(image, 0, [&](auto c, auto* h) {
        using C = decltype(c);
        if (count > static_cast<typename C::Addr>(-1)) {
            elfsEditRefusal = "";
            elfs_detail::placeValue(elfs_detail::refuseWith(ELFS_ERR_ALLOC_SCN_DATA, "bytes"),
                                    count);
            return 0;
        }
        typename C::NewSection placed =
            elfs_detail::newScnUndrBss<C>(h, bytes, static_cast<typename C::Addr>(count));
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
    return withClass(image, 0, [&](auto c, auto* h) {
        using C = decltype(c);
        const uint64_t top = static_cast<typename C::Addr>(-1);
        if (addr > top) {
            elfs_detail::placeValue(elfs_detail::refuseWith(ELFS_ERR_ADDR_NOT_FOUND, "address"),
                                    addr);
            return 0;
        }
        if (count > top) {
            elfs_detail::placeValue(elfs_detail::refuseWith(ELFS_ERR_NO_ROOM, "bytes"), count);
            return 0;
        }
        const auto n = static_cast<typename C::Addr>(count);
        const auto a = static_cast<typename C::Addr>(addr);
        return section == 0 ? elfs_detail::insertData<C>(h, bytes, n, a)
                            : elfs_detail::insertDataInScn<C>(h, section, bytes, n, a);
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
    return withClass(image, 0, [&](auto c, auto* h) {
        using C = decltype(c);
        return elfs_detail::writeImage<C>(h, path);
    });
}
