// elfs_symbols: symbol lookup by name over ".symtab"/".strtab" (preferred)
// and ".dynsym"/".dynstr" (fallback), and from a symbol entry back to its
// table and name, written once for both classes.
//
// Name search. The 64-bit static search and the dynamic search of both
// classes look for the name where a string of the table starts and then for
// the entry pointing at that offset. Linkers tail-merge string tables (the
// name "init_task" may be stored as the end of "__init_task"), so where that
// finds nothing the table's entries are walked in order and the first whose
// own name equals the name is taken, before falling back to the next table.
//
// A symbol table contributes entries only when its sh_entsize is the
// standard entry size of its class; any other value (0 included) gives no
// entries. A partial entry at the end is ignored.
//
// Work is bounded by the file, not by the sizes its headers claim: the part
// of a table that lies past the end of the file reads as zeros, so every
// entry there is the same all-zero entry and no string there is anything
// but empty. Each search scans the bytes the file holds and then decides
// for the zero tail at once, with the same answer a full scan would give.
#pragma once

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define ELFS_AVX2_SCAN 1
#endif

#include "elfs_image.h"

namespace elfs_detail {

struct StringTable {
    const unsigned char* data;
    uint64_t size;
    uint64_t backed;  // leading bytes that come from the file
};

template <class T>
struct SymbolTable {
    typename T::Section* section;  // null when the image has none
    typename T::Sym* entries;      // null without contents
    uint64_t count;
    uint64_t backedCount;  // leading entries holding at least one file byte
};

// How many of a loaded section's bytes the file holds.
template <class T>
uint64_t backedBytes(const typename T::Handle* h, const typename T::Section* s)
{
    return backedLength<T>(h, s, s->size);
}

// A found entry and where it lives.
template <class T>
struct SymbolHit {
    typename T::Sym* entry;
    typename T::Section* table;
    uint64_t position;
};

// The four tables the search reads, looked up afresh on every call.
template <class T>
struct SymbolTables {
    SymbolTable<T> stat;
    typename T::Section* strtab;
    StringTable strings;
    SymbolTable<T> dyn;
    typename T::Section* dynstr;
    StringTable dynStrings;
};

// Loads a section found by name, without disturbing errNum: the search
// decides itself which absence is an error.
template <class T>
unsigned char* quietData(typename T::Handle* h, typename T::Section* s)
{
    if (s == nullptr) return nullptr;
    uint32_t saved = errNum;
    unsigned char* data = sectionData<T>(h, s);
    errNum = saved;
    return data;
}

template <class T>
typename T::Section* sectionNamed(typename T::Handle* h, const char* name)
{
    uint32_t idx = findSection<T>(h, name);
    return idx != 0 ? &h->sections[idx] : nullptr;
}

template <class T>
SymbolTable<T> symbolTable(typename T::Handle* h, typename T::Section* s)
{
    SymbolTable<T> t = {s, nullptr, 0, 0};
    unsigned char* data = quietData<T>(h, s);
    if (data == nullptr) return t;
    // A section whose type says string table is read in place at any
    // offset; read as symbols, its entries must be aligned, so it gets a
    // buffer of the handle's own.
    if (reinterpret_cast<uintptr_t>(data) % alignof(typename T::Sym) != 0) {
        uint32_t saved = errNum;
        data = writableData<T>(h, s);
        errNum = saved;
        if (data == nullptr) return t;
    }
    t.entries = reinterpret_cast<typename T::Sym*>(data);
    if (s->header.sh_entsize == sizeof(typename T::Sym)) {
        const uint64_t entry = sizeof(typename T::Sym);
        t.count = s->size / entry;
        uint64_t backed = (backedBytes<T>(h, s) + entry - 1) / entry;
        t.backedCount = backed < t.count ? backed : t.count;
    }
    return t;
}

template <class T>
StringTable stringTable(typename T::Handle* h, typename T::Section* s)
{
    unsigned char* data = quietData<T>(h, s);
    if (data == nullptr) return StringTable{nullptr, 0, 0};
    return StringTable{data, s->size, backedBytes<T>(h, s)};
}

template <class T>
SymbolTables<T> symbolTables(typename T::Handle* h)
{
    SymbolTables<T> t;
    t.stat = symbolTable<T>(h, sectionNamed<T>(h, ".symtab"));
    t.strtab = sectionNamed<T>(h, ".strtab");
    t.strings = stringTable<T>(h, t.strtab);
    t.dyn = symbolTable<T>(h, sectionNamed<T>(h, ".dynsym"));
    t.dynstr = sectionNamed<T>(h, ".dynstr");
    t.dynStrings = stringTable<T>(h, t.dynstr);
    return t;
}

// Where `name` with its terminating zero occurs in a string table. Every
// such offset is one whose string equals `name`, whether a string starts
// there or a longer one ends there (tail merging), so one pass over the
// table answers both the string-start search and the search by entry name:
// the entries are then compared by offset, not by text.
constexpr size_t kMaxNameHits = 32;

struct NameScan {
    const StringTable* s;
    const char* name;
    size_t len;
    uint64_t from;        // where the scan goes on
    uint64_t limit;       // where it ends
    uint64_t firstStart;  // smallest offset k >= 1 with a zero byte before it; 0: none yet
    uint64_t hits[kMaxNameHits];
    size_t count;
    bool overflow;  // more occurrences than hits holds
};

#ifdef ELFS_AVX2_SCAN
// True when the processor has AVX2; asked once.
inline bool haveAvx2()
{
    static const bool have = __builtin_cpu_supports("avx2");
    return have;
}

// The 32-byte steps of nextOccurrence where the processor has AVX2 (the
// build assumes only SSE2): the scan of a kernel's string table of
// megabytes is most of a lookup's own work. Moves *pp on to where the
// steps stop; the loads of a step end at or before lastStart + len + 1.
__attribute__((target("avx2"))) inline const unsigned char* occurrenceIn32ByteSteps(
    const unsigned char** pp, const unsigned char* lastStart, const char* name, size_t len)
{
    const unsigned char* p = *pp;
    const __m256i firsts = _mm256_set1_epi8(name[0]);
    const __m256i lasts = _mm256_set1_epi8(name[len - 1]);
    const __m256i zeros = _mm256_setzero_si256();
    while (lastStart >= p && lastStart - p >= 31) {
        __m256i heads = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        __m256i ends = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + len - 1));
        __m256i tails = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + len));
        __m256i match = _mm256_and_si256(
            _mm256_cmpeq_epi8(heads, firsts),
            _mm256_and_si256(_mm256_cmpeq_epi8(ends, lasts), _mm256_cmpeq_epi8(tails, zeros)));
        unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(match));
        while (mask != 0) {
            const unsigned char* k = p + __builtin_ctz(mask);
            if (memcmp(k, name, len) == 0) {
                *pp = p;
                return k;
            }
            mask &= mask - 1;
        }
        p += 32;
    }
    *pp = p;
    return nullptr;
}
#endif

