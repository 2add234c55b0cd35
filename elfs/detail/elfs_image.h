// elfs_image: loading an ELF image and the section accessors, written once
// for both classes. Only the library's own sources include it; the traits
// record of each class (the family's structures, elfs_families.h, and a few
// constants) says which structures and widths to use.
//
// Loading maps the file read-only and reads the ELF header, the program
// headers and the section headers. A section's contents are copied out of
// the mapping the first time they are asked for, so opening a kernel image
// of hundreds of megabytes costs only the tables that a lookup reads.
// Every offset, count and size taken from the file is checked against the
// mapped length before it is used, and every read of the mapping is a
// guarded copy (elfs_read_guard): a file cut short while it is read is
// refused ("the image changed while it was read"), not a SIGBUS.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <type_traits>

#include "elfs_families.h"
#include "elfs_types.h"

namespace elfs_detail {

struct Class32 : ElfsFamilyTypes<32> {
    static constexpr unsigned char kIdentClass = ELFCLASS32;
    static constexpr int kBits = 32;
    // Whether the static symbol search looks first where a string starts
    // (see elfs_symbols.h).
    static constexpr bool kIs64 = false;
    using Section = Elfs32Section;
};

struct Class64 : ElfsFamilyTypes<64> {
    static constexpr unsigned char kIdentClass = ELFCLASS64;
    static constexpr int kBits = 64;
    static constexpr bool kIs64 = true;
    using Section = Elfs64Section;
};

// The traits record of the class whose addresses have `Bits` bits.
template <int Bits>
using ClassOfBits = std::conditional_t<Bits == 64, Class64, Class32>;

// Counts at or above this are refused for both header tables.
constexpr uint32_t kMaxTableEntries = 32768;

// ---- where a refusal happened --------------------------------------------

inline void clearPlace() { elfsErrorPlace = ElfsErrorPlace{0, "", 0, 0, 0, 0, -1, {0}}; }

// Sets errNum and starts the place that goes with it.
inline ElfsErrorPlace* refuseWith(uint32_t number, const char* what)
{
    errNum = number;
    clearPlace();
    elfsErrorPlace.number = number;
    elfsErrorPlace.what = what;
    return &elfsErrorPlace;
}

inline void placeValue(ElfsErrorPlace* p, uint64_t value)
{
    p->hasValue = 1;
    p->value = value;
}

inline void placeOffset(ElfsErrorPlace* p, uint64_t offset)
{
    p->hasOffset = 1;
    p->offset = offset;
}

// errNum for a failure that has no place of its own; an older place must
// not pass for its.
inline void setError(uint32_t number)
{
    errNum = number;
    clearPlace();
}

template <class T>
auto* fail(uint32_t number)
{
    setError(number);
    return static_cast<T*>(nullptr);
}

// A field of `what` holding `value` at file offset `offset`.
inline void refuseField(uint32_t number, const char* what, uint64_t offset, uint64_t value)
{
    ElfsErrorPlace* p = refuseWith(number, what);
    placeOffset(p, offset);
    placeValue(p, value);
}

// Copies a section name into the place: printable ASCII only, cut to fit,
// as it comes from the file and ends up in a message.
inline void placeSectionName(ElfsErrorPlace* p, const unsigned char* name, uint64_t room)
{
    size_t n = 0;
    while (n + 1 < sizeof p->sectionName && n < room && name[n] != '\0') {
        unsigned char c = name[n];
        p->sectionName[n] = c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
        ++n;
    }
    p->sectionName[n] = '\0';
}

// True when [off, off + len) lies inside a buffer of `size` bytes.
inline bool rangeInside(uint64_t off, uint64_t len, uint64_t size)
{
    return off <= size && len <= size - off;
}

inline uint32_t sectionKind(uint32_t shType)
{
    switch (shType) {
        case SHT_SYMTAB:
        case SHT_DYNSYM:
            return ELFS_SCN_SYMBOLS;
        case SHT_DYNAMIC:
            return ELFS_SCN_DYNAMIC;
        case SHT_REL:
            return ELFS_SCN_REL;
        case SHT_RELA:
            return ELFS_SCN_RELA;
        case SHT_HASH:
            return ELFS_SCN_HASH;
        default:
            return ELFS_SCN_OTHER;
    }
}

template <class T>
void releaseSectionData(typename T::Section* s)
{
    if (s->bufKind == ELFS_BUF_HEAP) free(s->data);
    if (s->bufKind == ELFS_BUF_MAPPED) munmap(s->data, static_cast<size_t>(s->size) + 1);
    // A buffer in place belongs to the mapping.
    s->data = nullptr;
    s->bufKind = ELFS_BUF_NONE;
}

template <class T>
void releaseHandle(typename T::Handle* h)
{
    if (h->sections != nullptr) {
        for (uint32_t i = 0; i < h->ehdr.e_shnum; ++i) releaseSectionData<T>(&h->sections[i]);
    }
    free(h->sections);
    free(h->phdr);
    if (h->image != nullptr) munmap(const_cast<unsigned char*>(h->image), h->imageSize);
    free(h);
}

// Copies n bytes (or `count` entries of `entrySize` bytes laid `stride`
// apart) out of an image's mapping; false, with elfsImageChanged set, when
// the file no longer holds them (it was cut short under the mapping).
bool guardedCopy(void* to, const unsigned char* from, size_t n);
bool guardedCopyEntries(void* to, size_t entrySize, const unsigned char* from, size_t count,
                        size_t stride);

// What a refusal of a changed image says.
constexpr const char kImageChanged[] = "the image changed while it was read";

// A whole file mapped read-only: the one way an image is read.
struct FileMapping {
    const unsigned char* bytes;
    size_t size;
};

inline void unmapFile(FileMapping* m)
{
    if (m->bytes != nullptr) munmap(const_cast<unsigned char*>(m->bytes), m->size);
    m->bytes = nullptr;
    m->size = 0;
}

// Opens a regular file for reading; sets errNum (7, or 8 for anything but
// a regular file) and returns false when it cannot.
inline bool openRegularFile(const char* path, int* fd, struct stat* st)
{
    // O_NONBLOCK: a FIFO or device named as the image is refused below as
    // not a regular file instead of hanging the caller in open().
    *fd = path != nullptr ? open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    if (*fd < 0) {
        refuseWith(ELFS_ERR_OPEN_FILE, "");
        return false;
    }
    if (fstat(*fd, st) != 0 || !S_ISREG(st->st_mode)) {
        close(*fd);
        refuseWith(ELFS_ERR_READ_EHDR, "not a regular file");
        return false;
    }
    return true;
}

// Maps the whole of an opened file and closes the descriptor (the mapping
// stays); errNum 8 when it cannot. An empty file cannot be mapped and
// counts as unreadable.
inline bool mapOpenedFile(int fd, const struct stat& st, FileMapping* m)
{
    *m = FileMapping{nullptr, 0};
    bool ok = st.st_size > 0 && static_cast<uint64_t>(st.st_size) <= SIZE_MAX;
    if (!ok) {
        placeValue(refuseWith(ELFS_ERR_READ_EHDR, "file size"), static_cast<uint64_t>(st.st_size));
    } else {
        void* map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        ok = map != MAP_FAILED;
        if (ok) {
            *m = FileMapping{static_cast<const unsigned char*>(map),
                             static_cast<size_t>(st.st_size)};
        } else {
            refuseWith(ELFS_ERR_READ_EHDR, "mmap");
        }
    }
    close(fd);
    return ok;
}

// Opens and maps the file, then closes the descriptor.
inline bool mapFile(const char* path, FileMapping* m)
{
    *m = FileMapping{nullptr, 0};
    int fd = -1;
    struct stat st;
    return openRegularFile(path, &fd, &st) && mapOpenedFile(fd, st, m);
}

// The identification bytes a family is chosen by: the magic, EI_CLASS and
// EI_DATA. Fields are taken in the host's (little-endian) order, so a
// big-endian file, or one of the other class, would read as nonsense: it
// is refused with error 19 and the byte that says so.
template <class T>
bool identAcceptable(const unsigned char* ident)
{
    if (ident[EI_MAG0] != ELFMAG0 || ident[EI_MAG1] != ELFMAG1 || ident[EI_MAG2] != ELFMAG2 ||
        ident[EI_MAG3] != ELFMAG3) {
        uint32_t magic;
        memcpy(&magic, ident, sizeof magic);
        refuseField(ELFS_ERR_NOT_ELF, "ELF magic", EI_MAG0, magic);
        return false;
    }
    if (ident[EI_CLASS] != T::kIdentClass) {
        refuseField(ELFS_ERR_NOT_ELF, "EI_CLASS", EI_CLASS, ident[EI_CLASS]);
        return false;
    }
    if (ident[EI_DATA] != ELFDATA2LSB) {
        refuseField(ELFS_ERR_NOT_ELF, "EI_DATA", EI_DATA, ident[EI_DATA]);
        return false;
    }
    return true;
}

template <class T>
bool headerAcceptable(const typename T::Ehdr& e)
{
    if (!identAcceptable<T>(e.e_ident)) return false;
    if (e.e_type != ET_REL && e.e_type != ET_EXEC && e.e_type != ET_DYN) {
        refuseField(ELFS_ERR_NOT_ELF, "e_type", offsetof(typename T::Ehdr, e_type), e.e_type);
        return false;
    }
    return true;
}

// Copies `count` entries laid `stride` bytes apart from the image into a
// table of standard-size entries. The caller has checked the range; false
// (errNum `err`) when the file changed under the mapping.
template <class Entry>
bool copyEntries(const unsigned char* from, uint32_t count, uint32_t stride, Entry* to,
                 uint32_t err)
{
    if (guardedCopyEntries(to, sizeof(Entry), from, count, stride)) return true;
    refuseWith(err, kImageChanged);
    return false;
}

// A zeroed table of `count` entries (at least one, so an empty table is
// still a valid pointer); errNum `err` when it cannot be had.
template <class Entry>
Entry* allocTable(uint32_t count, uint32_t err)
{
    auto* table = static_cast<Entry*>(calloc(count > 0 ? count : 1, sizeof(Entry)));
    if (table == nullptr) errNum = err;
    return table;
}

// True when `count` entries laid `stride` bytes apart from `off` lie in the
// image; otherwise errNum is `seekErr` (the offset is past the end) or
// `readErr` (the table runs past it), placed at the header field `field`
// (at `fieldAt`) or at the table. Both factors are below 2^16, so the
// product cannot overflow.
inline bool tableInImage(uint64_t off, uint32_t count, uint32_t stride, size_t imageSize,
                         uint32_t seekErr, uint32_t readErr, const char* field, uint64_t fieldAt,
                         const char* table)
{
    if (off > imageSize) {
        refuseField(seekErr, field, fieldAt, off);
        return false;
    }
    const uint64_t bytes = static_cast<uint64_t>(count) * stride;
    if (!rangeInside(off, bytes, imageSize)) {
        ElfsErrorPlace* p = refuseWith(readErr, table);
        placeValue(p, bytes);
        placeOffset(p, off);
        return false;
    }
    return true;
}

// A header count or entry size refused with `number`.
template <class T>
bool refuseHeaderField(uint32_t number, const char* what, size_t fieldAt, uint64_t value)
{
    refuseField(number, what, fieldAt, value);
    return false;
}

// An entry size below the standard one cannot hold an entry and is refused;
// a larger one is read entry by entry, keeping the standard-size start.
template <class T>
bool loadProgramHeaders(typename T::Handle* h)
{
    using Ehdr = typename T::Ehdr;
    const auto& e = h->ehdr;
    if (e.e_phnum >= kMaxTableEntries) {
        return refuseHeaderField<T>(ELFS_ERR_ALLOC_PHDR, "e_phnum", offsetof(Ehdr, e_phnum),
                                    e.e_phnum);
    }
    if (e.e_phentsize >= kMaxTableEntries ||
        (e.e_phnum > 0 && e.e_phentsize < sizeof(typename T::Phdr))) {
        return refuseHeaderField<T>(ELFS_ERR_ALLOC_PHDR, "e_phentsize", offsetof(Ehdr, e_phentsize),
                                    e.e_phentsize);
    }
    h->phdr = allocTable<typename T::Phdr>(e.e_phnum, ELFS_ERR_ALLOC_PHDR);
    if (h->phdr == nullptr) return false;
    if (e.e_phnum == 0) return true;
    if (!tableInImage(e.e_phoff, e.e_phnum, e.e_phentsize, h->imageSize, ELFS_ERR_SEEK_PHDR,
                      ELFS_ERR_READ_PHDR, "e_phoff", offsetof(Ehdr, e_phoff),
                      "program header table of")) {
        return false;
    }
    return copyEntries(h->image + e.e_phoff, e.e_phnum, e.e_phentsize, h->phdr, ELFS_ERR_READ_PHDR);
}

template <class T>
bool loadSectionHeaders(typename T::Handle* h)
{
    using Ehdr = typename T::Ehdr;
    const auto& e = h->ehdr;
    if (e.e_shnum >= kMaxTableEntries) {
        return refuseHeaderField<T>(ELFS_ERR_ALLOC_SCN, "e_shnum", offsetof(Ehdr, e_shnum),
                                    e.e_shnum);
    }
    h->sections = allocTable<typename T::Section>(e.e_shnum, ELFS_ERR_ALLOC_SCN);
    if (h->sections == nullptr) return false;
    if (e.e_shnum == 0) return true;
    if (e.e_shentsize < sizeof(typename T::Shdr)) {
        return refuseHeaderField<T>(ELFS_ERR_ALLOC_SCN, "e_shentsize", offsetof(Ehdr, e_shentsize),
                                    e.e_shentsize);
    }
    if (!tableInImage(e.e_shoff, e.e_shnum, e.e_shentsize, h->imageSize, ELFS_ERR_SEEK_SHDR,
                      ELFS_ERR_READ_SHDR, "e_shoff", offsetof(Ehdr, e_shoff),
                      "section header table of")) {
        return false;
    }
    auto* headers = allocTable<typename T::Shdr>(e.e_shnum, ELFS_ERR_ALLOC_SCN);
    if (headers == nullptr) return false;
    const bool copied =
        copyEntries(h->image + e.e_shoff, e.e_shnum, e.e_shentsize, headers, ELFS_ERR_READ_SHDR);
    for (uint32_t i = 0; copied && i < e.e_shnum; ++i) h->sections[i].header = headers[i];
    free(headers);
    if (!copied) return false;
    for (uint32_t i = 0; i < e.e_shnum; ++i) {
        auto& s = h->sections[i];
        s.index = i;
        s.type = s.header.sh_type;
        s.kind = sectionKind(s.header.sh_type);
        s.source = s.header.sh_offset;
        // The record's size is 32-bit: a larger section can never be loaded.
        s.size = s.header.sh_size <= UINT32_MAX ? static_cast<uint32_t>(s.header.sh_size) : 0;
        // A file offset that no file position can take cannot be read from.
        if (s.header.sh_size > 0 && static_cast<uint64_t>(s.header.sh_offset) > INT64_MAX) {
            const uint64_t at = e.e_shoff + static_cast<uint64_t>(i) * e.e_shentsize;
            refuseField(ELFS_ERR_SEEK_SCN, "sh_offset", at + offsetof(typename T::Shdr, sh_offset),
                        s.header.sh_offset);
            elfsErrorPlace.section = i;
            return false;
        }
    }
    return true;
}

// Builds a handle over a file already mapped, which it then owns: on
// failure the mapping is released with everything else.
template <class T>
typename T::Handle* startMapped(FileMapping* m, uint32_t mode)
{
    auto* h = static_cast<typename T::Handle*>(calloc(1, sizeof(typename T::Handle)));
    if (h == nullptr) {
        unmapFile(m);
        return fail<typename T::Handle>(ELFS_ERR_ALLOC_ELFS);
    }
    h->mode = mode;
    h->image = m->bytes;
    h->imageSize = m->size;
    *m = FileMapping{nullptr, 0};
    bool ok = h->imageSize >= sizeof h->ehdr;
    if (!ok) {
        ElfsErrorPlace* p = refuseWith(ELFS_ERR_READ_EHDR, "file size");
        placeValue(p, h->imageSize);
    } else if (!guardedCopy(&h->ehdr, h->image, sizeof h->ehdr)) {
        ok = false;
        refuseWith(ELFS_ERR_READ_EHDR, kImageChanged);
    } else {
        ok = headerAcceptable<T>(h->ehdr);
    }
    ok = ok && loadProgramHeaders<T>(h) && loadSectionHeaders<T>(h);
    if (!ok) {
        // e_shnum may be larger than the table actually allocated.
        if (h->sections == nullptr) h->ehdr.e_shnum = 0;
        releaseHandle<T>(h);
        return nullptr;
    }
    return h;
}

template <class T>
typename T::Handle* start(const char* path, uint32_t mode)
{
    clearPlace();
    elfsImageChanged = 0;
    FileMapping m;
    if (!mapFile(path, &m)) return nullptr;
    return startMapped<T>(&m, mode);
}

template <class T>
int end(typename T::Handle* h)
{
    if (h == nullptr) return 0;
    releaseHandle<T>(h);
    return 1;
}

template <class T>
unsigned char* sectionData(typename T::Handle* h, typename T::Section* s);

// Puts section `s` in the place: its index, and its name. The name table
// is loaded for it if need be (contents are loaded on first use, so that
// is no change to the image), without disturbing the error being placed;
// a table that cannot be loaded leaves the index alone. The name table's
// own refusal never loads it again: that would place that refusal in turn.
template <class T>
void placeSection(const typename T::Handle* h, const typename T::Section* s)
{
    elfsErrorPlace.section = s->index;
    const uint32_t names = h->ehdr.e_shstrndx;
    if (names == SHN_UNDEF || names >= h->ehdr.e_shnum) return;
    auto* table = &const_cast<typename T::Handle*>(h)->sections[names];
    if (table->data == nullptr && table != s) {
        const uint32_t savedNumber = errNum;
        const ElfsErrorPlace savedPlace = elfsErrorPlace;
        sectionData<T>(const_cast<typename T::Handle*>(h), table);
        errNum = savedNumber;
        elfsErrorPlace = savedPlace;
    }
    if (table->data == nullptr || s->header.sh_name >= table->size) return;
    placeSectionName(&elfsErrorPlace, table->data + s->header.sh_name,
                     table->size - s->header.sh_name);
}

// A field of section `s`'s header refused with `number`: its value, the
// section and the file offset of the field.
template <class T>
void refuseSectionField(const typename T::Handle* h, const typename T::Section* s, uint32_t number,
                        const char* what, uint64_t value)
{
    ElfsErrorPlace* p = refuseWith(number, what);
    placeValue(p, value);
    placeSection<T>(h, s);
}

// How many leading bytes of `want` the file holds for the section.
template <class T>
uint64_t backedLength(const typename T::Handle* h, const typename T::Section* s, uint64_t want)
{
    if (s->zeroFilled || s->source >= h->imageSize) return 0;
    uint64_t have = h->imageSize - s->source;
    return have < want ? have : want;
}

// From this size on, a section's buffer and the file's pages it is copied
// from are had in bulk.
constexpr uint64_t kPopulatedBuffer = uint64_t{1} << 20;

// Asks for the mapped file's pages of [from, from + n) in one call before
// they are read (a hint: failures are left to the guarded read itself).
inline void populateSource(const unsigned char* from, size_t n)
{
#ifdef MADV_POPULATE_READ
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t start = reinterpret_cast<uintptr_t>(from) & ~(page - 1);
    const uintptr_t end = reinterpret_cast<uintptr_t>(from) + n;
    (void)madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_READ);
#else
    (void)from;
    (void)n;
#endif
}

