// elfs_write: writing a loaded (and perhaps edited) image to a file, written
// once for both classes.
//
// The image is laid out as its headers say: the ELF header at 0, the
// program headers at e_phoff, every section's contents at its sh_offset in
// index order (later sections win where two overlap; NOBITS sections have
// none) and the section headers at e_shoff. The bytes go to a temporary file beside the target,
// which replaces the target only when complete (common/atomic_file), so a
// failure leaves no partial file and an image may be written over the file
// it was loaded from.
//
// Headers may make sections overlap any number of times, so what each
// piece contributes is worked out first, from the last piece back: only the
// bytes no later piece covers are written, each byte of the file once.
// Zeros are never written, as the new file reads zeros wherever nothing
// was; a section that is mostly zeros (a ".bss" given file contents, a size
// reaching past the end of the input) costs no disk.
#pragma once

#include <errno.h>

#include <algorithm>
#include <map>
#include <new>
#include <vector>

#include "atomic_file.h"
#include "elfs_image.h"

namespace elfs_detail {

// Bytes handed to one pwrite (and tested for zeros at once).
constexpr size_t kWriteChunk = 1024 * 1024;
// Owner read, write and execute; group and others read.
constexpr mode_t kImageFileMode = 0744;

// The output as the writer sees it.
struct ImageWriter {
    int fd;
    uint64_t written;  // end of the furthest byte actually written
    uint64_t extent;   // length the file must end up with
    uint32_t err;      // errNum of the step that failed
    // The input file's mapping, whose pages are given back as the bytes
    // copied from it add up (null: none).
    const unsigned char* map;
    size_t mapSize;
    uint64_t copiedSinceRelease;
    // Where the step that failed was, for the error's place.
    uint32_t failKind;    // PieceKind + 1; 0: not known
    int64_t failSection;  // for a section piece
    uint64_t failOffset;  // the file offset written or sought
    uint32_t failHasOffset;
};

// Bytes copied from the input mapping between two releases of its pages.
constexpr uint64_t kReleaseEvery = 32u << 20;

inline bool writerFails(ImageWriter* w, uint32_t err)
{
    w->err = err;
    return false;
}

// One stretch of the file as the headers lay it out.
enum PieceKind : uint32_t { kPieceEhdr, kPiecePhdrs, kPieceSection, kPieceShdrs };

struct Piece {
    uint32_t kind;
    uint32_t section;  // the section's index, for kPieceSection
    uint64_t off;
    uint64_t len;
    uint32_t seekErr;  // errNum when no file position can be `off`
    uint32_t err;      // errNum when its bytes cannot be written
};

// The part [from, to) of a piece that no later piece covers.
struct Fragment {
    size_t piece;
    uint64_t from;
    uint64_t to;
};

// The pieces up to the first one that no file position can hold, whose
// failure then ends the write once the pieces before it are written.
struct Layout {
    std::vector<Piece> pieces;
    Piece bad;        // the piece that does not fit
    uint32_t badErr;  // 0: every piece fits
    int badErrno;
};

// Adds a piece unless it starts or ends past the largest file offset.
inline bool addPiece(Layout* l, ImageWriter* w, const Piece& p)
{
    if (p.off > INT64_MAX || p.len > INT64_MAX - p.off) {
        l->bad = p;
        l->badErr = p.off > INT64_MAX ? p.seekErr : p.err;
        l->badErrno = p.off > INT64_MAX ? EINVAL : EFBIG;
        return false;
    }
    if (p.len > 0 && p.off + p.len > w->extent) w->extent = p.off + p.len;
    l->pieces.push_back(p);
    return true;
}

// A table of `count` standard-size entries laid out `stride` bytes apart.
inline bool addTable(Layout* l, ImageWriter* w, PieceKind kind, uint64_t off, uint32_t count,
                     uint32_t stride, size_t entry, uint32_t seekErr, uint32_t writeErr)
{
    Piece p = {kind, 0, off, static_cast<uint64_t>(count) * stride, seekErr, writeErr};
    if (count > 0 && stride < entry && off <= INT64_MAX) {
        l->bad = p;
        l->badErr = writeErr;
        l->badErrno = EINVAL;
        return false;
    }
    return addPiece(l, w, p);
}

// The pieces in the order the headers lay them out.
template <class T>
void layOut(const typename T::Handle* h, ImageWriter* w, Layout* l)
{
    const auto& e = h->ehdr;
    l->pieces.reserve(static_cast<size_t>(e.e_shnum) + 3);
    addPiece(l, w, Piece{kPieceEhdr, 0, 0, sizeof e, 0, ELFS_ERR_WRITE_EHDR});
    if (!addTable(l, w, kPiecePhdrs, e.e_phoff, e.e_phnum, e.e_phentsize, sizeof(typename T::Phdr),
                  ELFS_ERR_SEEK_PHDR, ELFS_ERR_WRITE_PHDR)) {
        return;
    }
    for (uint32_t i = 0; i < e.e_shnum; ++i) {
        const auto& sh = h->sections[i].header;
        // A NOBITS section has no bytes in the file, whatever its offset and
        // size say; its zeros come from the segment (or from nowhere).
        if (sh.sh_type == SHT_NOBITS) continue;
        Piece p = {kPieceSection,     i, sh.sh_offset, sh.sh_size, ELFS_ERR_SEEK_SCN,
                   ELFS_ERR_WRITE_SCN};
        if (!addPiece(l, w, p)) return;
    }
    addTable(l, w, kPieceShdrs, e.e_shoff, e.e_shnum, e.e_shentsize, sizeof(typename T::Shdr),
             ELFS_ERR_SEEK_SHDR, ELFS_ERR_WRITE_SHDR);
}

// Where pieces overlap, the headers win: the ELF header over everything,
// then the program headers, then the section headers, then the sections,
// of which the last one wins. A section that a hostile image lays over a
// header (".rodata" at offset 0x20) must not bring the old header's bytes
// back over the edited one.
inline unsigned precedence(const Piece& p)
{
    switch (p.kind) {
        case kPieceEhdr:
            return 3;
        case kPiecePhdrs:
            return 2;
        case kPieceShdrs:
            return 1;
        default:
            return 0;
    }
}

// The visible fragments of every piece, found from the piece that wins
// down while the stretches already covered are kept merged, so the work
// grows with the number of pieces, not with how often they overlap. They
// come out grouped by piece, the last piece first.
inline void visibleFragments(const std::vector<Piece>& pieces, std::vector<Fragment>* out)
{
    std::vector<size_t> order(pieces.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return precedence(pieces[a]) < precedence(pieces[b]);
    });
    std::map<uint64_t, uint64_t> covered;  // start -> end, disjoint
    for (size_t k = order.size(); k-- > 0;) {
        const size_t i = order[k];
        const uint64_t from = pieces[i].off;
        const uint64_t to = from + pieces[i].len;
        if (from == to) continue;
        auto it = covered.upper_bound(from);
        if (it != covered.begin() && std::prev(it)->second > from) --it;
        uint64_t at = from;
        uint64_t lo = from;
        uint64_t hi = to;
        while (it != covered.end() && it->first < to) {
            if (it->first > at) out->push_back(Fragment{i, at, it->first});
            if (it->second > at) at = it->second;
            if (it->first < lo) lo = it->first;
            if (it->second > hi) hi = it->second;
            it = covered.erase(it);
        }
        if (at < to) out->push_back(Fragment{i, at, to});
        covered[lo] = hi;
    }
    std::stable_sort(out->begin(), out->end(),
                     [](const Fragment& a, const Fragment& b) { return a.piece > b.piece; });
}