// The next offset from `p` at which `name` (len >= 1 bytes) and a zero byte
// occur inside [p, end). A candidate must have the name's first and last
// bytes and a zero byte at their places; SIMD tests 32 (AVX2) or 16 (SSE2)
// positions at once for all three, and only candidates are compared in
// full.
inline const unsigned char* nextOccurrence(const unsigned char* p, const unsigned char* end,
                                           const char* name, size_t len)
{
    if (end <= p || static_cast<size_t>(end - p) <= len) return nullptr;
    const unsigned char* lastStart = end - len - 1;
    const unsigned char first = static_cast<unsigned char>(name[0]);
#ifdef ELFS_AVX2_SCAN
    if (haveAvx2()) {
        const unsigned char* k = occurrenceIn32ByteSteps(&p, lastStart, name, len);
        if (k != nullptr) return k;
    }
#endif
#ifdef __SSE2__
    const __m128i firsts = _mm_set1_epi8(static_cast<char>(first));
    const __m128i lasts = _mm_set1_epi8(name[len - 1]);
    const __m128i zeros = _mm_setzero_si128();
    // The loads of a step end at or before `end`.
    while (lastStart >= p && lastStart - p >= 15) {
        __m128i heads = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i ends = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + len - 1));
        __m128i tails = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + len));
        __m128i match =
            _mm_and_si128(_mm_cmpeq_epi8(heads, firsts),
                          _mm_and_si128(_mm_cmpeq_epi8(ends, lasts), _mm_cmpeq_epi8(tails, zeros)));
        unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(match));
        while (mask != 0) {
            const unsigned char* k = p + __builtin_ctz(mask);
            if (memcmp(k, name, len) == 0) return k;
            mask &= mask - 1;
        }
        p += 16;
    }