// A zeroed buffer of `length` + 1 bytes: from malloc when the file could
// back it, else anonymous zero pages that cost nothing until written.
inline unsigned char* zeroBuffer(uint64_t length, size_t imageSize, uint32_t* kind)
{
    size_t bytes = static_cast<size_t>(length) + 1;
    if (length >= kPopulatedBuffer && length <= imageSize) {
        // A large table the file backs is written whole at once: its pages
        // are had in one call rather than one fault each, as huge pages
        // where the system gives them (a third of the time of small ones).
        void* map =
            mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map != MAP_FAILED) {
#ifdef MADV_HUGEPAGE
            (void)madvise(map, bytes, MADV_HUGEPAGE);
#endif
#ifdef MADV_POPULATE_WRITE
            (void)madvise(map, bytes, MADV_POPULATE_WRITE);
#endif
            *kind = ELFS_BUF_MAPPED;
            return static_cast<unsigned char*>(map);
        }
    }
    if (length <= imageSize) {
        auto* buf = static_cast<unsigned char*>(calloc(bytes, 1));
        *kind = buf != nullptr ? ELFS_BUF_HEAP : ELFS_BUF_NONE;
        return buf;
    }
    void* map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    *kind = map != MAP_FAILED ? ELFS_BUF_MAPPED : ELFS_BUF_NONE;
    return map != MAP_FAILED ? static_cast<unsigned char*>(map) : nullptr;
}