inline bool allZero(const unsigned char* p, size_t n)
{
    return n == 0 || (p[0] == 0 && memcmp(p, p + 1, n - 1) == 0);
}

inline bool writeAt(ImageWriter* w, uint64_t off, const unsigned char* p, size_t n, uint32_t err)
{
    while (n > 0) {
        ssize_t done = pwrite(w->fd, p, n, static_cast<off_t>(off));
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) {
            if (done == 0) errno = ENOSPC;
            w->failOffset = off;
            w->failHasOffset = 1;
            return writerFails(w, err);
        }
        p += done;
        off += static_cast<uint64_t>(done);
        n -= static_cast<size_t>(done);
    }
    if (off > w->written) w->written = off;
    return true;
}

// Gives back the pages of the input file's mapping: each is read once,
// and an image of hundreds of megabytes would otherwise stay resident to
// the end of the write. The whole mapping is released, not the range just
// copied, because a fault maps a whole large folio of the page cache,
// pages before that range included. The mapping is read-only, so nothing
// is lost: a later access reads the file again.
inline void releaseMappedPages(ImageWriter* w)
{
    if (w->map != nullptr && w->mapSize > 0) {
        madvise(const_cast<unsigned char*>(w->map), w->mapSize, MADV_DONTNEED);
    }
    w->copiedSinceRelease = 0;
}

