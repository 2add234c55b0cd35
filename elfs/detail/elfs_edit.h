// elfs_edit: changing a loaded image in memory, written once for both
// classes: the room left in a section from an address, copying bytes into a
// section, and adding the writable ".tlbss" section after ".bss" (and
// after whatever the segment or the image's symbols place after it).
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

inline uint64_t roundDown(uint64_t v, uint64_t grain) { return v - v % grain; }

// The section an edit may write to at `addr`: the first, from index 1, that
// is allocated, has bytes in the file and holds the address. A NOBITS
// section (".bss", a ".tbss" sharing its addresses with ".init_array") and
// a section that is not loaded (".comment" at address 0) have no bytes an
// edit could change; errNum 31 when no section qualifies.
template <class T>
typename T::Section* editableSectionByAddr(typename T::Handle* h, typename T::Addr addr)
{
    for (uint32_t i = 1; i < h->ehdr.e_shnum; ++i) {
        const auto& sh = h->sections[i].header;
        if ((sh.sh_flags & SHF_ALLOC) == 0 || sh.sh_type == SHT_NOBITS) continue;
        if (sh.sh_addr <= addr && addr - sh.sh_addr < sh.sh_size) return &h->sections[i];
    }
    placeValue(refuseWith(ELFS_ERR_ADDR_NOT_FOUND, "address"), addr);
    return nullptr;
}

template <class T>
typename T::Addr getAvlblSpaceInScn(typename T::Handle* h, typename T::Addr addr)
{
    clearPlace();
    if (h == nullptr) {
        errNum = ELFS_ERR_NULL_ELFS;
        return 0;
    }
    auto* s = editableSectionByAddr<T>(h, addr);
    if (s == nullptr) return 0;
    return static_cast<typename T::Addr>(s->header.sh_size - (addr - s->header.sh_addr));
}

// Copies into section `s`, which an edit may write to and which holds `addr`.
template <class T>
int copyIntoSection(typename T::Handle* h, typename T::Section* s, const void* bytes,
                    typename T::Addr count, typename T::Addr addr)
{
    unsigned char* data = writableData<T>(h, s);
    if (data == nullptr) return 0;
    // The room is measured on the buffer, which the header cannot outgrow.
    uint64_t at = addr - s->header.sh_addr;
    if (at >= s->size) {
        placeValue(refuseWith(ELFS_ERR_ADDR_NOT_FOUND, "address"), addr);
        placeSection<T>(h, s);
        return 0;
    }
    if (count > s->size - at) {
        // The bytes asked for, in the section, at the file offset they
        // would have started at.
        refuseSectionField<T>(h, s, ELFS_ERR_NO_ROOM, "bytes", count);
        placeOffset(&elfsErrorPlace, s->header.sh_offset + at);
        return 0;
    }
    memcpy(data + at, bytes, static_cast<size_t>(count));
    return 1;
}

// The checks every insertion starts with: a handle, and bytes to copy.
template <class T>
bool insertionArgumentsOk(const typename T::Handle* h, const void* bytes, typename T::Addr count)
{
    clearPlace();
    if (h == nullptr) {
        errNum = ELFS_ERR_NULL_ELFS;
        return false;
    }
    if (bytes == nullptr || count == 0) {
        errNum = ELFS_ERR_EMPTY_DATA;
        return false;
    }
    return true;
}

template <class T>
int insertData(typename T::Handle* h, const void* bytes, typename T::Addr count,
               typename T::Addr addr)
{
    if (!insertionArgumentsOk<T>(h, bytes, count)) return 0;
    auto* s = editableSectionByAddr<T>(h, addr);
    if (s == nullptr) return 0;
    return copyIntoSection<T>(h, s, bytes, count, addr);
}

// The same into section `index`, chosen by the caller where several
// sections hold the address; errNum 21 when there is no such section, 31
// when it is none an edit may write to or does not hold the address.
template <class T>
int insertDataInScn(typename T::Handle* h, uint32_t index, const void* bytes,
                    typename T::Addr count, typename T::Addr addr)
{
    if (!insertionArgumentsOk<T>(h, bytes, count)) return 0;
    if (index == 0 || index >= h->ehdr.e_shnum) {
        placeValue(refuseWith(ELFS_ERR_SCN_INDEX, "section"), index);
        return 0;
    }
    auto* s = &h->sections[index];
    const auto& sh = s->header;
    const bool editable = (sh.sh_flags & SHF_ALLOC) != 0 && sh.sh_type != SHT_NOBITS;
    if (!editable || addr < sh.sh_addr || addr - sh.sh_addr >= sh.sh_size) {
        placeValue(refuseWith(ELFS_ERR_ADDR_NOT_FOUND, "address"), addr);
        placeSection<T>(h, s);
        return 0;
    }
    return copyIntoSection<T>(h, s, bytes, count, addr);
}