// The section's contents: the bytes the file holds at its source offset,
// zeros for whatever of sh_size lies past the end of the file, and one zero
// byte more. Null (errNum set) for an empty section or when no buffer can
// be had.
template <class T>
unsigned char* sectionData(typename T::Handle* h, typename T::Section* s)
{
    if (s->data != nullptr) return s->data;
    uint64_t want = s->header.sh_size;
    if (want == 0) {
        errNum = ELFS_ERR_SCN_DATA_EMPTY;
        return nullptr;
    }
    if (want > UINT32_MAX) {
        refuseSectionField<T>(h, s, ELFS_ERR_ALLOC_SCN_DATA, "sh_size", want);
        return nullptr;
    }
    s->size = static_cast<uint32_t>(want);
    uint64_t have = backedLength<T>(h, s, want);
    unsigned char* buf = zeroBuffer(want, h->imageSize, &s->bufKind);
    if (buf == nullptr) {
        refuseSectionField<T>(h, s, ELFS_ERR_ALLOC_SCN_DATA, "sh_size", want);
        return nullptr;
    }
    s->data = buf;
    if (have >= kPopulatedBuffer) populateSource(h->image + s->source, static_cast<size_t>(have));
    if (!guardedCopy(buf, h->image + s->source, static_cast<size_t>(have))) {
        releaseSectionData<T>(s);
        refuseWith(ELFS_ERR_READ_SCN, kImageChanged);
        placeSection<T>(h, s);
        return nullptr;
    }
    return buf;
}