// n bytes at file offset `off`; chunks of zeros are left unwritten. Bytes
// `mapped` from the input file's mapping count towards its next release.
inline bool putBytes(ImageWriter* w, uint64_t off, const unsigned char* p, uint64_t n, uint32_t err,
                     bool mapped = false)
{
    while (n > 0) {
        // Chunks end on multiples of the chunk size in the file, so each
        // write fills whole pages.
        const uint64_t room = kWriteChunk - off % kWriteChunk;
        size_t step = static_cast<size_t>(n < room ? n : room);
        if (!allZero(p, step) && !writeAt(w, off, p, step, err)) return false;
        if (mapped && (w->copiedSinceRelease += step) >= kReleaseEvery) releaseMappedPages(w);
        off += step;
        p += step;
        n -= step;
    }
    return true;
}

// The fragment's share of a table whose entry k starts at k * stride and
// holds `entry` bytes from entryAt(k), zeros after them.
template <class EntryAt>
bool putEntries(ImageWriter* w, const Piece& p, const Fragment& f, uint64_t stride, size_t entry,
                EntryAt entryAt)
{
    const uint64_t rel = f.from - p.off;
    const uint64_t relEnd = f.to - p.off;
    for (uint64_t k = rel / stride; k * stride < relEnd; ++k) {
        const uint64_t start = k * stride;
        const uint64_t lo = rel > start ? rel : start;
        const uint64_t hi = relEnd < start + entry ? relEnd : start + entry;
        if (lo < hi && !putBytes(w, p.off + lo, entryAt(k) + (lo - start), hi - lo, p.err)) {
            return false;
        }
    }
    return true;
}

// The fragment's share of a section: the handle's buffer when it has one,
// else the file's bytes at the section's source, zeros past either.
template <class T>
bool putSection(ImageWriter* w, const typename T::Handle* h, const Piece& p, const Fragment& f)
{
    const auto* s = &h->sections[p.section];
    const uint64_t size = s->header.sh_size;
    const unsigned char* from = s->data;
    uint64_t have = s->size < size ? s->size : size;
    const bool mapped = from == nullptr;
    if (mapped) {
        have = backedLength<T>(h, s, size);
        from = h->image + (have > 0 ? s->source : 0);
    }
    const uint64_t lo = f.from - p.off;
    const uint64_t hi = f.to - p.off < have ? f.to - p.off : have;
    return lo >= hi || putBytes(w, f.from, from + lo, hi - lo, p.err, mapped);
}

template <class T>
bool putFragment(ImageWriter* w, const typename T::Handle* h, const Piece& p, const Fragment& f)
{
    const auto& e = h->ehdr;
    const auto* ehdrBytes = reinterpret_cast<const unsigned char*>(&e);
    switch (p.kind) {
        case kPieceEhdr:
            return putEntries(w, p, f, sizeof e, sizeof e, [&](uint64_t) { return ehdrBytes; });
        case kPiecePhdrs:
            return putEntries(w, p, f, e.e_phentsize, sizeof(typename T::Phdr), [&](uint64_t k) {
                return reinterpret_cast<const unsigned char*>(&h->phdr[k]);
            });
        case kPieceShdrs:
            return putEntries(w, p, f, e.e_shentsize, sizeof(typename T::Shdr), [&](uint64_t k) {
                return reinterpret_cast<const unsigned char*>(&h->sections[k].header);
            });
        default:
            return putSection<T>(w, h, p, f);
    }
}

// True when the file system takes the piece's start as a file position.
inline bool seekable(ImageWriter* w, const Piece& p)
{
    if (lseek(w->fd, static_cast<off_t>(p.off), SEEK_SET) >= 0) return true;
    return writerFails(w, p.seekErr);
}

// Records the piece a step failed in; the offset is the piece's start
// unless the write that failed said where.
inline bool failedIn(ImageWriter* w, const Piece& p)
{
    w->failKind = p.kind + 1;
    w->failSection = p.kind == kPieceSection ? static_cast<int64_t>(p.section) : -1;
    if (!w->failHasOffset) {
        w->failOffset = p.off;
        w->failHasOffset = 1;
    }
    return false;
}

