// elfs_names: the name index of a read-only image, built once, so that
// resolving a policy of every name an image holds costs one pass over its
// tables instead of one scan of them per name.
//
// For the section headers and for each symbol table the search reads
// (".symtab" with ".strtab", ".dynsym" with ".dynstr", found as the search
// finds them) it records every distinct name once, with the first section
// or the first entry of that name and, where a family's rule looks for a
// string start first (the 64-bit static search, the dynamic search of
// both), the smallest string start holding the name and the first entry
// pointing at it. elfs_symbols' own searches then run over these records
// (findSymbolWith), so an index gives exactly the answers of the scans,
// tail-merged names, zero tails and refusals included; the tests compare
// the two on every name of real and crafted images.
//
// Bounds: one record per symbol entry or section at most (the file holds
// each), and the string tables are walked only over the bytes the file
// holds, as the scans are.
#pragma once

#include <new>
#include <string>
#include <vector>

#include "elfs_symbols.h"

namespace elfs_detail {

// Positions and string offsets fit 32 bits: no table loads beyond
// UINT32_MAX bytes. This value is none of them.
constexpr uint32_t kNoPosition = UINT32_MAX;

// One distinct name of a table.
struct NameRecord {
    const char* text;
    uint32_t length;
    uint32_t hash;
    uint32_t firstNamed;    // first entry (or section) of this own name
    uint32_t lastNamed;     // the last one so far, to chain the next to it
    uint32_t count;         // entries of this own name
    uint32_t firstStart;    // smallest string start >= 1 holding it
    uint32_t atFirstStart;  // first entry whose st_name is firstStart
};

// A hash of the name eight bytes at a time: names are read once each while
// the index is built, and a byte-at-a-time hash was most of that.
inline uint32_t nameHash(const char* text, size_t length)
{
    uint64_t h = 0x9e3779b97f4a7c15ull ^ length;
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t word;
        memcpy(&word, text + i, 8);
        h = (h ^ word) * 0xff51afd7ed558ccdull;
        h ^= h >> 32;
    }
    // The last bytes as one word (overlapping the last step), or byte by
    // byte for a name shorter than a word: no copy of a varying length.
    uint64_t tail = 0;
    if (length >= 8) {
        if (i < length) memcpy(&tail, text + length - 8, 8);
    } else {
        for (size_t k = 0; k < length; ++k)
            tail |= uint64_t{static_cast<unsigned char>(text[k])} << (8 * k);
    }
    h = (h ^ tail) * 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 29;
    return static_cast<uint32_t>(h);
}

// The records in the order they were made, found through a table of small
// slots (open addressing, at most half full) so that a probe touches little
// memory.
struct NameRecords {
    struct Slot {
        uint32_t hash;
        uint32_t record;  // index + 1 into records; 0: free
    };
    std::vector<Slot> slots;
    std::vector<NameRecord> records;