// The contents as a buffer of the handle's own that edits may change
// (contents are always copied out of the mapping).
template <class T>
unsigned char* writableData(typename T::Handle* h, typename T::Section* s)
{
    return sectionData<T>(h, s);
}

// Makes the handle's own buffer of `s` `extra` bytes longer (plus the zero
// byte), keeping its contents; the new bytes are zero and `size` is left
// for the caller to grow. A buffer of zero pages grows without being
// touched, so a huge table costs no memory.
template <class T>
bool growBuffer(typename T::Section* s, uint32_t extra)
{
    const size_t oldLength = static_cast<size_t>(s->size) + 1;
    const size_t newLength = oldLength + extra;
    unsigned char* grown = nullptr;
    if (s->bufKind == ELFS_BUF_MAPPED) {
        void* map = mremap(s->data, oldLength, newLength, MREMAP_MAYMOVE);
        grown = map != MAP_FAILED ? static_cast<unsigned char*>(map) : nullptr;
    } else if (s->bufKind == ELFS_BUF_HEAP) {
        grown = static_cast<unsigned char*>(realloc(s->data, newLength));
    } else {
        grown = static_cast<unsigned char*>(malloc(newLength));
        if (grown != nullptr && s->data != nullptr) memcpy(grown, s->data, s->size);
        if (grown != nullptr) s->bufKind = ELFS_BUF_HEAP;
    }
    if (grown == nullptr) {
        errNum = ELFS_ERR_ALLOC_SCN_DATA;
        return false;
    }
    memset(grown + s->size, 0, newLength - s->size);
    s->data = grown;
    return true;
}

