// elfs_write: writing a loaded (and perhaps edited) image to a file, written
// once for both classes.
//
// The image is laid out as its headers say: the ELF header at 0, the
// program headers at e_phoff, every section's contents at its sh_offset in
// index order (later sections win where two overlap) and the section
// headers at e_shoff. The bytes go to a temporary file beside the target,
// which replaces the target only when complete (common/atomic_file), so a
// failure leaves no partial file and an image may be written over the file
// it was loaded from.
//
// Zeros past the furthest byte written so far are left as a hole rather
// than written, so a section that is mostly zeros (a ".bss" given file
// contents, a size reaching past the end of the input) costs no disk.
#pragma once

#include <errno.h>

#include "atomic_file.h"
#include "elfs_image.h"

namespace elfs_detail {

constexpr size_t kWriteChunk = 64 * 1024;
// Owner read, write and execute; group and others read.
constexpr mode_t kImageFileMode = 0744;

// The output as the writer sees it.
struct ImageWriter {
    int fd;
    uint64_t pos;      // where the descriptor stands
    uint64_t written;  // end of the furthest byte actually written
    uint64_t extent;   // length the file must end up with
    uint32_t err;      // errNum of the step that failed
};

inline bool writerFails(ImageWriter* w, uint32_t err)
{
    w->err = err;
    return false;
}

inline bool seekTo(ImageWriter* w, uint64_t off, uint32_t err)
{
    if (off > INT64_MAX || lseek(w->fd, static_cast<off_t>(off), SEEK_SET) < 0) {
        if (off > INT64_MAX) errno = EINVAL;
        return writerFails(w, err);
    }
    w->pos = off;
    return true;
}

inline void advance(ImageWriter* w, uint64_t n, bool real)
{
    w->pos += n;
    if (real && w->pos > w->written) w->written = w->pos;
    if (w->pos > w->extent) w->extent = w->pos;
}

inline bool writeRaw(ImageWriter* w, const unsigned char* p, size_t n, uint32_t err)
{
    if (n > INT64_MAX - w->pos) {
        errno = EFBIG;
        return writerFails(w, err);
    }
    while (n > 0) {
        ssize_t done = ::write(w->fd, p, n);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) {
            if (done == 0) errno = ENOSPC;
            return writerFails(w, err);
        }
        advance(w, static_cast<uint64_t>(done), true);
        p += done;
        n -= static_cast<size_t>(done);
    }
    return true;
}

// n zero bytes: written where earlier bytes lie underneath, a hole beyond.
inline bool putZeros(ImageWriter* w, uint64_t n, uint32_t err)
{
    static const unsigned char zeros[kWriteChunk] = {};
    while (n > 0 && w->pos < w->written) {
        uint64_t under = w->written - w->pos;
        size_t step = static_cast<size_t>(n < under ? n : under);
        if (step > kWriteChunk) step = kWriteChunk;
        if (!writeRaw(w, zeros, step, err)) return false;
        n -= step;
    }
    if (n == 0) return true;
    if (n > INT64_MAX - w->pos) {
        errno = EFBIG;
        return writerFails(w, err);
    }
    advance(w, n, false);
    return seekTo(w, w->pos, err);
}

inline bool allZero(const unsigned char* p, size_t n)
{
    return n == 0 || (p[0] == 0 && memcmp(p, p + 1, n - 1) == 0);
}

inline bool putBytes(ImageWriter* w, const unsigned char* p, uint64_t n, uint32_t err)
{
    while (n > 0) {
        size_t step = static_cast<size_t>(n < kWriteChunk ? n : kWriteChunk);
        bool ok = allZero(p, step) ? putZeros(w, step, err) : writeRaw(w, p, step, err);
        if (!ok) return false;
        p += step;
        n -= step;
    }
    return true;
}

// One table entry of standard size, padded with zeros to the file's stride.
template <class Entry>
bool putEntry(ImageWriter* w, const Entry& entry, uint32_t stride, uint32_t err)
{
    if (stride < sizeof entry) {
        errno = EINVAL;
        return writerFails(w, err);
    }
    return putBytes(w, reinterpret_cast<const unsigned char*>(&entry), sizeof entry, err) &&
           putZeros(w, stride - sizeof entry, err);
}

// sh_size bytes of contents: the handle's buffer when it has one, else the
// file's bytes at the section's source, zeros past either.
template <class T>
bool putSection(ImageWriter* w, const typename T::Handle* h, const typename T::Section* s)
{
    const uint64_t size = s->header.sh_size;
    const unsigned char* from = s->data;
    uint64_t have = s->size < size ? s->size : size;
    if (from == nullptr) {
        have = backedLength<T>(h, s, size);
        from = h->image + (have > 0 ? s->source : 0);
    }
    return putBytes(w, from, have, ELFS_ERR_WRITE_SCN) &&
           putZeros(w, size - have, ELFS_ERR_WRITE_SCN);
}

template <class T>
struct WriteJob {
    const typename T::Handle* h;
    ImageWriter w;
};

template <class T>
bool writeLayout(const typename T::Handle* h, ImageWriter* w)
{
    const auto& e = h->ehdr;
    if (!putBytes(w, reinterpret_cast<const unsigned char*>(&e), sizeof e, ELFS_ERR_WRITE_EHDR) ||
        !seekTo(w, e.e_phoff, ELFS_ERR_SEEK_PHDR)) {
        return false;
    }
    for (uint32_t i = 0; i < e.e_phnum; ++i) {
        if (!putEntry(w, h->phdr[i], e.e_phentsize, ELFS_ERR_WRITE_PHDR)) return false;
    }
    for (uint32_t i = 0; i < e.e_shnum; ++i) {
        const auto* s = &h->sections[i];
        if (!seekTo(w, s->header.sh_offset, ELFS_ERR_SEEK_SCN) || !putSection<T>(w, h, s)) {
            return false;
        }
    }
    if (!seekTo(w, e.e_shoff, ELFS_ERR_SEEK_SHDR)) return false;
    for (uint32_t i = 0; i < e.e_shnum; ++i) {
        if (!putEntry(w, h->sections[i].header, e.e_shentsize, ELFS_ERR_WRITE_SHDR)) return false;
    }
    // Zeros left as a hole at the end still count to the length.
    if (w->extent > w->written && ftruncate(w->fd, static_cast<off_t>(w->extent)) != 0) {
        return writerFails(w, ELFS_ERR_WRITE_SCN);
    }
    return true;
}

template <class T>
bool fillImageFile(int fd, void* context)
{
    auto* job = static_cast<WriteJob<T>*>(context);
    job->w.fd = fd;
    return writeLayout<T>(job->h, &job->w);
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

template <class T>
int writeImage(typename T::Handle* h, const char* path)
{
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
    WriteJob<T> job = {h, ImageWriter{-1, 0, 0, 0, 0}};
    int rc = QorReplaceFileAtomicallyWith(path, kImageFileMode, fillImageFile<T>, &job);
    if (rc == QOR_ATOMIC_OK) return 1;
    errNum = writeFailure(rc, job.w.err);
    return 0;
}

}  // namespace elfs_detail