#endif
    for (; p <= lastStart; ++p) {
        if (*p == first && p[len] == '\0' && memcmp(p, name, len) == 0) return p;
    }
    return nullptr;
}

inline NameScan startNameScan(const StringTable& s, const char* name, size_t len)
{
    NameScan sc = {};
    sc.s = &s;
    sc.name = name;
    sc.len = len;
    // Past the file's bytes only the empty name can match, and its first
    // string start lies within two bytes of their end, so the scan stops
    // there. The empty name matches all over that tail, which hits cannot
    // list: it is searched by text.
    sc.limit = s.backed + 2 < s.size ? s.backed + 2 : s.size;
    sc.overflow = len == 0 || s.size < 2;
    return sc;
}

// Scans on to the next string start (stopAtStart) or to the end.
inline void scanNames(NameScan* sc, bool stopAtStart)
{
    if (stopAtStart && sc->firstStart != 0) return;
    const StringTable& s = *sc->s;
    const size_t pattern = sc->len + 1;
    while (sc->from < sc->limit && pattern <= sc->limit - sc->from) {
        const void* at =
            sc->len == 0
                ? memchr(s.data + sc->from, '\0', static_cast<size_t>(sc->limit - sc->from))
                : nextOccurrence(s.data + sc->from, s.data + sc->limit, sc->name, sc->len);
        if (at == nullptr) break;
        uint64_t k = static_cast<const unsigned char*>(at) - s.data;
        sc->from = k + 1;
        if (sc->count < kMaxNameHits) {
            sc->hits[sc->count++] = k;
        } else {
            sc->overflow = true;
        }
        if (k >= 1 && s.data[k - 1] == '\0' && sc->firstStart == 0) {
            sc->firstStart = k;
            if (stopAtStart) return;
        }
        if (sc->overflow && sc->firstStart != 0) return;
    }
    sc->from = sc->limit;
}

// The scan finds the hits in ascending order, so they are searched by
// halves: an entry costs a few comparisons however many hits there are.
inline bool isHit(const NameScan& sc, uint64_t off)
{
    size_t lo = 0;
    size_t hi = sc.count;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (sc.hits[mid] < off) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo < sc.count && sc.hits[lo] == off;
}

template <class T>
SymbolHit<T> entryAt(const SymbolTable<T>& t, uint64_t i)
{
    return SymbolHit<T>{&t.entries[i], t.section, i};
}

// k is at least 1, which no all-zero entry of the tail has.
template <class T>
SymbolHit<T> firstWithNameOffset(const SymbolTable<T>& t, uint64_t k)
{
    for (uint64_t i = 0; i < t.backedCount; ++i) {
        if (t.entries[i].st_name == k) return entryAt(t, i);
    }
    return SymbolHit<T>{nullptr, nullptr, 0};
}

// The first entry whose own name is `name`, by comparing texts.
template <class T>
SymbolHit<T> firstWithName(const SymbolTable<T>& t, const StringTable& s, const char* name,
                           size_t len)
{
    for (uint64_t i = 0; i < t.backedCount; ++i) {
        if (nameAtEquals(s.data, s.size, t.entries[i].st_name, name, len)) return entryAt(t, i);
    }
    // Every entry of the zero tail is named by the string at offset 0.
    if (t.count > t.backedCount && nameAtEquals(s.data, s.size, 0, name, len)) {
        return entryAt(t, t.backedCount);
    }
    return SymbolHit<T>{nullptr, nullptr, 0};
}

// The same answer from a finished scan, by comparing offsets.
template <class T>
SymbolHit<T> firstNamedByHits(const SymbolTable<T>& t, const NameScan& sc)
{
    if (sc.count == 1) {
        for (uint64_t i = 0; i < t.backedCount; ++i) {
            if (t.entries[i].st_name == sc.hits[0]) return entryAt(t, i);
        }
    } else if (sc.count > 1) {
        for (uint64_t i = 0; i < t.backedCount; ++i) {
            if (isHit(sc, t.entries[i].st_name)) return entryAt(t, i);
        }
    }
    if (t.count > t.backedCount && isHit(sc, 0)) return entryAt(t, t.backedCount);
    return SymbolHit<T>{nullptr, nullptr, 0};
}

template <class T>
SymbolHit<T> firstWithNameScanned(const SymbolTable<T>& t, NameScan* sc)
{
    if (!sc->overflow) scanNames(sc, false);
    if (sc->overflow) return firstWithName(t, *sc->s, sc->name, sc->len);
    return firstNamedByHits(t, *sc);
}