// ---- accessors by index -------------------------------------------------

template <class T>
typename T::Section* sectionAt(typename T::Handle* h, uint64_t index)
{
    if (index >= h->ehdr.e_shnum) return fail<typename T::Section>(ELFS_ERR_SCN_INDEX);
    return &h->sections[index];
}

template <class T>
typename T::Phdr* getPhdr(typename T::Handle* h, uint64_t index)
{
    if (h == nullptr) return fail<typename T::Phdr>(ELFS_ERR_NULL_ELFS);
    if (index >= h->ehdr.e_phnum) return fail<typename T::Phdr>(ELFS_ERR_SEG_INDEX);
    return &h->phdr[index];
}

template <class T>
typename T::Shdr* getShdr(typename T::Handle* h, uint64_t index)
{
    if (h == nullptr) return fail<typename T::Shdr>(ELFS_ERR_NULL_ELFS);
    auto* s = sectionAt<T>(h, index);
    return s != nullptr ? &s->header : nullptr;
}

template <class T>
unsigned char* getData(typename T::Handle* h, uint64_t index)
{
    if (h == nullptr) return fail<unsigned char>(ELFS_ERR_NULL_ELFS);
    auto* s = sectionAt<T>(h, index);
    return s != nullptr ? sectionData<T>(h, s) : nullptr;
}

