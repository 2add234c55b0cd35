// atomic_file: see atomic_file.h.
#include "atomic_file.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// More links than this in a row are taken as a loop, as the kernel does.
constexpr int kMaxLinkHops = 40;

// The folder part of path ("." for a bare name), for the temporary file and
// the folder fsync.
std::string folderOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string baseOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Writes all len bytes, resuming after short writes and signals.
bool writeAll(int fd, const unsigned char* data, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// The kernel's rule for links in shared folders (fs.protected_symlinks),
// which following a link by hand would bypass: in a sticky world-writable
// folder such as /tmp only a link of our own or of the folder's owner is
// followed, so a link planted there cannot aim our write at another file.
bool isSharedFolder(const struct stat& dir)
{
    return (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & S_IWOTH) != 0;
}

bool mayFollow(const std::string& link, const struct stat& linkStat)
{
    struct stat dir;
    if (stat(folderOf(link).c_str(), &dir) != 0) return false;
    return !isSharedFolder(dir) || linkStat.st_uid == geteuid() || linkStat.st_uid == dir.st_uid;
}

// The file a replacement changes: path itself, or the file its chain of
// symbolic links ends at (which need not exist yet). Renaming over a link
// would turn it into a plain file and leave the file it names unchanged.
// False, with errno ELOOP for a chain that does not end or EACCES for a
// link that may not be followed.
bool finalTarget(const std::string& path, std::string* target)
{
    std::string current = path;
    for (int hops = 0; hops <= kMaxLinkHops; ++hops) {
        struct stat st;
        if (lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            *target = current;
            return true;
        }
        if (!mayFollow(current, st)) {
            errno = EACCES;
            return false;
        }
        std::vector<char> link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
        ssize_t n = readlink(current.c_str(), link.data(), link.size());
        if (n <= 0 || static_cast<size_t>(n) >= link.size()) {
            // Changed while we looked, or unreadable: the rename decides.
            *target = current;
            return true;
        }
        std::string next(link.data(), static_cast<size_t>(n));
        current = next[0] == '/' ? next : folderOf(current) + "/" + next;
    }
    errno = ELOOP;
    return false;
}

// Only a regular file (or none yet) is replaced. Renaming over a device,
// FIFO or socket would swap a system node such as /dev/null for a plain
// file holding our bytes. A folder is left to fail at the rename.
bool replaceable(const std::string& target)
{
    struct stat st;
    if (lstat(target.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return true;
    errno = EINVAL;
    return false;
}

// An existing regular file whose owner and mode a replacement keeps. In a
// shared folder (/tmp) a file planted by another user is treated as new, so
// our bytes are neither handed back to them nor left under their mode.
bool keepsOldFile(const char* path, const std::string& folder, struct stat* st)
{
    if (stat(path, st) != 0 || !S_ISREG(st->st_mode)) return false;
    if (st->st_uid == geteuid()) return true;
    struct stat dir;
    return stat(folder.c_str(), &dir) == 0 && !isSharedFolder(dir);
}

// Gives the new file the old file's owner and group, as rewriting it in
// place would have; only the owner or root can, so a refusal is ignored.
void keepOwner(int fd, const struct stat& old)
{
    if (old.st_uid == geteuid() && old.st_gid == getegid()) return;
    if (fchown(fd, old.st_uid, old.st_gid) != 0)
        (void)!fchown(fd, static_cast<uid_t>(-1), old.st_gid);
}

bool syncFolder(const std::string& folder)
{
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int rc = fsync(fd);
    int saved = errno;
    close(fd);
    errno = saved;
    return rc == 0;
}

// The mode a replacement gets: the old file's permission bits, or the
// requested mode less the umask for a new file. A file that holds a secret
// is 0600 whatever the old file's mode and the umask: its mode is the only
// thing that keeps the secret from the other users of a shared machine.
mode_t modeFor(const struct stat* old, mode_t newFileMode, bool secret)
{
    if (secret) return S_IRUSR | S_IWUSR;
    if (old != nullptr) return old->st_mode & 07777;
    mode_t mask = umask(0);
    umask(mask);
    return newFileMode & ~mask & 07777;
}

// The file the new contents are written to. Where the file system allows it
// (O_TMPFILE) the file has no name until it is complete, so a kill at any
// point leaves nothing behind; it gets a hidden name beside the target only
// for the moment between linking it in and renaming it over the target.
// Elsewhere it is that hidden name from the start.
struct TempFile {
    int fd = -1;
    std::string name;  // empty while the file has no name
};

// Catchable signals that would end the process (Ctrl-C, kill, a closed
// terminal) wait while the temporary file has a name, so no handler of ours
// is needed to remove it: they are delivered once it is renamed or removed.
class DeferredSignals {
public:
    DeferredSignals()
    {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, sig);
        held_ = pthread_sigmask(SIG_BLOCK, &set, &previous_) == 0;
    }
    ~DeferredSignals()
    {
        int saved = errno;
        if (held_) pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
        errno = saved;
    }
    DeferredSignals(const DeferredSignals&) = delete;
    DeferredSignals& operator=(const DeferredSignals&) = delete;

private:
    sigset_t previous_;
    bool held_ = false;
};

// Removes the temporary file and returns code with the first failure's errno.
int abandon(TempFile* tmp, int code)
{
    int saved = errno;
    if (tmp->fd >= 0) close(tmp->fd);
    tmp->fd = -1;
    if (!tmp->name.empty()) unlink(tmp->name.c_str());
    tmp->name.clear();
    errno = saved;
    return code;
}

// prefix followed by six random letters and digits, as mkstemp names are.
std::string randomName(const std::string& prefix)
{
    static const char kAlphabet[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char noise[6] = {};
    if (getrandom(noise, sizeof noise, 0) != static_cast<ssize_t>(sizeof noise)) {
        // No entropy source: the loop in nameTemporary still finds a free name.
        for (unsigned char& c : noise) c = static_cast<unsigned char>(rand());
    }
    std::string name = prefix;
    for (unsigned char c : noise) name += kAlphabet[c % (sizeof kAlphabet - 1)];
    return name;
}

// Opens an unnamed file in folder. False with errno EOPNOTSUPP, or EISDIR
// from kernels that predate O_TMPFILE, where the file system cannot.
bool createUnnamed(const std::string& folder, TempFile* tmp)
{
    tmp->fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    return tmp->fd >= 0;
}

bool unnamedUnsupported(int error) { return error == EOPNOTSUPP || error == EISDIR; }

// The fallback: a hidden name beside the target from the start. mkstemp
// creates the file 0600, so a secret is never readable by others while it
// is being written; the final mode is set before the rename.
bool createNamed(const std::string& namePrefix, TempFile* tmp)
{
    std::string templ = namePrefix + "XXXXXX";
    tmp->fd = mkostemp(&templ[0], O_CLOEXEC);
    if (tmp->fd < 0) return false;
    tmp->name = templ;
    return true;
}

// Links the complete unnamed file in under a fresh hidden name.
bool nameTemporary(const std::string& namePrefix, TempFile* tmp)
{
    if (!tmp->name.empty()) return true;
    char procPath[40];
    snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", tmp->fd);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = randomName(namePrefix);
        int rc = linkat(AT_FDCWD, procPath, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
        // Without /proc, linking the descriptor itself needs CAP_DAC_READ_SEARCH.
        if (rc != 0 && errno == ENOENT)
            rc = linkat(tmp->fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH);
        if (rc == 0) {
            tmp->name = name;
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

struct WholeBuffer {
    const unsigned char* data;
    size_t len;
};

bool writeWholeBuffer(int fd, void* context)
{
    const auto* b = static_cast<const WholeBuffer*>(context);
    return writeAll(fd, b->data, b->len);
}

int replaceWith(const char* path, mode_t newFileMode, bool secret, QorAtomicFill fill,
                void* context)
{
    if (path == nullptr || path[0] == '\0' || fill == nullptr) {
        errno = EINVAL;
        return QOR_ATOMIC_ERR_ARGUMENT;
    }
    std::string target;
    if (!finalTarget(path, &target) || !replaceable(target)) return QOR_ATOMIC_ERR_OPEN;
    const std::string folder = folderOf(target);
    // One look at the old file decides both its mode and its owner; a file
    // holding a secret keeps neither.
    struct stat old;
    const bool keepsOld = !secret && keepsOldFile(target.c_str(), folder, &old);
    const mode_t mode = modeFor(keepsOld ? &old : nullptr, newFileMode, secret);

    TempFile tmp;
    const std::string namePrefix = folder + "/." + baseOf(target) + ".tmp.";
    {
        std::optional<DeferredSignals> whileNamed;
        if (!createUnnamed(folder, &tmp)) {
            if (!unnamedUnsupported(errno)) return QOR_ATOMIC_ERR_OPEN;
            // The fallback file is named for the whole write.
            whileNamed.emplace();
            if (!createNamed(namePrefix, &tmp)) return QOR_ATOMIC_ERR_OPEN;
        }
        if (!fill(tmp.fd, context)) return abandon(&tmp, QOR_ATOMIC_ERR_WRITE);
        // A file holding a secret is never handed to another user: the new
        // file stays the writer's, whoever owned the old one.
        if (keepsOld) keepOwner(tmp.fd, old);
        if (fchmod(tmp.fd, mode) != 0) return abandon(&tmp, QOR_ATOMIC_ERR_OPEN);
        if (fsync(tmp.fd) != 0) return abandon(&tmp, QOR_ATOMIC_ERR_SYNC);
        if (!whileNamed) whileNamed.emplace();
        if (!nameTemporary(namePrefix, &tmp)) return abandon(&tmp, QOR_ATOMIC_ERR_OPEN);
        int fd = tmp.fd;
        tmp.fd = -1;
        if (close(fd) != 0) return abandon(&tmp, QOR_ATOMIC_ERR_WRITE);
        if (rename(tmp.name.c_str(), target.c_str()) != 0)
            return abandon(&tmp, QOR_ATOMIC_ERR_RENAME);
    }
    if (!syncFolder(folder)) return QOR_ATOMIC_ERR_DIR_SYNC;
    return QOR_ATOMIC_OK;
}

int replaceWithBuffer(const char* path, const void* data, size_t len, mode_t newFileMode,
                      bool secret)
{
    if (data == nullptr && len > 0) {
        errno = EINVAL;
        return QOR_ATOMIC_ERR_ARGUMENT;
    }
    WholeBuffer whole = {static_cast<const unsigned char*>(data), len};
    return replaceWith(path, newFileMode, secret, writeWholeBuffer, &whole);
}

}  // namespace

bool QorReplacementTarget(const char* path, char* out, size_t outSize)
{
    std::string target;
    if (path == nullptr || path[0] == '\0' || out == nullptr || !finalTarget(path, &target))
        return false;
    if (target.size() >= outSize) {
        errno = ENAMETOOLONG;
        return false;
    }
    memcpy(out, target.c_str(), target.size() + 1);
    return true;
}

int QorReplaceFileAtomicallyWith(const char* path, mode_t newFileMode, QorAtomicFill fill,
                                 void* context)
{
    return replaceWith(path, newFileMode, false, fill, context);
}

int QorReplaceFileAtomically(const char* path, const void* data, size_t len, mode_t newFileMode)
{
    return replaceWithBuffer(path, data, len, newFileMode, false);
}

int QorReplaceSecretFileAtomically(const char* path, const void* data, size_t len)
{
    return replaceWithBuffer(path, data, len, 0600, true);
}

int QorReplaceSecretFileAtomicallyWith(const char* path, QorAtomicFill fill, void* context)
{
    return replaceWith(path, 0600, true, fill, context);
}
