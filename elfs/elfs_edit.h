// elfs_edit: changing a loaded image in memory, written once for both
// classes: the room left in a section from an address, copying bytes into a
// section, and adding the writable ".tlbss" section right after ".bss".
//
// Edits work on the handle's own tables and buffers; a table read in place
// from the read-only mapping is copied before it is changed. Adding the
// section makes every check and allocation before its first change, so a
// refused call leaves the image exactly as it was.
#pragma once

#include "elfs_image.h"

namespace elfs_detail {

// The new section's sizes are whole multiples of this.
constexpr uint64_t kNewSectionGrain = 256;
constexpr char kNewSectionName[] = ".tlbss";
constexpr uint32_t kNewSectionNameBytes = sizeof kNewSectionName;  // with its zero
// The section header table moves by this when the name table grows.
constexpr uint64_t kNameTableGrowth = 8;

inline uint64_t roundDown(uint64_t v, uint64_t grain) { return v - v % grain; }

// Rounded up in the address width of the class; the caller keeps v far
// enough below the top.
template <class T>
typename T::Addr roundUp(uint64_t v, uint64_t grain)
{
    return static_cast<typename T::Addr>(roundDown(v + grain - 1, grain));
}

template <class T>
typename T::Addr getAvlblSpaceInScn(typename T::Handle* h, typename T::Addr addr)
{
    if (h == nullptr) {
        errNum = ELFS_ERR_NULL_ELFS;
        return 0;
    }
    auto* s = sectionByAddr<T>(h, addr);
    if (s == nullptr) return 0;
    return static_cast<typename T::Addr>(s->header.sh_size - (addr - s->header.sh_addr));
}

template <class T>
int insertData(typename T::Handle* h, const void* bytes, typename T::Addr count,
               typename T::Addr addr)
{
    if (h == nullptr) {
        errNum = ELFS_ERR_NULL_ELFS;
        return 0;
    }
    if (bytes == nullptr || count == 0) {
        errNum = ELFS_ERR_EMPTY_DATA;
        return 0;
    }
    auto* s = sectionByAddr<T>(h, addr);
    if (s == nullptr) return 0;
    unsigned char* data = writableData<T>(h, s);
    if (data == nullptr) return 0;
    // The room is measured on the buffer, which the header cannot outgrow.
    uint64_t at = addr - s->header.sh_addr;
    if (at >= s->size) {
        errNum = ELFS_ERR_ADDR_NOT_FOUND;
        return 0;
    }
    if (count > s->size - at) {
        errNum = ELFS_ERR_NO_ROOM;
        return 0;
    }
    memcpy(data + at, bytes, static_cast<size_t>(count));
    return 1;
}

// Everything the new section needs, gathered and allocated before the image
// is touched.
template <class T>
struct NewSectionPlan {
    uint32_t bss;
    uint32_t data;
    uint32_t symtab;
    uint32_t names;
    uint64_t rounded;            // the caller's size rounded up to the grain
    typename T::Section* table;  // e_shnum + 1 records
    unsigned char* contents;     // the new section's buffer
    uint32_t symbolTables[2];    // ".symtab", ".dynsym" as own copies; 0: none
};

template <class T>
void dropPlan(NewSectionPlan<T>* p)
{
    free(p->table);
    free(p->contents);
}

// The sections ".tlbss" is placed between and relies on; 0 when one is
// missing or the name tables come before ".bss" (their indices must move).
template <class T>
bool findPlanSections(typename T::Handle* h, NewSectionPlan<T>* p)
{
    p->bss = findSection<T>(h, ".bss");
    p->data = findSection<T>(h, ".data");
    p->symtab = findSection<T>(h, ".symtab");
    p->names = h->ehdr.e_shstrndx;
    uint32_t strtab = findSection<T>(h, ".strtab");
    if (p->bss == 0 || p->data == 0 || p->symtab == 0 || strtab == 0 || p->names <= p->bss ||
        strtab <= p->bss) {
        errNum = ELFS_ERR_NO_SCN_NAME;
        return false;
    }
    return true;
}

// A symbol table whose entries name sections by index, as a buffer of the
// handle's own; an absent or empty table needs none.
template <class T>
bool ownSymbolTable(typename T::Handle* h, uint32_t index, uint32_t* table)
{
    *table = 0;
    if (index == 0) return true;
    auto* s = &h->sections[index];
    if (s->header.sh_size == 0 || s->header.sh_entsize != sizeof(typename T::Sym)) return true;
    if (writableData<T>(h, s) == nullptr) return false;
    *table = index;
    return true;
}

template <class T>
bool allocatePlan(typename T::Handle* h, const void* bytes, uint64_t count, NewSectionPlan<T>* p)
{
    const uint32_t n = h->ehdr.e_shnum;
    p->table = static_cast<typename T::Section*>(calloc(n + 1u, sizeof(typename T::Section)));
    if (p->table == nullptr) {
        errNum = ELFS_ERR_ALLOC_SCN;
        return false;
    }
    // Record sizes are 32-bit.
    const auto& names = h->sections[p->names];
    if (count > UINT32_MAX - kNewSectionGrain || names.size > UINT32_MAX - 2 * kNameTableGrowth) {
        errNum = ELFS_ERR_ALLOC_SCN_DATA;
        return false;
    }
    p->rounded = roundDown(count + kNewSectionGrain - 1, kNewSectionGrain);
    p->contents = static_cast<unsigned char*>(calloc(static_cast<size_t>(p->rounded) + 1, 1));
    if (p->contents == nullptr) {
        errNum = ELFS_ERR_ALLOC_SCN_DATA;
        return false;
    }
    memcpy(p->contents, bytes, static_cast<size_t>(count));
    // Last, as nothing may fail after it: the name table (which findSection
    // has loaded) gets room for the new name; its contents stay as they are.
    return ownSymbolTable<T>(h, p->symtab, &p->symbolTables[0]) &&
           ownSymbolTable<T>(h, findSection<T>(h, ".dynsym"), &p->symbolTables[1]) &&
           growBuffer<T>(&h->sections[p->names], kNewSectionNameBytes);
}

// The section table with room for the new record at b + 1.
template <class T>
void insertRecord(typename T::Handle* h, NewSectionPlan<T>* p)
{
    const uint32_t n = h->ehdr.e_shnum;
    const uint32_t b = p->bss;
    memcpy(p->table, h->sections, (b + 1u) * sizeof(typename T::Section));
    memcpy(p->table + b + 2, h->sections + b + 1, (n - b - 1u) * sizeof(typename T::Section));
    free(h->sections);
    h->sections = p->table;
    p->table = nullptr;
    h->ehdr.e_shnum = static_cast<decltype(h->ehdr.e_shnum)>(n + 1);
    h->ehdr.e_shstrndx = static_cast<decltype(h->ehdr.e_shstrndx)>(h->ehdr.e_shstrndx + 1);
}

template <class T>
void fillNewRecord(typename T::Section* s, uint32_t index, NewSectionPlan<T>* p, uint32_t nameOff,
                   typename T::Addr addr, typename T::Addr offset)
{
    memset(s, 0, sizeof *s);
    s->index = index;
    s->data = p->contents;
    p->contents = nullptr;
    s->size = static_cast<uint32_t>(p->rounded);
    s->kind = ELFS_SCN_OTHER;
    s->type = SHT_PROGBITS;
    s->bufKind = ELFS_BUF_HEAP;
    s->source = offset;
    s->header.sh_name = nameOff;
    s->header.sh_type = SHT_PROGBITS;
    s->header.sh_flags = SHF_WRITE | SHF_ALLOC;
    s->header.sh_addr = addr;
    s->header.sh_offset = offset;
    s->header.sh_size = p->rounded;
    s->header.sh_addralign = 4;
}

// Grows the section-name table by ".tlbss" and returns the new name's offset.
template <class T>
uint32_t appendSectionName(typename T::Section* names)
{
    uint32_t nameOff = names->size;
    memcpy(names->data + nameOff, kNewSectionName, kNewSectionNameBytes);
    names->size += kNewSectionNameBytes;
    names->header.sh_size += kNewSectionNameBytes;
    return nameOff;
}

// The first writable PT_LOAD segment, else the first segment; null without
// program headers.
template <class T>
typename T::Phdr* writableSegment(typename T::Handle* h)
{
    for (uint32_t i = 0; i < h->ehdr.e_phnum; ++i) {
        if (h->phdr[i].p_type == PT_LOAD && (h->phdr[i].p_flags & PF_W) != 0) return &h->phdr[i];
    }
    return h->ehdr.e_phnum > 0 ? &h->phdr[0] : nullptr;
}

// The first section whose flags include SHF_WRITE, else section 0.
template <class T>
const typename T::Section* firstWritableSection(const typename T::Handle* h)
{
    for (uint32_t i = 0; i < h->ehdr.e_shnum; ++i) {
        if ((h->sections[i].header.sh_flags & SHF_WRITE) != 0) return &h->sections[i];
    }
    return &h->sections[0];
}

// A section index that named old section `index` > b now names index + 1.
inline bool movedIndex(uint64_t index, uint32_t b, uint32_t oldCount)
{
    return index > b && index < oldCount;
}

// Section links, relocation targets and symbols' sections keep naming the
// same sections after the insertion at b + 1.
template <class T>
void renumberSectionReferences(typename T::Handle* h, const NewSectionPlan<T>& p, uint32_t oldCount)
{
    const uint32_t b = p.bss;
    for (uint32_t i = 0; i < h->ehdr.e_shnum; ++i) {
        if (i == b + 1) continue;
        auto& sh = h->sections[i].header;
        if (movedIndex(sh.sh_link, b, oldCount)) sh.sh_link += 1;
        bool infoIsIndex =
            sh.sh_type == SHT_REL || sh.sh_type == SHT_RELA || (sh.sh_flags & SHF_INFO_LINK) != 0;
        if (infoIsIndex && movedIndex(sh.sh_info, b, oldCount)) sh.sh_info += 1;
    }
    for (uint32_t old : p.symbolTables) {
        if (old == 0) continue;
        const auto* table = &h->sections[old > b ? old + 1 : old];
        auto* entries = reinterpret_cast<typename T::Sym*>(table->data);
        for (uint64_t k = 0; k < table->size / sizeof(typename T::Sym); ++k) {
            auto& shndx = entries[k].st_shndx;
            if (shndx < SHN_LORESERVE && movedIndex(shndx, b, oldCount)) shndx += 1;
        }
    }
}

// The lowest file offset of a section that follows ".bss" by index and has
// bytes in the file; UINT64_MAX when none.
template <class T>
uint64_t lowestMovedOffset(const typename T::Handle* h, uint32_t b)
{
    uint64_t lowest = UINT64_MAX;
    for (uint32_t i = b + 1; i < h->ehdr.e_shnum; ++i) {
        const auto& sh = h->sections[i].header;
        if (sh.sh_type != SHT_NOBITS && sh.sh_size > 0 && sh.sh_offset < lowest) {
            lowest = sh.sh_offset;
        }
    }
    return lowest;
}

// The segment's new file and memory size: the rounded size less ".bss"'s,
// plus the new address less the first writable section's, plus the old
// zero-filled part. That measures from the first writable section; where
// the segment starts lower and the size would not reach the new section's
// end (or the segment's old end), it is taken from the segment's start.
template <class T>
typename T::Addr grownSegmentSize(const typename T::Handle* h, const typename T::Phdr& seg,
                                  const NewSectionPlan<T>& p, const typename T::Shdr& bss,
                                  typename T::Addr addr)
{
    using Addr = typename T::Addr;
    const Addr writableStart = static_cast<Addr>(firstWritableSection<T>(h)->header.sh_addr);
    const Addr size = static_cast<Addr>(p.rounded - bss.sh_size + addr - writableStart +
                                        seg.p_memsz - seg.p_filesz);
    const uint64_t newEnd = static_cast<uint64_t>(addr) + p.rounded;
    uint64_t needEnd = static_cast<uint64_t>(seg.p_vaddr) + seg.p_memsz;
    if (newEnd > needEnd) needEnd = newEnd;
    const uint64_t reach = static_cast<uint64_t>(seg.p_vaddr) + size;
    if (seg.p_vaddr < needEnd && reach < needEnd &&
        needEnd - seg.p_vaddr <= static_cast<Addr>(-1)) {
        return static_cast<Addr>(needEnd - seg.p_vaddr);
    }
    return size;
}

// ".bss" becomes zero-filled contents of the file. A buffer of its own
// that a caller may hold stays where it is and reads zeros; one in place
// belongs to the mapping, which stays valid.
template <class T>
void zeroBss(typename T::Section* s)
{
    if (s->bufKind == ELFS_BUF_HEAP) {
        memset(s->data, 0, s->size);
    } else if (s->bufKind == ELFS_BUF_MAPPED) {
        // Zero pages again, without touching them.
        if (madvise(s->data, static_cast<size_t>(s->size) + 1, MADV_DONTNEED) != 0) {
            memset(s->data, 0, s->size);
        }
    } else {
        releaseSectionData<T>(s);
    }
    s->zeroFilled = 1;
}

template <class T>
typename T::NewSection newScnUndrBss(typename T::Handle* h, const void* bytes,
                                     typename T::Addr count)
{
    using Addr = typename T::Addr;
    typename T::NewSection none = {0, 0};
    if (h == nullptr) {
        errNum = ELFS_ERR_NULL_ELFS;
        return none;
    }
    if (findSection<T>(h, kNewSectionName) != 0) {
        errNum = ELFS_ERR_NEW_SCN_EXISTS;
        return none;
    }
    if (bytes == nullptr || count == 0) {
        errNum = ELFS_ERR_EMPTY_DATA;
        return none;
    }
    NewSectionPlan<T> plan = {};
    if (!findPlanSections<T>(h, &plan) || !allocatePlan<T>(h, bytes, count, &plan)) {
        dropPlan(&plan);
        return none;
    }
    const uint32_t b = plan.bss;
    const auto bss = h->sections[b].header;
    const auto data = h->sections[plan.data].header;

    zeroBss<T>(&h->sections[b]);

    const uint32_t oldCount = h->ehdr.e_shnum;
    insertRecord<T>(h, &plan);
    const uint32_t names = h->ehdr.e_shstrndx;
    const Addr addr =
        static_cast<Addr>(roundDown(static_cast<Addr>(bss.sh_addr + bss.sh_size + 4), 4));
    const Addr offset = static_cast<Addr>(addr - data.sh_addr + data.sh_offset);
    const uint32_t nameOff = appendSectionName<T>(&h->sections[names]);

    // The header table follows the grown name table; sections after it move
    // by one header more.
    h->ehdr.e_shoff += kNameTableGrowth;
    for (uint32_t i = names + 1; i < h->ehdr.e_shnum; ++i) {
        h->sections[i].header.sh_offset += sizeof(typename T::Shdr) + kNameTableGrowth;
    }
    fillNewRecord<T>(&h->sections[b + 1], b + 1, &plan, nameOff, addr, offset);

    // Room in the file for ".bss" and the new section. The sections after
    // them must also start past the new section's bytes and the grown
    // segment's, which an alignment gap before ".bss" can push further.
    auto* seg = writableSegment<T>(h);
    const Addr segSize = seg != nullptr ? grownSegmentSize<T>(h, *seg, plan, bss, addr) : 0;
    Addr grow = roundUp<T>(plan.rounded + bss.sh_size, kNewSectionGrain);
    const uint64_t lowest = lowestMovedOffset<T>(h, b + 1);
    uint64_t needEnd = static_cast<uint64_t>(offset) + plan.rounded;
    const uint64_t segEnd = static_cast<uint64_t>(seg != nullptr ? seg->p_offset : 0) + segSize;
    if (segEnd > needEnd) needEnd = segEnd;
    if (lowest < needEnd && needEnd - lowest > grow && needEnd - lowest < UINT32_MAX) {
        grow = roundUp<T>(needEnd - lowest, kNewSectionGrain);
    }
    for (uint32_t i = b + 2; i < h->ehdr.e_shnum; ++i) {
        h->sections[i].header.sh_offset += grow;
        h->sections[i].index += 1;
    }
    h->ehdr.e_shoff += grow;

    // The writable segment loads both from the file.
    if (seg != nullptr) {
        seg->p_filesz = segSize;
        seg->p_memsz = segSize;
    }
    // This also moves the ".symtab" link to ".strtab" on by one.
    renumberSectionReferences<T>(h, plan, oldCount);
    dropPlan(&plan);
    return typename T::NewSection{addr, offset};
}

}  // namespace elfs_detail