template <class T>
uint32_t getKind(typename T::Handle* h)
{
    if (h == nullptr) {
        errNum = ELFS_ERR_NULL_ELFS;
        return 0;
    }
    if (h->ehdr.e_type == ET_EXEC) return ELFS_IMAGE_EXEC;
    if (h->ehdr.e_type == ET_DYN) return ELFS_IMAGE_SHARED;
    return ELFS_IMAGE_OTHER;
}

// ---- names ------------------------------------------------------------

// True when the zero-terminated string at `off` of a table of `size` bytes
// is `name` (of `len` bytes), its terminator inside the table.
inline bool nameAtEquals(const unsigned char* table, uint64_t size, uint64_t off, const char* name,
                         size_t len)
{
    return off < size && len < size - off && memcmp(table + off, name, len) == 0 &&
           table[off + len] == '\0';
}

// The section-name string table, or null with errNum 22.
template <class T>
typename T::Section* nameTable(typename T::Handle* h)
{
    uint32_t idx = h->ehdr.e_shstrndx;
    if (idx == SHN_UNDEF || idx >= h->ehdr.e_shnum) {
        return fail<typename T::Section>(ELFS_ERR_NO_SHSTRTAB);
    }
    auto* s = &h->sections[idx];
    if (sectionData<T>(h, s) == nullptr) return fail<typename T::Section>(ELFS_ERR_NO_SHSTRTAB);
    return s;
}