// The 64-bit static search and the dynamic search: the entry that points
// at the first string start holding the name, else the first entry whose
// own name is the name.
template <class T>
SymbolHit<T> searchByStringStart(const SymbolTable<T>& t, NameScan* sc)
{
    scanNames(sc, true);
    if (sc->firstStart != 0) {
        SymbolHit<T> hit = firstWithNameOffset(t, sc->firstStart);
        if (hit.entry != nullptr) return hit;
    }
    return firstWithNameScanned(t, sc);
}

template <class T, bool kIs64>
SymbolHit<T> staticSearch(const SymbolTables<T>& t, const char* name, size_t len)
{
    NameScan sc = startNameScan(t.strings, name, len);
    if (kIs64) return searchByStringStart(t.stat, &sc);
    return firstWithNameScanned(t.stat, &sc);
}

// The searches of the tables themselves: a scan of the string table, then
// of the symbol table, for every lookup.
template <class T, bool kIs64>
struct TableScans {
    const SymbolTables<T>& t;

    SymbolHit<T> staticHit(const char* name, size_t len) const
    {
        return staticSearch<T, kIs64>(t, name, len);
    }

    // *hasStart: a string of ".dynstr" that starts after a zero byte is the
    // name. Without entries to search that is all it tells.
    SymbolHit<T> dynamicHit(const char* name, size_t len, bool* hasStart) const
    {
        NameScan sc = startNameScan(t.dynStrings, name, len);
        scanNames(&sc, true);
        *hasStart = sc.firstStart != 0;
        if (*hasStart && t.dyn.entries == nullptr) return SymbolHit<T>{nullptr, nullptr, 0};
        return searchByStringStart(t.dyn, &sc);
    }
};

template <class T, class Search>
SymbolHit<T> dynamicSearch(const SymbolTables<T>& t, const Search& search, const char* name,
                           size_t len)
{
    SymbolHit<T> none = {nullptr, nullptr, 0};
    if (t.dynStrings.size < 2) {
        errNum = ELFS_ERR_NO_SYM_NAME;
        return none;
    }
    bool hasStart = false;
    SymbolHit<T> hit = search.dynamicHit(name, len, &hasStart);
    if (hasStart && t.dyn.entries == nullptr) {
        errNum = ELFS_ERR_NO_SYM_SCN;
        return none;
    }
    if (hit.entry == nullptr) errNum = ELFS_ERR_NO_SYM_NAME;
    return hit;
}

// The whole search with the table-availability rules of each class, over
// the tables `t` with the searches `search` (the scans of the tables or an
// index of them: both give the same answers); sets errNum and returns an
// empty hit when nothing is found.
template <class T, bool kIs64, class Search>
SymbolHit<T> findSymbolWith(const SymbolTables<T>& t, const Search& search, const char* name)
{
    SymbolHit<T> none = {nullptr, nullptr, 0};
    size_t len = strlen(name);
    bool haveStatic = t.stat.entries != nullptr && t.strings.data != nullptr;
    bool haveDynamic = t.dyn.entries != nullptr && t.dynStrings.data != nullptr;
    if (haveStatic) {
        SymbolHit<T> hit = search.staticHit(name, len);
        if (hit.entry != nullptr) return hit;
        if (t.dyn.section == nullptr) {
            errNum = ELFS_ERR_NO_SYM_NAME;
            return none;
        }
        if (t.dynStrings.data == nullptr) {
            errNum = ELFS_ERR_NO_SYM_SCN;
            return none;
        }
        return dynamicSearch(t, search, name, len);
    }
    // An incomplete static pair stops the 32-bit search; the 64-bit one stops
    // only when ".strtab" is what is missing.
    bool staticBroken = kIs64 ? (t.stat.section != nullptr && t.strings.data == nullptr)
                              : t.stat.section != nullptr;
    if (!haveDynamic || staticBroken) {
        errNum = ELFS_ERR_NO_SYM_SCN;
        return none;
    }
    return dynamicSearch(t, search, name, len);
}