// Everything the new section needs, gathered, placed and allocated before
// the image is touched.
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
    // Where it goes (placeNewSection).
    uint32_t segment;        // the PT_LOAD that holds ".bss" by address
    uint64_t addr;           // the new section's address
    uint64_t offset;         // and its file offset, congruent within the segment
    uint64_t segmentSize;    // the segment's new p_filesz and p_memsz
    uint64_t growFrom;       // old end of the segment's bytes in the file
    uint64_t shift;          // how far what lies at or after growFrom moves
    uint64_t namesOffset;    // the grown section-name table's sh_offset
    uint64_t headersOffset;  // the grown section header table's e_shoff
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
    const struct {
        uint32_t index;
        const char* absent;
    } required[] = {{p->bss, "no \".bss\""},
                    {p->data, "no \".data\""},
                    {p->symtab, "no \".symtab\""},
                    {strtab, "no \".strtab\""}};
    for (const auto& r : required) {
        if (r.index != 0) continue;
        refuseWith(ELFS_ERR_NO_SCN_NAME, r.absent);
        return false;
    }
    // Their indices move with the insertion after ".bss".
    if (p->names <= p->bss || strtab <= p->bss) {
        const uint32_t early = p->names <= p->bss ? p->names : strtab;
        refuseSectionField<T>(h, &h->sections[early], ELFS_ERR_NO_SCN_NAME,
                              "index not after \".bss\"", early);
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
        placeValue(refuseWith(ELFS_ERR_ALLOC_SCN, "sections"), n + 1u);
        return false;
    }
    // Record sizes are 32-bit.
    const auto& names = h->sections[p->names];
    if (count > UINT32_MAX - kNewSectionGrain || names.size > UINT32_MAX - kNewSectionNameBytes) {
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

// ---- placing the new section ------------------------------------------

inline bool refuse(uint32_t number, const char* why)
{
    refuseWith(number, "");
    elfsEditRefusal = why;
    return false;
}

// The same, naming the section that stands in the way and the file offset
// of its bytes.
template <class T>
bool refuseOver(const typename T::Handle* h, uint32_t index, uint32_t number, const char* why)
{
    refuse(number, why);
    const auto* s = &h->sections[index];
    placeSection<T>(h, s);
    placeOffset(&elfsErrorPlace, s->header.sh_offset);
    return false;
}

// The same, naming the program header that stands in the way.
template <class T>
bool refuseOverSegment(const typename T::Handle* h, uint32_t index, uint32_t number,
                       const char* why)
{
    refuse(number, why);
    elfsErrorPlace.what = "program header";
    placeValue(&elfsErrorPlace, index);
    placeOffset(&elfsErrorPlace,
                h->ehdr.e_phoff + static_cast<uint64_t>(index) * h->ehdr.e_phentsize);
    return false;
}

// The highest address and file offset of the class (file offsets of the
// 64-bit class stop where file positions do).
template <class T>
constexpr uint64_t addrTop()
{
    return static_cast<typename T::Addr>(-1);
}

template <class T>
constexpr uint64_t offsetTop()
{
    return sizeof(typename T::Addr) == 4 ? UINT32_MAX : static_cast<uint64_t>(INT64_MAX);
}

// True when [a, a + alen) and [b, b + blen) share a byte; written so that
// neither end is ever formed, as a hostile one may wrap.
inline bool rangesOverlap(uint64_t a, uint64_t alen, uint64_t b, uint64_t blen)
{
    if (alen == 0 || blen == 0) return false;
    return a >= b ? a - b < blen : b - a < alen;
}

// off + len, or UINT64_MAX when that does not fit.
inline uint64_t endOf(uint64_t off, uint64_t len)
{
    return len > UINT64_MAX - off ? UINT64_MAX : off + len;
}

// Alignment a shift must keep: a power of two, else none (1).
inline uint64_t keptAlignment(uint64_t align)
{
    return align != 0 && (align & (align - 1)) == 0 ? align : 1;
}

// Moved sections keep their alignment; beyond this the move is refused
// rather than pad the file by gigabytes (segments align to 2 MiB at most
// in practice, sections to a page).
constexpr uint64_t kMaxShiftAlignment = uint64_t{1} << 24;

// True when the PT_LOAD segment `ph` holds [addr, addr + size) in memory
// and does not wrap past the top of the address space.
template <class T>
bool segmentHolds(const typename T::Phdr& ph, uint64_t addr, uint64_t size)
{
    if (ph.p_type != PT_LOAD || ph.p_memsz > addrTop<T>() - ph.p_vaddr || addr < ph.p_vaddr) {
        return false;
    }
    const uint64_t at = addr - ph.p_vaddr;
    return size > 0 ? at < ph.p_memsz && size <= ph.p_memsz - at : at <= ph.p_memsz;
}

// True when the section is allocated and starts inside the segment's memory.
template <class T>
bool inSegment(const typename T::Shdr& sh, const typename T::Phdr& ph)
{
    return (sh.sh_flags & SHF_ALLOC) != 0 && sh.sh_addr >= ph.p_vaddr &&
           sh.sh_addr - ph.p_vaddr < ph.p_memsz;
}

inline bool hasFileBytes(uint32_t type, uint64_t size) { return type != SHT_NOBITS && size > 0; }

// The file layout starts at header entry 0: it names no section by
// address, but the writer lays out whatever bytes it claims like any
// other section's (none, in a well-formed file), so they move or stay with
// the rest.
constexpr uint32_t kFirstLaidOut = 0;

// What the growth of the segment's file bytes from `growFrom` does to a
// stretch of the file.
enum FileRole { kStays, kMoves, kStraddles };

inline FileRole roleOf(uint64_t off, uint64_t len, uint64_t growFrom)
{
    if (len == 0) return off >= growFrom ? kMoves : kStays;
    if (endOf(off, len) <= growFrom) return kStays;
    return off >= growFrom ? kMoves : kStraddles;
}

// A section's role. The segment's own sections stay where they are (their
// bytes must end where its file bytes did); every other one whose bytes
// lie at or after the growth moves, whatever its index.
template <class T>
FileRole sectionRole(const typename T::Shdr& sh, const typename T::Phdr& seg, uint64_t growFrom)
{
    const bool bytes = hasFileBytes(sh.sh_type, sh.sh_size);
    if (inSegment<T>(sh, seg)) {
        return bytes && endOf(sh.sh_offset, sh.sh_size) > growFrom ? kStraddles : kStays;
    }
    return roleOf(sh.sh_offset, bytes ? sh.sh_size : 0, growFrom);
}

template <class T>
FileRole segmentRole(const typename T::Phdr& ph, uint64_t growFrom)
{
    return roleOf(ph.p_offset, ph.p_filesz, growFrom);
}

template <class T>
uint64_t phdrTableBytes(const typename T::Handle* h)
{
    return static_cast<uint64_t>(h->ehdr.e_phnum) * h->ehdr.e_phentsize;
}

// The end of the last allocated section that starts in the segment at or
// after ".bss" (NOBITS ones included), and of the segment itself.
template <class T>
uint64_t occupiedEnd(const typename T::Handle* h, const typename T::Shdr& bss,
                     const typename T::Phdr& seg)
{
    uint64_t end = seg.p_vaddr + seg.p_memsz;
    for (uint32_t i = 1; i < h->ehdr.e_shnum; ++i) {
        const auto& sh = h->sections[i].header;
        if (sh.sh_addr < bss.sh_addr || !inSegment<T>(sh, seg)) continue;
        const uint64_t top =
            sh.sh_size > addrTop<T>() - sh.sh_addr ? addrTop<T>() : sh.sh_addr + sh.sh_size;
        if (top > end) end = top;
    }
    const uint64_t bssEnd = endOf(bss.sh_addr, bss.sh_size);
    return bssEnd > end ? bssEnd : end;
}

// ---- addresses the image's own symbols claim ------------------------------

// The lowest start of another loadable segment above `from`, or the top of
// memory: what the symbols after ".bss" may claim ends there.
template <class T>
uint64_t nextSegmentStart(const typename T::Handle* h, uint32_t segment, uint64_t from)
{
    uint64_t next = addrTop<T>();
    for (uint32_t j = 0; j < h->ehdr.e_phnum; ++j) {
        const auto& ph = h->phdr[j];
        if (j == segment || ph.p_type != PT_LOAD) continue;
        if (ph.p_vaddr > from && ph.p_vaddr < next) next = ph.p_vaddr;
    }
    return next;
}

// True when the entry names an address of the image's memory: defined in
// an allocated section, and no thread-local offset, file or section entry.
// Absolute entries are left out: on a kernel they are sizes and counts
// (or checksums), whose values may fall anywhere.
template <class T>
bool namesImageMemory(const typename T::Handle* h, const typename T::Sym& sym)
{
    const unsigned type = sym.st_info & 0xf;
    if (type == STT_TLS || type == STT_FILE || type == STT_SECTION) return false;
    if (sym.st_shndx == SHN_UNDEF || sym.st_shndx >= SHN_LORESERVE ||
        sym.st_shndx >= h->ehdr.e_shnum) {
        return false;
    }
    return (h->sections[sym.st_shndx].header.sh_flags & SHF_ALLOC) != 0;
}

// Raises *end over the addresses the entries of symbol table `index` claim
// in [from, limit): an entry claims its bytes, or its address alone when it
// has no size (an end marker, as a kernel's "init_pg_end" or "_end"). A
// kernel keeps memory after ".bss" that no section covers (its early page
// tables among it) and names it only by such symbols.
template <class T>
bool raiseOverSymbols(typename T::Handle* h, uint32_t index, uint64_t from, uint64_t limit,
                      uint64_t* end)
{
    if (index == 0) return true;
    auto* s = &h->sections[index];
    if (s->header.sh_size == 0 || s->header.sh_entsize != sizeof(typename T::Sym)) return true;
    const unsigned char* data = sectionData<T>(h, s);
    if (data == nullptr) return false;
    const uint64_t count = s->size / sizeof(typename T::Sym);
    for (uint64_t k = 0; k < count; ++k) {
        typename T::Sym sym;
        memcpy(&sym, data + k * sizeof sym, sizeof sym);
        if (sym.st_value < from || sym.st_value >= limit || !namesImageMemory<T>(h, sym)) continue;
        const uint64_t claimed = endOf(sym.st_value, sym.st_size);
        const uint64_t top = claimed > addrTop<T>() ? addrTop<T>() : claimed;
        if (top > *end) *end = top;
    }
    return true;
}

// The address range the segment gains, [from, to), checked against every
// other loadable segment (virtual and physical addresses) and every
// allocated section outside the segment. A TLS NOBITS section only names
// offsets in the thread's block, so its addresses are nobody's.
template <class T>
bool growthIsFree(const typename T::Handle* h, const NewSectionPlan<T>& p,
                  const typename T::Shdr& bss, uint64_t from, uint64_t to)
{
    const auto& seg = h->phdr[p.segment];
    const uint64_t physFrom = seg.p_paddr + seg.p_memsz;
    for (uint32_t j = 0; j < h->ehdr.e_phnum; ++j) {
        const auto& ph = h->phdr[j];
        if (j == p.segment || ph.p_type != PT_LOAD) continue;
        if (rangesOverlap(from, to - from, ph.p_vaddr, ph.p_memsz)) {
            return refuseOverSegment<T>(
                h, j, ELFS_ERR_SEG_INDEX,
                "the grown segment would overlap another segment's addresses");
        }
        if (rangesOverlap(physFrom, to - from, ph.p_paddr, ph.p_memsz)) {
            return refuseOverSegment<T>(
                h, j, ELFS_ERR_SEG_INDEX,
                "the grown segment would overlap another segment's physical addresses");
        }
    }
    for (uint32_t i = 1; i < h->ehdr.e_shnum; ++i) {
        const auto& sh = h->sections[i].header;
        if ((sh.sh_flags & SHF_ALLOC) == 0 ||
            (sh.sh_addr >= bss.sh_addr && inSegment<T>(sh, seg))) {
            continue;
        }
        if ((sh.sh_flags & SHF_TLS) != 0 && sh.sh_type == SHT_NOBITS) continue;
        if (rangesOverlap(from, to - from, sh.sh_addr, sh.sh_size)) {
            return refuseOver<T>(h, i, ELFS_ERR_SEG_INDEX,
                                 "the new section would overlap the addresses of another section");
        }
    }
    return true;
}

// Picks the segment and the new section's address: after everything that
// lives in the segment from ".bss" on and every address the image's symbols
// claim from ".bss" up to the next loadable segment, by the end + 4 rounded
// down to 4 rule, so it is the end of ".bss" + 4 where ".bss" ends the
// segment and nothing is named after it. Loads the symbol tables' contents
// (no change to the image).
template <class T>
bool placeInMemory(typename T::Handle* h, NewSectionPlan<T>* p)
{
    const auto& e = h->ehdr;
    const auto& bss = h->sections[p->bss].header;
    p->segment = 0;
    while (p->segment < e.e_phnum &&
           !segmentHolds<T>(h->phdr[p->segment], bss.sh_addr, bss.sh_size)) {
        ++p->segment;
    }
    if (p->segment == e.e_phnum) {
        return refuseOver<T>(h, p->bss, ELFS_ERR_SEG_INDEX, "\".bss\" lies in no loadable segment");
    }
    const auto& seg = h->phdr[p->segment];
    if (seg.p_filesz > seg.p_memsz) {
        return refuseOverSegment<T>(h, p->segment, ELFS_ERR_SEG_INDEX,
                                    "the segment holding \".bss\" has more file bytes than memory");
    }
    const uint64_t top = addrTop<T>();
    uint64_t end = occupiedEnd<T>(h, bss, seg);
    const uint64_t limit = nextSegmentStart<T>(h, p->segment, bss.sh_addr);
    if (!raiseOverSymbols<T>(h, p->symtab, bss.sh_addr, limit, &end) ||
        !raiseOverSymbols<T>(h, findSection<T>(h, ".dynsym"), bss.sh_addr, limit, &end)) {
        return false;
    }
    if (end > top - 4 || p->rounded > top - roundDown(end + 4, 4)) {
        return refuseOverSegment<T>(h, p->segment, ELFS_ERR_SEG_INDEX,
                                    "the new section would not fit below the top of memory");
    }
    p->addr = roundDown(end + 4, 4);
    p->segmentSize = p->addr + p->rounded - seg.p_vaddr;
    if (seg.p_paddr > top - p->segmentSize) {
        return refuseOverSegment<T>(
            h, p->segment, ELFS_ERR_SEG_INDEX,
            "the grown segment would not fit below the top of physical memory");
    }
    return growthIsFree<T>(h, *p, bss, seg.p_vaddr + seg.p_memsz, p->addr + p->rounded);
}

// The alignment the shift of everything at or after the growth must keep:
// that of each moving section, the program and section header tables and
// each moving segment. Refuses what straddles the growth.
template <class T>
bool shiftAlignment(const typename T::Handle* h, const NewSectionPlan<T>& p, uint64_t* align)
{
    const auto& e = h->ehdr;
    const auto& seg = h->phdr[p.segment];
    const uint64_t tableAlign = sizeof(typename T::Addr);
    *align = 1;
    auto keep = [&](uint64_t a) {
        if (a > *align) *align = a;
    };
    for (uint32_t i = kFirstLaidOut; i < e.e_shnum; ++i) {
        const auto& sh = h->sections[i].header;
        FileRole role = sectionRole<T>(sh, seg, p.growFrom);
        if (role == kStraddles) {
            return refuseOver<T>(h, i, ELFS_ERR_SEG_INDEX,
                                 "a section's file bytes straddle the end of the growing segment");
        }
        if (role == kMoves) keep(keptAlignment(sh.sh_addralign));
    }
    for (uint32_t j = 0; j < e.e_phnum; ++j) {
        if (j == p.segment) continue;
        FileRole role = segmentRole<T>(h->phdr[j], p.growFrom);
        if (role == kStraddles) {
            return refuseOverSegment<T>(
                h, j, ELFS_ERR_SEG_INDEX,
                "another segment's file bytes straddle the end of the growing segment");
        }
        if (role == kMoves && h->phdr[j].p_type == PT_LOAD) {
            keep(keptAlignment(h->phdr[j].p_align));
        }
    }
    const FileRole tables[] = {
        roleOf(e.e_phoff, phdrTableBytes<T>(h), p.growFrom),
        roleOf(e.e_shoff, static_cast<uint64_t>(e.e_shnum) * e.e_shentsize, p.growFrom)};
    for (FileRole role : tables) {
        if (role == kStraddles) {
            return refuse(ELFS_ERR_SEG_INDEX,
                          "a header table straddles the end of the growing segment");
        }
        if (role == kMoves) keep(tableAlign);
    }
    if (*align > kMaxShiftAlignment) {
        return refuse(ELFS_ERR_SEG_INDEX, "a section that must move is aligned too coarsely");
    }
    return true;
}

// `off` moved on by the shift. Only an empty stretch can lie so far out
// that the shift would take it past the largest offset (placeInFile checks
// every stretch with bytes); that one keeps its offset, which names nothing.
template <class T>
uint64_t shiftBy(uint64_t off, const NewSectionPlan<T>& p)
{
    return off <= offsetTop<T>() && p.shift <= offsetTop<T>() - off ? off + p.shift : off;
}

template <class T>
uint64_t shiftedOffset(const typename T::Shdr& sh, const typename T::Phdr& seg,
                       const NewSectionPlan<T>& p)
{
    return sectionRole<T>(sh, seg, p.growFrom) == kMoves ? shiftBy<T>(sh.sh_offset, p)
                                                         : sh.sh_offset;
}

template <class T>
uint64_t shiftedTable(uint64_t off, uint64_t len, const NewSectionPlan<T>& p)
{
    return roleOf(off, len, p.growFrom) == kMoves ? shiftBy<T>(off, p) : off;
}

// One stretch of the new file, for the overlap tests of the grown tables.
struct Stretch {
    uint64_t off;
    uint64_t len;
};

// Calls `visit` with every stretch of the new file but the section-name
// table and the section header table: the ELF header, the program
// headers, the new section and every section with file bytes.
template <class T, class Visit>
void forEachStretch(const typename T::Handle* h, const NewSectionPlan<T>& p, Visit visit)
{
    const auto& e = h->ehdr;
    const auto& seg = h->phdr[p.segment];
    visit(Stretch{0, sizeof e});
    visit(Stretch{shiftedTable<T>(e.e_phoff, phdrTableBytes<T>(h), p), phdrTableBytes<T>(h)});
    visit(Stretch{p.offset, p.rounded});
    for (uint32_t i = kFirstLaidOut; i < e.e_shnum; ++i) {
        const auto& sh = h->sections[i].header;
        if (i == p.names || !hasFileBytes(sh.sh_type, sh.sh_size)) continue;
        visit(Stretch{shiftedOffset<T>(sh, seg, p), sh.sh_size});
    }
}

// True when [off, off + len) moved on by the shift still has offsets of
// the class.
template <class T>
bool shiftFits(uint64_t off, uint64_t len, const NewSectionPlan<T>& p)
{
    const uint64_t top = offsetTop<T>();
    return p.shift <= top && off <= top - p.shift && len <= top - (off + p.shift);
}

// Every section and header table with bytes that moves can move.
template <class T>
bool movedStretchesFit(const typename T::Handle* h, const NewSectionPlan<T>& p)
{
    const auto& e = h->ehdr;
    const auto& seg = h->phdr[p.segment];
    for (uint32_t i = kFirstLaidOut; i < e.e_shnum; ++i) {
        const auto& sh = h->sections[i].header;
        if (hasFileBytes(sh.sh_type, sh.sh_size) && sectionRole<T>(sh, seg, p.growFrom) == kMoves &&
            !shiftFits<T>(sh.sh_offset, sh.sh_size, p)) {
            return false;
        }
    }
    const uint64_t shdrBytes = static_cast<uint64_t>(e.e_shnum) * e.e_shentsize;
    if (roleOf(e.e_phoff, phdrTableBytes<T>(h), p.growFrom) == kMoves &&
        !shiftFits<T>(e.e_phoff, phdrTableBytes<T>(h), p)) {
        return false;
    }
    // The header table grows by one entry where it moves to.
    return roleOf(e.e_shoff, shdrBytes, p.growFrom) != kMoves ||
           shiftFits<T>(e.e_shoff, shdrBytes + e.e_shentsize, p);
}

// Where a grown table may stay: at `off` if it meets no other stretch,
// else at the end of the file (aligned).
template <class T>
uint64_t placeGrownTable(const typename T::Handle* h, const NewSectionPlan<T>& p, Stretch table,
                         Stretch other, uint64_t align)
{
    bool meets = rangesOverlap(table.off, table.len, other.off, other.len);
    uint64_t fileEnd = endOf(other.off, other.len);
    forEachStretch<T>(h, p, [&](Stretch s) {
        meets = meets || rangesOverlap(table.off, table.len, s.off, s.len);
        if (s.len > 0 && endOf(s.off, s.len) > fileEnd) fileEnd = endOf(s.off, s.len);
    });
    if (!meets) return table.off;
    return fileEnd > UINT64_MAX - align ? UINT64_MAX : roundDown(fileEnd + align - 1, align);
}

// Lays out the file: the segment's new bytes follow its old ones, where
// the new section lies at the offset congruent to its address; everything
// at or after that point moves on by one shift that keeps every alignment;
// the two tables that grow stay where they are when they still fit, and
// go to the end of the file when not.
template <class T>
bool placeInFile(const typename T::Handle* h, NewSectionPlan<T>* p)
{
    const auto& e = h->ehdr;
    const auto& seg = h->phdr[p->segment];
    const uint64_t offTop = offsetTop<T>();
    if (seg.p_offset > offTop || p->segmentSize > offTop - seg.p_offset) {
        return refuseOverSegment<T>(h, p->segment, ELFS_ERR_SEG_INDEX,
                                    "the grown segment would lie past the largest file offset");
    }
    p->offset = seg.p_offset + (p->addr - seg.p_vaddr);
    p->growFrom = seg.p_offset + seg.p_filesz;
    if (p->growFrom < sizeof e) {
        return refuseOverSegment<T>(h, p->segment, ELFS_ERR_SEG_INDEX,
                                    "the growing segment's file bytes overlap the ELF header");
    }
    uint64_t align = 1;
    if (!shiftAlignment<T>(h, *p, &align)) return false;
    const uint64_t need = p->offset + p->rounded - p->growFrom;
    p->shift = need > UINT64_MAX - align ? UINT64_MAX : roundDown(need + align - 1, align);
    if (!movedStretchesFit<T>(h, *p)) {
        return refuse(ELFS_ERR_SEG_INDEX,
                      "the moved sections would lie past the largest file offset");
    }

    const auto& names = h->sections[p->names].header;
    const uint64_t shdrBytes = static_cast<uint64_t>(e.e_shnum + 1u) * e.e_shentsize;
    Stretch headers{
        shiftedTable<T>(e.e_shoff, static_cast<uint64_t>(e.e_shnum) * e.e_shentsize, *p),
        shdrBytes};
    Stretch namesNow{shiftedOffset<T>(names, seg, *p), names.sh_size + kNewSectionNameBytes};
    p->namesOffset = placeGrownTable<T>(h, *p, namesNow, headers, 1);
    p->headersOffset = placeGrownTable<T>(h, *p, headers, Stretch{p->namesOffset, namesNow.len},
                                          sizeof(typename T::Addr));
    // Everything must still have a file offset of the class.
    bool fits = endOf(p->namesOffset, namesNow.len) <= offTop &&
                endOf(p->headersOffset, shdrBytes) <= offTop;
    forEachStretch<T>(h, *p, [&](Stretch s) {
        fits = fits && (s.len == 0 || (s.off <= offTop && endOf(s.off, s.len) <= offTop));
    });
    // Moving segments too, with their file bytes.
    for (uint32_t j = 0; j < e.e_phnum; ++j) {
        const auto& ph = h->phdr[j];
        if (j == p->segment || segmentRole<T>(ph, p->growFrom) != kMoves || ph.p_filesz == 0) {
            continue;
        }
        fits = fits && shiftFits<T>(ph.p_offset, ph.p_filesz, *p);
    }
    if (!fits) {
        return refuse(ELFS_ERR_SEG_INDEX,
                      "the moved sections would lie past the largest file offset");
    }
    return true;
}

template <class T>
bool placeNewSection(typename T::Handle* h, NewSectionPlan<T>* p)
{
    return placeInMemory<T>(h, p) && placeInFile<T>(h, p);
}

// ---- applying the plan --------------------------------------------------

// What lies at or after the growth moves on in the file; the section-name
// table and the header table go where the plan put them. Runs on the new
// table before any header changes, so the roles are the planned ones.
template <class T>
void moveFileContents(typename T::Handle* h, const NewSectionPlan<T>& p, uint32_t oldNames)
{
    auto& e = h->ehdr;
    const auto seg = h->phdr[p.segment];
    for (uint32_t i = kFirstLaidOut; i < e.e_shnum; ++i) {
        if (i == p.bss + 1) continue;
        auto& sh = h->sections[i].header;
        sh.sh_offset = static_cast<decltype(sh.sh_offset)>(shiftedOffset<T>(sh, seg, p));
    }
    h->sections[oldNames + 1].header.sh_offset = static_cast<decltype(e.e_shoff)>(p.namesOffset);
    for (uint32_t j = 0; j < e.e_phnum; ++j) {
        auto& ph = h->phdr[j];
        if (j != p.segment && segmentRole<T>(ph, p.growFrom) == kMoves) {
            ph.p_offset = static_cast<decltype(ph.p_offset)>(shiftBy<T>(ph.p_offset, p));
        }
    }
    e.e_phoff =
        static_cast<decltype(e.e_phoff)>(shiftedTable<T>(e.e_phoff, phdrTableBytes<T>(h), p));
    e.e_shoff = static_cast<decltype(e.e_shoff)>(p.headersOffset);
}

// ".bss" and the NOBITS sections after it in the segment are inside its
// file bytes now, which hold zeros there.
template <class T>
void zeroCoveredNobits(typename T::Handle* h, const NewSectionPlan<T>& p)
{
    const auto& seg = h->phdr[p.segment];
    const auto& bss = h->sections[p.bss].header;
    for (uint32_t i = 1; i < h->ehdr.e_shnum; ++i) {
        auto* s = &h->sections[i];
        const bool covered = s->header.sh_type == SHT_NOBITS && s->header.sh_addr >= bss.sh_addr &&
                             inSegment<T>(s->header, seg);
        if (i == p.bss || covered) zeroBss<T>(s);
    }
}

template <class T>
typename T::NewSection newScnUndrBss(typename T::Handle* h, const void* bytes,
                                     typename T::Addr count)
{
    using Addr = typename T::Addr;
    typename T::NewSection none = {0, 0};
    elfsEditRefusal = "";
    clearPlace();
    if (h == nullptr) {
        errNum = ELFS_ERR_NULL_ELFS;
        return none;
    }
    if (uint32_t existing = findSection<T>(h, kNewSectionName)) {
        refuseWith(ELFS_ERR_NEW_SCN_EXISTS, "");
        placeSection<T>(h, &h->sections[existing]);
        return none;
    }
    if (bytes == nullptr || count == 0) {
        errNum = ELFS_ERR_EMPTY_DATA;
        return none;
    }
    if (h->ehdr.e_type != ET_EXEC && h->ehdr.e_type != ET_DYN) {
        refuse(ELFS_ERR_NOT_ELF, "only an executable or a shared object has segments to grow");
        elfsErrorPlace.what = "e_type";
        placeValue(&elfsErrorPlace, h->ehdr.e_type);
        placeOffset(&elfsErrorPlace, offsetof(typename T::Ehdr, e_type));
        return none;
    }
    NewSectionPlan<T> plan = {};
    if (!findPlanSections<T>(h, &plan)) return none;
    if (count > UINT32_MAX - kNewSectionGrain) {
        errNum = ELFS_ERR_ALLOC_SCN_DATA;
        return none;
    }
    plan.rounded = roundDown(count + kNewSectionGrain - 1, kNewSectionGrain);
    if (!placeNewSection<T>(h, &plan) || !allocatePlan<T>(h, bytes, count, &plan)) {
        dropPlan(&plan);
        return none;
    }
    const uint32_t b = plan.bss;
    const uint32_t oldCount = h->ehdr.e_shnum;
    const uint32_t oldNames = h->ehdr.e_shstrndx;

    zeroCoveredNobits<T>(h, plan);
    insertRecord<T>(h, &plan);
    moveFileContents<T>(h, plan, oldNames);
    const uint32_t nameOff = appendSectionName<T>(&h->sections[h->ehdr.e_shstrndx]);
    fillNewRecord<T>(&h->sections[b + 1], b + 1, &plan, nameOff, static_cast<Addr>(plan.addr),
                     static_cast<Addr>(plan.offset));
    for (uint32_t i = b + 2; i < h->ehdr.e_shnum; ++i) h->sections[i].index += 1;
    auto& seg = h->phdr[plan.segment];
    seg.p_filesz = static_cast<decltype(seg.p_filesz)>(plan.segmentSize);
    seg.p_memsz = static_cast<decltype(seg.p_memsz)>(plan.segmentSize);
    // This also moves the ".symtab" link to ".strtab" on by one.
    renumberSectionReferences<T>(h, plan, oldCount);
    dropPlan(&plan);
    return typename T::NewSection{static_cast<Addr>(plan.addr), static_cast<Addr>(plan.offset)};
}

}  // namespace elfs_detail