template <class T>
const char* getScnName(typename T::Handle* h, uint64_t index)
{
    if (h == nullptr) return fail<const char>(ELFS_ERR_NULL_ELFS);
    auto* s = sectionAt<T>(h, index);
    if (s == nullptr) return nullptr;
    auto* names = nameTable<T>(h);
    if (names == nullptr) return nullptr;
    if (s->header.sh_name >= names->size) return fail<const char>(ELFS_ERR_OUT_OF_SCN);
    return reinterpret_cast<const char*>(names->data + s->header.sh_name);
}

// Index of the first section from 1 up named `name`, 0 when none. Leaves
// errNum alone, so the symbol search can probe for optional sections.
template <class T>
uint32_t findSection(typename T::Handle* h, const char* name)
{
    uint32_t idx = h->ehdr.e_shstrndx;
    if (idx == SHN_UNDEF || idx >= h->ehdr.e_shnum) return 0;
    auto* names = &h->sections[idx];
    if (names->data == nullptr && names->header.sh_size == 0) return 0;
    uint32_t saved = errNum;
    const unsigned char* table = sectionData<T>(h, names);
    errNum = saved;
    if (table == nullptr) return 0;
    size_t len = strlen(name);
    for (uint32_t i = 1; i < h->ehdr.e_shnum; ++i) {
        if (nameAtEquals(table, names->size, h->sections[i].header.sh_name, name, len)) {
            return i;
        }
    }
    return 0;
}

template <class T>
uint32_t getScnIndex(typename T::Handle* h, const char* name)
{
    if (h == nullptr) {
        errNum = ELFS_ERR_NULL_ELFS;
        return 0;
    }
    if (name == nullptr) {
        setError(ELFS_ERR_NO_SCN_NAME);
        return 0;
    }
    if (nameTable<T>(h) == nullptr) return 0;
    uint32_t idx = findSection<T>(h, name);
    if (idx == 0) setError(ELFS_ERR_NO_SCN_NAME);
    return idx;
}

template <class T>
typename T::Shdr* getShdrByName(typename T::Handle* h, const char* name)
{
    if (h == nullptr) return fail<typename T::Shdr>(ELFS_ERR_NULL_ELFS);
    if (name == nullptr) return fail<typename T::Shdr>(ELFS_ERR_NULL_CHAR);
    uint32_t idx = getScnIndex<T>(h, name);
    return idx != 0 ? &h->sections[idx].header : nullptr;
}