template <class T, bool kIs64>
SymbolHit<T> findSymbol(typename T::Handle* h, const char* name)
{
    SymbolHit<T> none = {nullptr, nullptr, 0};
    if (h == nullptr) {
        errNum = ELFS_ERR_NULL_ELFS;
        return none;
    }
    if (name == nullptr) {
        errNum = ELFS_ERR_NULL_CHAR;
        return none;
    }
    SymbolTables<T> t = symbolTables<T>(h);
    return findSymbolWith<T, kIs64>(t, TableScans<T, kIs64>{t}, name);
}

template <class T, bool kIs64>
typename T::Sym* getSymByName(typename T::Handle* h, const char* name)
{
    return findSymbol<T, kIs64>(h, name).entry;
}

// Index of the table section that holds the symbol; 0 for a symbol whose
// name offset is 0.
template <class T, bool kIs64>
uint32_t getScnIndexBySymName(typename T::Handle* h, const char* name)
{
    SymbolHit<T> hit = findSymbol<T, kIs64>(h, name);
    if (hit.entry == nullptr || hit.entry->st_name == 0) return 0;
    return hit.table->index;
}

template <class T, bool kIs64>
uint64_t getSymIndexByName(typename T::Handle* h, const char* name)
{
    SymbolHit<T> hit = findSymbol<T, kIs64>(h, name);
    return hit.entry != nullptr ? hit.position : 0;
}

template <class T>
const char* getSymName(typename T::Handle* h, uint64_t offset)
{
    if (h == nullptr) return fail<const char>(ELFS_ERR_NULL_ELFS);
    uint32_t idx = findSection<T>(h, ".strtab");
    if (idx == 0) return fail<const char>(ELFS_ERR_NO_SCN_NAME);
    auto* s = &h->sections[idx];
    unsigned char* data = sectionData<T>(h, s);
    if (data == nullptr) return fail<const char>(ELFS_ERR_SCN_DATA_EMPTY);
    if (offset >= s->size) return fail<const char>(ELFS_ERR_OUT_OF_SCN);
    return reinterpret_cast<const char*>(data + offset);
}

// The symbol-table section whose loaded contents hold `sym`: its first byte,
// or with `whole` the entire entry.
template <class T>
typename T::Section* symbolSectionOf(typename T::Handle* h, const typename T::Sym* sym, bool whole)
{
    for (uint32_t i = 1; i < h->ehdr.e_shnum; ++i) {
        auto* s = &h->sections[i];
        if (s->type != SHT_SYMTAB && s->type != SHT_DYNSYM) continue;
        if (s->header.sh_size == 0) return fail<typename T::Section>(ELFS_ERR_SCN_DATA_EMPTY);
        // A table not loaded yet cannot be where the pointer came from.
        if (whole ? bufferHoldsRange<T>(s, sym, sizeof *sym) : bufferHolds<T>(s, sym)) return s;
    }
    return fail<typename T::Section>(ELFS_ERR_SHDR_NOT_FOUND);
}

template <class T>
typename T::Shdr* getShdrBySym(typename T::Handle* h, const typename T::Sym* sym)
{
    if (h == nullptr) return fail<typename T::Shdr>(ELFS_ERR_NULL_ELFS);
    if (sym == nullptr) return fail<typename T::Shdr>(ELFS_ERR_NULL_SYM);
    auto* s = symbolSectionOf<T>(h, sym, false);
    return s != nullptr ? &s->header : nullptr;
}

template <class T>
const char* getNameBySym(typename T::Handle* h, const typename T::Sym* sym)
{
    if (h == nullptr) return fail<const char>(ELFS_ERR_NULL_ELFS);
    if (sym == nullptr) return fail<const char>(ELFS_ERR_NULL_SYM);
    // The name offset is read from the entry, so all of it must lie inside
    // the table, not just its first byte.
    auto* s = symbolSectionOf<T>(h, sym, true);
    if (s == nullptr) return nullptr;
    // The entry may sit at any offset of the buffer: read its name offset
    // without assuming alignment.
    decltype(sym->st_name) nameOff;
    memcpy(&nameOff,
           reinterpret_cast<const unsigned char*>(sym) + offsetof(typename T::Sym, st_name),
           sizeof nameOff);
    auto* strings = sectionAt<T>(h, s->header.sh_link);
    if (strings == nullptr) return nullptr;
    unsigned char* data = sectionData<T>(h, strings);
    if (data == nullptr) return nullptr;
    if (nameOff >= strings->size) return fail<const char>(ELFS_ERR_OUT_OF_SCN);
    return reinterpret_cast<const char*>(data + nameOff);
}

}  // namespace elfs_detail
