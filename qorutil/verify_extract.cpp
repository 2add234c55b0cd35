// verify_extract: see verify_extract.h.
#include "verify_extract.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "certificates.h"
#include "qorutil.h"

namespace {

bool writeAll(int fd, const void* data, size_t len)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        // An interrupted write has stored nothing, so the same bytes are tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // A write may take less than asked: if 200 of 512 bytes are stored, p moves on by 200 and
        // 312 remain for the next round.
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// The folder without trailing slashes, which would make the kernel follow a
// final symbolic link despite O_NOFOLLOW.
std::string withoutTrailingSlashes(const char* dir)
{
    // "out//" becomes "out"; the size test below stops "///" at "/" instead of emptying it.
    std::string d = dir;
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    return d;
}

// The folder opened without following a link, or -1 after saying why.
int openFolder(const char* command, const char* dir)
{
    const std::string folder = withoutTrailingSlashes(dir);
    // Files are later created relative to this descriptor, so renaming or replacing the folder
    // meanwhile does not send them elsewhere.
    int dfd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) {
        // lstat can overwrite errno, so the reason open failed is kept first.
        int saved = errno;
        struct stat st;
        bool link = lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
        QuError("%s: cannot open folder '%s': %s", command, dir,
                link ? "it is a symbolic link" : strerror(saved));
    }
    return dfd;
}

// Borrows its pointers: the buffers must stay alive until the file is written.
struct ExtractFile {
    const char* name;
    const void* data;
    size_t len;
};

// Creates one new file in the folder and writes it whole; false after
// saying why. *made tells whether the file now exists.
bool createFile(const char* command, const char* dir, int dfd, const ExtractFile& f, bool* made)
{
    int fd = openat(dfd, f.name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    *made = fd >= 0;
    if (fd < 0) {
        QuError("%s: cannot create '%s/%s': %s", command, dir, f.name,
                errno == EEXIST ? "a file or link of that name is there already" : strerror(errno));
        return false;
    }
    bool written = writeAll(fd, f.data, f.len);
    int saved = errno;
    // close can report a write error that came late, which makes the file a failure too. After a
    // failed write its result is ignored, so the first error is the one printed.
    if (close(fd) != 0 && written) {
        written = false;
        saved = errno;
    }
    if (!written) QuError("%s: cannot write '%s/%s': %s", command, dir, f.name, strerror(saved));
    return written;
}

}  // namespace

bool QuExtractSignedParts(const char* command, const char* dir, const void* message,
                          size_t messageLen, const unsigned char* signature, size_t signatureLen,
                          X509* cert)
{
    // The PEM text is made before the folder is touched, so a failure here leaves nothing to
    // remove.
    const std::string certPem = QuCertificatePem(cert);
    if (certPem.empty()) {
        QuError("%s: cannot write the certificate as PEM text", command);
        return false;
    }
    int dfd = openFolder(command, dir);
    if (dfd < 0) return false;
    const ExtractFile files[] = {
        {"content.bin", message, messageLen},
        {"signature.bin", signature, signatureLen},
        {"cert.pem", certPem.data(), certPem.size()},
    };
    // Counts files created, including one whose writing then failed, so it is the length of the
    // prefix of files to undo. If cert.pem is there already, made is 2: content.bin and
    // signature.bin are removed and the existing cert.pem is left alone.
    size_t made = 0;
    bool ok = true;
    for (const ExtractFile& f : files) {
        bool exists = false;
        ok = createFile(command, dir, dfd, f, &exists);
        if (exists) ++made;
        if (!ok) break;
    }
    if (!ok) {
        for (size_t i = 0; i < made; ++i) unlinkat(dfd, files[i].name, 0);
    }
    close(dfd);
    return ok;
}