template <class T>
unsigned char* getDataByName(typename T::Handle* h, const char* name)
{
    if (h == nullptr) return fail<unsigned char>(ELFS_ERR_NULL_ELFS);
    if (name == nullptr) return fail<unsigned char>(ELFS_ERR_NULL_CHAR);
    uint32_t idx = getScnIndex<T>(h, name);
    return idx != 0 ? sectionData<T>(h, &h->sections[idx]) : nullptr;
}

// ---- addresses ----------------------------------------------------------

// First section from index 1 with sh_addr <= addr < sh_addr + sh_size; the
// test is written so that a range wrapping past the top never matches more
// than it covers.
template <class T>
typename T::Section* sectionByAddr(typename T::Handle* h, typename T::Addr addr)
{
    if (h->ehdr.e_shnum >= 2) {
        for (uint32_t i = 1; i < h->ehdr.e_shnum; ++i) {
            const auto& sh = h->sections[i].header;
            if (sh.sh_addr <= addr && addr - sh.sh_addr < sh.sh_size) return &h->sections[i];
        }
    }
    return fail<typename T::Section>(ELFS_ERR_ADDR_NOT_FOUND);
}

template <class T>
typename T::Shdr* getShdrByAddr(typename T::Handle* h, typename T::Addr addr)
{
    if (h == nullptr) return fail<typename T::Shdr>(ELFS_ERR_NULL_ELFS);
    auto* s = sectionByAddr<T>(h, addr);
    return s != nullptr ? &s->header : nullptr;
}

template <class T>
unsigned char* getDataByAddr(typename T::Handle* h, typename T::Addr addr)
{
    if (h == nullptr) return fail<unsigned char>(ELFS_ERR_NULL_ELFS);
    auto* s = sectionByAddr<T>(h, addr);
    return s != nullptr ? sectionData<T>(h, s) : nullptr;
}

template <class T>
uint32_t getScnIndexByAddr(typename T::Handle* h, typename T::Addr addr)
{
    if (h == nullptr) {
        errNum = ELFS_ERR_NULL_ELFS;
        return 0;
    }
    auto* s = sectionByAddr<T>(h, addr);
    return s != nullptr ? s->index : 0;
}

template <class T>
unsigned char* getPtrByAddr(typename T::Handle* h, typename T::Addr addr)
{
    if (h == nullptr) return fail<unsigned char>(ELFS_ERR_NULL_ELFS);
    auto* s = sectionByAddr<T>(h, addr);
    if (s == nullptr) return nullptr;
    unsigned char* data = sectionData<T>(h, s);
    return data != nullptr ? data + (addr - s->header.sh_addr) : nullptr;
}

// True when `p` points into the loaded buffer of `s`. Compared as integers:
// the pointer may come from anywhere.
template <class T>
bool bufferHolds(const typename T::Section* s, const void* p)
{
    if (s->data == nullptr) return false;
    uintptr_t begin = reinterpret_cast<uintptr_t>(s->data);
    uintptr_t at = reinterpret_cast<uintptr_t>(p);
    return at >= begin && at - begin < s->size;
}

// True when `len` bytes from `p` lie inside the loaded buffer of `s`.
template <class T>
bool bufferHoldsRange(const typename T::Section* s, const void* p, size_t len)
{
    if (!bufferHolds<T>(s, p)) return false;
    uintptr_t at = reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(s->data);
    return rangeInside(at, len, s->size);
}

template <class T>
typename T::Addr getAddrByPtr(typename T::Handle* h, const void* p)
{
    if (h == nullptr) {
        errNum = ELFS_ERR_NULL_ELFS;
        return 0;
    }
    if (p == nullptr) {
        errNum = ELFS_ERR_NULL_PTR;
        return 0;
    }
    // Only loaded sections have buffers a pointer could point into.
    for (uint32_t i = 1; i < h->ehdr.e_shnum; ++i) {
        const auto* s = &h->sections[i];
        if (!bufferHolds<T>(s, p)) continue;
        if (s->header.sh_addr == 0) {
            errNum = ELFS_ERR_ADDR_ZERO;
            return 0;
        }
        uintptr_t delta = reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(s->data);
        return static_cast<typename T::Addr>(s->header.sh_addr + delta);
    }
    errNum = ELFS_ERR_PTR_NOT_FOUND;
    return 0;
}

}  // namespace elfs_detail