// Each piece in layout order: the file position it starts at (a seek the
// file system may refuse), then its visible fragments.
template <class T>
bool writeLayout(const typename T::Handle* h, ImageWriter* w)
{
    Layout l = {{}, {}, 0, 0};
    layOut<T>(h, w, &l);
    std::vector<Fragment> fragments;
    visibleFragments(l.pieces, &fragments);
    // Found last piece first: taken from the back, in layout order.
    size_t next = fragments.size();
    for (size_t i = 0; i < l.pieces.size(); ++i) {
        const Piece& p = l.pieces[i];
        if (!seekable(w, p)) return failedIn(w, p);
        for (; next > 0 && fragments[next - 1].piece == i; --next) {
            if (!putFragment<T>(w, h, p, fragments[next - 1])) return failedIn(w, p);
        }
    }
    if (l.badErr != 0) {
        if (l.bad.off <= INT64_MAX && !seekable(w, l.bad)) return failedIn(w, l.bad);
        errno = l.badErrno;
        writerFails(w, l.badErr);
        return failedIn(w, l.bad);
    }
    // Zeros left unwritten at the end still count to the length.
    if (w->extent > w->written && ftruncate(w->fd, static_cast<off_t>(w->extent)) != 0) {
        w->failOffset = w->extent;
        w->failHasOffset = 1;
        return writerFails(w, ELFS_ERR_WRITE_SCN);
    }
    return true;
}

template <class T>
struct WriteJob {
    const typename T::Handle* h;
    ImageWriter w;
};

template <class T>
bool fillImageFile(int fd, void* context)
{
    auto* job = static_cast<WriteJob<T>*>(context);
    job->w.fd = fd;
    try {
        bool ok = writeLayout<T>(job->h, &job->w);
        releaseMappedPages(&job->w);
        return ok;
    } catch (const std::bad_alloc&) {
        // The layout tables of an image of tens of thousands of sections.
        errno = ENOMEM;
        return writerFails(&job->w, ELFS_ERR_WRITE_SCN);
    }
}

// The error number for a replacement that did not complete.
inline uint32_t writeFailure(int atomicResult, uint32_t stepError)
{
    if (atomicResult == QOR_ATOMIC_ERR_WRITE && stepError != 0) return stepError;
    if (atomicResult == QOR_ATOMIC_ERR_SYNC || atomicResult == QOR_ATOMIC_ERR_WRITE ||
        atomicResult == QOR_ATOMIC_ERR_DIR_SYNC) {
        return ELFS_ERR_WRITE_SCN;
    }
    return ELFS_ERR_OPEN_FILE;
}

// The place of a failed write: the piece and file offset of the step that
// failed, when the failure was one of the steps.
template <class T>
void placeWriteFailure(typename T::Handle* h, const ImageWriter& w)
{
    static const char* const kPieceNames[] = {"ELF header", "program headers", "",
                                              "section headers"};
    if (w.failKind == 0 && !w.failHasOffset) return;
    ElfsErrorPlace* p = refuseWith(errNum, w.failKind > 0 ? kPieceNames[w.failKind - 1] : "");
    if (w.failHasOffset) placeOffset(p, w.failOffset);
    if (w.failSection >= 0) placeSection<T>(h, &h->sections[w.failSection]);
}

template <class T>
int writeImage(typename T::Handle* h, const char* path)
{
    clearPlace();
    if (h == nullptr) {
        errNum = ELFS_ERR_NULL_ELFS;
        return 0;
    }
    if (h->mode == 0) {
        errNum = ELFS_ERR_WRITE_DENIED;
        return 0;
    }
    if (path == nullptr) {
        errNum = ELFS_ERR_NULL_CHAR;
        return 0;
    }
    WriteJob<T> job = {h, ImageWriter{-1, 0, 0, 0, h->image, h->imageSize, 0, 0, -1, 0, 0}};
    int rc = QorReplaceFileAtomicallyWith(path, kImageFileMode, fillImageFile<T>, &job);
    if (rc == QOR_ATOMIC_OK) return 1;
    errNum = writeFailure(rc, job.w.err);
    // The steps' places; a failure to create, flush or rename the file has
    // none in the image.
    if (rc == QOR_ATOMIC_ERR_WRITE && job.w.err != 0) placeWriteFailure<T>(h, job.w);
    return 0;
}

}  // namespace elfs_detail