    bool reserve(uint64_t names)
    {
        uint64_t size = 16;
        while (size < 2 * names) size *= 2;
        try {
            slots.assign(static_cast<size_t>(size), Slot{0, 0});
            records.reserve(static_cast<size_t>(names));
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }

    // The slot holding the name, or the free one where it would go.
    Slot* slotFor(const char* text, size_t length, uint32_t hash)
    {
        if (slots.empty()) return nullptr;
        const size_t mask = slots.size() - 1;
        for (size_t i = hash & mask;; i = (i + 1) & mask) {
            Slot& slot = slots[i];
            if (slot.record == 0) return &slot;
            if (slot.hash != hash) continue;
            const NameRecord& r = records[slot.record - 1];
            if (r.length == length && memcmp(r.text, text, length) == 0) return &slot;
        }
    }

    // A name of no entry (only an index of chosen names holds one: see
    // seedNames) is no record.
    const NameRecord* find(const char* text, size_t length) const
    {
        const NameRecord* r = known(text, length);
        return r != nullptr && r->count > 0 ? r : nullptr;
    }

    const NameRecord* known(const char* text, size_t length) const
    {
        const Slot* slot =
            const_cast<NameRecords*>(this)->slotFor(text, length, nameHash(text, length));
        return slot != nullptr && slot->record != 0 ? &records[slot->record - 1] : nullptr;
    }
};

// The names an index of chosen names holds, one after another with their
// terminators, so the records can point into them.
struct ChosenNames {
    std::string text;
    std::vector<uint32_t> offsets;
};

// Records every chosen name with no entry yet (count 0): the pass over a
// table then records only the entries of these names.
inline bool seedNames(NameRecords* records, const ChosenNames& chosen)
{
    if (!records->reserve(chosen.offsets.size())) return false;
    for (uint32_t off : chosen.offsets) {
        const char* text = chosen.text.data() + off;
        const size_t length = strlen(text);
        const uint32_t hash = nameHash(text, length);
        NameRecords::Slot* slot = records->slotFor(text, length, hash);
        if (slot->record != 0) continue;
        records->records.push_back(NameRecord{text, static_cast<uint32_t>(length), hash,
                                              kNoPosition, kNoPosition, 0, kNoPosition,
                                              kNoPosition});
        slot->hash = hash;
        slot->record = static_cast<uint32_t>(records->records.size());
    }
    return true;
}

// The zero-terminated string at `off` of a table of `size` bytes, its
// terminator inside the table; false when there is none.
inline bool stringAt(const unsigned char* data, uint64_t size, uint64_t off, const char** text,
                     size_t* length)
{
    if (data == nullptr || off >= size) return false;
    const void* zero = memchr(data + off, '\0', static_cast<size_t>(size - off));
    if (zero == nullptr) return false;
    *text = reinterpret_cast<const char*>(data + off);
    *length = static_cast<const unsigned char*>(zero) - (data + off);
    return true;
}

// Adds member `position` under its name (of hash `hash`), chained after the
// last one. With `chosenOnly` only names already recorded are.
inline void recordName(NameRecords* records, std::vector<uint32_t>* next, const char* text,
                       size_t length, uint32_t hash, uint32_t position, bool chosenOnly = false)
{
    NameRecords::Slot* slot = records->slotFor(text, length, hash);
    if (slot->record == 0 && chosenOnly) return;
    if (slot->record != 0 && records->records[slot->record - 1].count == 0) {
        NameRecord* r = &records->records[slot->record - 1];
        r->firstNamed = r->lastNamed = position;
        r->count = 1;
        return;
    }
    if (slot->record == 0) {
        // Never more records than reserved: one per member at most.
        records->records.push_back(NameRecord{text, static_cast<uint32_t>(length), hash, position,
                                              position, 1, kNoPosition, kNoPosition});
        slot->hash = hash;
        slot->record = static_cast<uint32_t>(records->records.size());
        return;
    }
    NameRecord* r = &records->records[slot->record - 1];
    (*next)[r->lastNamed] = position;
    r->lastNamed = position;
    ++r->count;
}

// The lengths of the names of an index of chosen names, to pass over the
// strings of other lengths without reading them whole: a few distinct
// ones are tried at each entry's string, each one a single byte read.
struct ChosenLengths {
    static constexpr size_t kFew = 8;
    uint32_t few[kFew];
    size_t count = 0;        // kFew + 1: more than a few
    uint64_t shortMask = 0;  // bit n: a name of n < 64 bytes
    bool anyLong = false;    // a name of 64 bytes or more

    // A filter of the names of 8 bytes or more by their first and last
    // words, cheaper than a hash and a probe for the many other strings.
    static constexpr unsigned kWordBits = 16;
    std::vector<uint64_t> words = std::vector<uint64_t>((size_t{1} << kWordBits) / 64, 0);

    static uint32_t wordKey(const char* text, size_t length)
    {
        uint64_t first = 0;
        uint64_t last = 0;
        memcpy(&first, text, 8);
        memcpy(&last, text + length - 8, 8);
        const uint64_t mixed = (first ^ (last * 0x9e3779b97f4a7c15ull)) * 0xff51afd7ed558ccdull;
        return static_cast<uint32_t>(mixed >> (64 - kWordBits));
    }

    // False only for a string that is none of the names.
    bool mayBe(const char* text, size_t length) const
    {
        if (length < 8) return true;
        const uint32_t key = wordKey(text, length);
        return (words[key / 64] & (uint64_t{1} << (key % 64))) != 0;
    }

    explicit ChosenLengths(const NameRecords& records)
    {
        for (const NameRecord& r : records.records) {
            if (r.length >= 8) {
                const uint32_t key = wordKey(r.text, r.length);
                words[key / 64] |= uint64_t{1} << (key % 64);
            }
            if (r.length < 64) {
                if ((shortMask & (uint64_t{1} << r.length)) != 0) continue;
                shortMask |= uint64_t{1} << r.length;
            } else {
                anyLong = true;
            }
            if (count < kFew) few[count] = r.length;
            if (count <= kFew) ++count;
        }
    }

    bool holds(size_t length) const
    {
        return length < 64 ? (shortMask & (uint64_t{1} << length)) != 0 : anyLong;
    }
};

// The entries of chosen names, when their lengths are few: the string at
// an entry's st_name is a chosen name only if it ends (a zero byte inside
// the table) at one of their lengths and its bytes are that name's, which
// the record's compare checks (a chosen name holds no zero byte).
template <class T>
void indexChosenEntries(const SymbolTable<T>& t, const StringTable& s, const ChosenLengths& lengths,
                        NameRecords* records, std::vector<uint32_t>* next, uint64_t entries)
{
    if (s.data == nullptr) return;
    // The strings of a kernel's entries lie in no order of the entries':
    // each is fetched some entries ahead, so that the waits overlap.
    constexpr uint64_t kAhead = 32;
    for (uint64_t i = 0; i < entries; ++i) {
        if (i + kAhead < entries) {
            const uint64_t ahead = t.entries[i + kAhead].st_name;
            __builtin_prefetch(s.data + (ahead < s.size ? ahead : 0));
        }
        const uint64_t off = t.entries[i].st_name;
        if (off >= s.size) continue;
        for (size_t k = 0; k < lengths.count; ++k) {
            const uint32_t length = lengths.few[k];
            if (length >= s.size - off || s.data[off + length] != '\0') continue;
            const char* text = reinterpret_cast<const char*>(s.data + off);
            if (!lengths.mayBe(text, length)) continue;
            recordName(records, next, text, length, nameHash(text, length),
                       static_cast<uint32_t>(i), true);
        }
    }
}

template <class T>
struct TableNames {
    NameRecords records;
    std::vector<uint32_t> next;  // the next entry of the same own name
    uint64_t entries = 0;        // entries indexed: the backed ones and one of the zero tail
};

// Every entry of a table under its own name. The entries of the zero tail
// are all alike: the first of them stands for them all, as in the scans.
// With `chosen`, only the entries of those names.
template <class T>
bool indexEntries(const SymbolTable<T>& t, const StringTable& s, TableNames<T>* out,
                  const ChosenNames* chosen)
{
    out->entries = t.backedCount + (t.count > t.backedCount ? 1 : 0);
    if (chosen != nullptr && !seedNames(&out->records, *chosen)) return false;
    if (t.entries == nullptr || out->entries == 0)
        return chosen != nullptr || out->records.reserve(0);
    if (chosen == nullptr && !out->records.reserve(out->entries)) return false;
    try {
        out->next.assign(static_cast<size_t>(out->entries), kNoPosition);
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (chosen != nullptr) {
        const ChosenLengths lengths(out->records);
        if (lengths.count <= ChosenLengths::kFew) {
            indexChosenEntries(t, s, lengths, &out->records, &out->next, out->entries);
            return true;
        }
    }
    // In batches: the names of a batch are hashed and their slots fetched
    // into the cache before the first is recorded, as the slots of a large
    // table are far apart.
    constexpr uint64_t kBatch = 16;
    struct Pending {
        const char* text;
        size_t length;
        uint32_t hash;
        uint32_t position;
    };
    const size_t mask = out->records.slots.size() - 1;
    for (uint64_t from = 0; from < out->entries; from += kBatch) {
        Pending batch[kBatch];
        size_t n = 0;
        const uint64_t to = from + kBatch < out->entries ? from + kBatch : out->entries;
        for (uint64_t i = from; i < to; ++i) {
            Pending& p = batch[n];
            if (!stringAt(s.data, s.size, t.entries[i].st_name, &p.text, &p.length)) continue;
            p.hash = nameHash(p.text, p.length);
            p.position = static_cast<uint32_t>(i);
            __builtin_prefetch(&out->records.slots[p.hash & mask]);
            ++n;
        }
        for (size_t k = 0; k < n; ++k) {
            recordName(&out->records, &out->next, batch[k].text, batch[k].length, batch[k].hash,
                       batch[k].position, chosen != nullptr);
        }
    }
    return true;
}

// For the rule that looks for a string start first: the smallest start of
// each indexed name, and the first entry pointing at it. Starts are looked
// for where the scan looks (the file's bytes and two more).
// With `only`, strings of other lengths are no chosen name and pass
// unhashed.
template <class T>
void indexStarts(const SymbolTable<T>& t, const StringTable& s, TableNames<T>* names,
                 const ChosenLengths* only = nullptr)
{
    if (s.data == nullptr || s.size < 2) return;
    const uint64_t limit = s.backed + 2 < s.size ? s.backed + 2 : s.size;
    // Batched as the entries are: hashes first, slots fetched, then looked up.
    constexpr size_t kBatch = 16;
    struct Start {
        const char* text;
        size_t length;
        uint32_t hash;
        uint32_t offset;
    };
    NameRecords& records = names->records;
    const size_t mask = records.slots.size() - 1;
    uint64_t k = 1;
    bool more = true;
    while (more) {
        Start batch[kBatch];
        size_t n = 0;
        while (n < kBatch && k < limit) {
            if (s.data[k - 1] != '\0') {
                const void* zero = memchr(s.data + k, '\0', static_cast<size_t>(limit - k));
                if (zero == nullptr) {
                    k = limit;
                    break;
                }
                k = static_cast<const unsigned char*>(zero) - s.data + 1;
                continue;
            }
            Start& st = batch[n];
            if (!stringAt(s.data, s.size, k, &st.text, &st.length)) {
                k = limit;
                break;
            }
            k += st.length + 1;
            if (only != nullptr && (!only->holds(st.length) || !only->mayBe(st.text, st.length)))
                continue;
            st.hash = nameHash(st.text, st.length);
            st.offset = static_cast<uint32_t>(k - st.length - 1);
            __builtin_prefetch(&records.slots[st.hash & mask]);
            ++n;
        }
        more = k < limit;
        for (size_t i = 0; i < n; ++i) {
            NameRecords::Slot* slot =
                records.slotFor(batch[i].text, batch[i].length, batch[i].hash);
            if (slot == nullptr || slot->record == 0) continue;
            NameRecord& r = records.records[slot->record - 1];
            if (r.firstStart == kNoPosition) r.firstStart = batch[i].offset;
        }
    }
    // Every entry pointing at a name's first start has that name, so its
    // chain holds the first of them.
    for (NameRecord& r : names->records.records) {
        if (r.firstStart == kNoPosition) continue;
        for (uint32_t i = r.firstNamed; i != kNoPosition; i = names->next[i]) {
            if (i < t.backedCount && t.entries[i].st_name == r.firstStart) {
                r.atFirstStart = i;
                break;
            }
        }
    }
}

template <class T>
struct NameIndex {
    SymbolTables<T> tables;
    TableNames<T> stat;
    TableNames<T> dyn;
    NameRecords sections;
    std::vector<uint32_t> sectionNext;
    bool sectionNamesMissing = false;  // no section-name table (error 22)
    // Set for an index of chosen symbol names only (sections are all
    // indexed): it answers a lookup of those names alone.
    const ChosenNames* chosen = nullptr;
    NameRecords chosenSet;

    bool answers(const char* name) const
    {
        return chosen == nullptr || chosenSet.known(name, strlen(name)) != nullptr;
    }
};

template <class T>
bool indexSections(typename T::Handle* h, NameIndex<T>* index)
{
    const uint32_t saved = errNum;
    const ElfsErrorPlace savedPlace = elfsErrorPlace;
    typename T::Section* names = nameTable<T>(h);
    errNum = saved;
    elfsErrorPlace = savedPlace;
    index->sectionNamesMissing = names == nullptr;
    const uint32_t count = h->ehdr.e_shnum;
    if (!index->sections.reserve(count)) return false;
    try {
        index->sectionNext.assign(count > 0 ? count : 1, kNoPosition);
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (names == nullptr) return true;
    for (uint32_t i = 1; i < count; ++i) {
        const char* text = nullptr;
        size_t length = 0;
        if (stringAt(names->data, names->size, h->sections[i].header.sh_name, &text, &length)) {
            recordName(&index->sections, &index->sectionNext, text, length, nameHash(text, length),
                       i);
        }
    }
    return true;
}

// Builds the index of a handle opened read-only, of every name or of the
// symbol names `chosen` (kept by the caller while the index lives); null
// (errNum 2 for a handle that may be edited, 3 without memory) when it
// cannot.
template <class T, bool kIs64>
NameIndex<T>* buildNameIndex(typename T::Handle* h, const ChosenNames* chosen = nullptr)
{
    if (h->mode != 0) return fail<NameIndex<T>>(ELFS_ERR_OPEN_MODE);
    auto* index = new (std::nothrow) NameIndex<T>;
    if (index == nullptr) return fail<NameIndex<T>>(ELFS_ERR_ALLOC_ELFS);
    const uint32_t saved = errNum;
    index->tables = symbolTables<T>(h);
    errNum = saved;
    const SymbolTables<T>& t = index->tables;
    index->chosen = chosen;
    bool ok = (chosen == nullptr || seedNames(&index->chosenSet, *chosen)) &&
              indexSections<T>(h, index) && indexEntries(t.stat, t.strings, &index->stat, chosen) &&
              indexEntries(t.dyn, t.dynStrings, &index->dyn, chosen);
    if (!ok) {
        delete index;
        return fail<NameIndex<T>>(ELFS_ERR_ALLOC_ELFS);
    }
    if (chosen != nullptr) {
        const ChosenLengths lengths(index->chosenSet);
        if (kIs64) indexStarts(t.stat, t.strings, &index->stat, &lengths);
        indexStarts(t.dyn, t.dynStrings, &index->dyn, &lengths);
        return index;
    }
    if (kIs64) indexStarts(t.stat, t.strings, &index->stat);
    indexStarts(t.dyn, t.dynStrings, &index->dyn);
    return index;
}

// The searches of findSymbolWith answered from the index.
template <class T, bool kIs64>
struct IndexedSearch {
    const NameIndex<T>& index;

    static SymbolHit<T> hitAt(const SymbolTable<T>& t, uint32_t position)
    {
        if (position == kNoPosition) return SymbolHit<T>{nullptr, nullptr, 0};
        return entryAt(t, position);
    }

    // The rule of string starts first, else the first entry of the name.
    static SymbolHit<T> byStringStart(const SymbolTable<T>& t, const NameRecord* r)
    {
        if (r == nullptr) return SymbolHit<T>{nullptr, nullptr, 0};
        return hitAt(t, r->atFirstStart != kNoPosition ? r->atFirstStart : r->firstNamed);
    }

    SymbolHit<T> staticHit(const char* name, size_t len) const
    {
        const NameRecord* r = index.stat.records.find(name, len);
        if (kIs64) return byStringStart(index.tables.stat, r);
        return hitAt(index.tables.stat, r != nullptr ? r->firstNamed : kNoPosition);
    }

    SymbolHit<T> dynamicHit(const char* name, size_t len, bool* hasStart) const
    {
        const NameRecord* r = index.dyn.records.find(name, len);
        *hasStart = r != nullptr && r->firstStart != kNoPosition;
        // Without entries no record exists, but a start may: ask the table.
        if (index.tables.dyn.entries == nullptr) {
            NameScan sc = startNameScan(index.tables.dynStrings, name, len);
            scanNames(&sc, true);
            *hasStart = sc.firstStart != 0;
            return SymbolHit<T>{nullptr, nullptr, 0};
        }
        return byStringStart(index.tables.dyn, r);
    }
};

template <class T, bool kIs64>
SymbolHit<T> indexedFindSymbol(const NameIndex<T>& index, const char* name)
{
    if (name == nullptr) {
        errNum = ELFS_ERR_NULL_CHAR;
        return SymbolHit<T>{nullptr, nullptr, 0};
    }
    return findSymbolWith<T, kIs64>(index.tables, IndexedSearch<T, kIs64>{index}, name);
}

// getScnIndex's answer from the index.
template <class T>
uint32_t indexedSectionIndex(const NameIndex<T>& index, const char* name)
{
    if (index.sectionNamesMissing) {
        setError(ELFS_ERR_NO_SHSTRTAB);
        return 0;
    }
    const NameRecord* r = index.sections.find(name, strlen(name));
    if (r == nullptr) {
        setError(ELFS_ERR_NO_SCN_NAME);
        return 0;
    }
    return r->firstNamed;
}

// The entries of `hit`'s table that share its own name, in table order.
template <class T>
std::vector<uint64_t> indexedSameNamed(const NameIndex<T>& index, const SymbolHit<T>& hit)
{
    std::vector<uint64_t> out;
    const bool isStatic = hit.table == index.tables.stat.section;
    const TableNames<T>& names = isStatic ? index.stat : index.dyn;
    const StringTable& s = isStatic ? index.tables.strings : index.tables.dynStrings;
    const char* text = nullptr;
    size_t length = 0;
    if (!stringAt(s.data, s.size, hit.entry->st_name, &text, &length)) return out;
    const NameRecord* r = names.records.find(text, length);
    if (r == nullptr) return out;
    for (uint32_t i = r->firstNamed; i != kNoPosition; i = names.next[i]) out.push_back(i);
    return out;
}

}  // namespace elfs_detail
