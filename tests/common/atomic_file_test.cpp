// Replacing files atomically: modes, contents, and what a failure leaves.
#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "atomic_file.h"
#include "temp_dir.h"

namespace {

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

mode_t modeOf(const std::string& path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

int entriesIn(const std::string& dir)
{
    int n = 0;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return -1;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") ++n;
    }
    closedir(d);
    return n;
}

mode_t currentUmask()
{
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

}  // namespace

TEST(ReplaceFileAtomically, NewFileGetsTheRequestedModeAndTheBytes)
{
    TempDir dir;
    const std::string path = dir.file("new.dat");
    const std::string bytes("a\0b\nc", 5);
    ASSERT_EQ(QorReplaceFileAtomically(path.c_str(), bytes.data(), bytes.size(), 0600),
              QOR_ATOMIC_OK);
    EXPECT_EQ(slurp(path), bytes);
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(entriesIn(dir.path()), 1) << "no temporary file may stay behind";
}

TEST(ReplaceFileAtomically, ReplacementKeepsTheOldFilesMode)
{
    TempDir dir;
    const std::string path = dir.file("old.dat");
    std::ofstream(path) << "old contents that are longer";
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    ASSERT_EQ(QorReplaceFileAtomically(path.c_str(), "new", 3, 0600), QOR_ATOMIC_OK);
    EXPECT_EQ(slurp(path), "new");
    EXPECT_EQ(modeOf(path), 0640u);
}

// A file holding a secret in the clear never keeps group or other bits.
// A secret is written 0600 whatever the old file's mode and the umask.
TEST(ReplaceFileAtomically, SecretFilesAreOwnerOnlyNewOrReplaced)
{
    TempDir dir;
    const struct {
        const char* name;
        mode_t before;  // 0: no file yet
        mode_t umask;
    } cases[] = {
        {"new.bin", 0, 0022},           {"open.bin", 0644, 0022},    {"group.bin", 0660, 0022},
        {"owner-read.bin", 0400, 0022}, {"planted.bin", 0666, 0077}, {"narrow.bin", 0, 0277},
    };
    for (const auto& c : cases) {
        const std::string path = dir.file(c.name);
        if (c.before != 0) {
            std::ofstream(path) << "old";
            ASSERT_EQ(chmod(path.c_str(), c.before), 0);
        }
        const mode_t old = umask(c.umask);
        const int rc = QorReplaceSecretFileAtomically(path.c_str(), "secret", 6);
        umask(old);
        ASSERT_EQ(rc, QOR_ATOMIC_OK) << c.name;
        EXPECT_EQ(slurp(path), "secret") << c.name;
        EXPECT_EQ(modeOf(path), 0600u) << c.name;
    }
}

// A secret written over another user's file is the writer's: the owner of
// the old file is not carried over, in any folder.
TEST(ReplaceFileAtomically, SecretFilesBelongToTheirWriter)
{
    ASSERT_EQ(geteuid(), 0u) << "changing a file's owner needs root";
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 02775), 0);
    const std::string path = dir.file("theirs.dat");
    std::ofstream(path) << "old";
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    ASSERT_EQ(QorReplaceSecretFileAtomically(path.c_str(), "secret", 6), QOR_ATOMIC_OK);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(ReplaceFileAtomically, EmptyContentsMakeAnEmptyFile)
{
    TempDir dir;
    const std::string path = dir.file("empty.dat");
    ASSERT_EQ(QorReplaceFileAtomically(path.c_str(), nullptr, 0, 0600), QOR_ATOMIC_OK);
    EXPECT_EQ(slurp(path), "");
}

TEST(ReplaceFileAtomically, FailuresLeaveTheTargetAndNoTemporaryFile)
{
    TempDir dir;
    // A missing folder: the temporary file cannot be made.
    EXPECT_EQ(QorReplaceFileAtomically(dir.file("missing/x.dat").c_str(), "x", 1, 0600),
              QOR_ATOMIC_ERR_OPEN);
    // A folder in the target's place: the rename fails, the folder stays.
    const std::string blocker = dir.file("blocker");
    ASSERT_EQ(mkdir(blocker.c_str(), 0700), 0);
    std::ofstream(blocker + "/inside") << "kept";
    EXPECT_EQ(QorReplaceFileAtomically(blocker.c_str(), "x", 1, 0600), QOR_ATOMIC_ERR_RENAME);
    EXPECT_EQ(slurp(blocker + "/inside"), "kept");
    EXPECT_EQ(entriesIn(dir.path()), 1);
    EXPECT_EQ(QorReplaceFileAtomically(nullptr, "x", 1, 0600), QOR_ATOMIC_ERR_ARGUMENT);
    EXPECT_EQ(QorReplaceFileAtomically(dir.file("y").c_str(), nullptr, 1, 0600),
              QOR_ATOMIC_ERR_ARGUMENT);
}

namespace {

// Writes "head", seeks 10 bytes on and writes "tail", or fails half way.
bool seekingFill(int fd, void* context)
{
    const bool failHalfWay = *static_cast<bool*>(context);
    if (write(fd, "head", 4) != 4) return false;
    if (failHalfWay) {
        errno = EIO;
        return false;
    }
    return lseek(fd, 14, SEEK_SET) == 14 && write(fd, "tail", 4) == 4;
}

}  // namespace

TEST(ReplaceFileAtomically, StreamingFillReplacesOnlyWhenItSucceeds)
{
    TempDir dir;
    const std::string path = dir.file("image");
    std::ofstream(path) << "old contents";
    bool failHalfWay = true;
    EXPECT_EQ(QorReplaceFileAtomicallyWith(path.c_str(), 0744, seekingFill, &failHalfWay),
              QOR_ATOMIC_ERR_WRITE);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(slurp(path), "old contents");
    EXPECT_EQ(entriesIn(dir.path()), 1) << "no temporary file may stay behind";

    failHalfWay = false;
    ASSERT_EQ(QorReplaceFileAtomicallyWith(path.c_str(), 0744, seekingFill, &failHalfWay),
              QOR_ATOMIC_OK);
    EXPECT_EQ(slurp(path), std::string("head\0\0\0\0\0\0\0\0\0\0tail", 18));
    EXPECT_EQ(QorReplaceFileAtomicallyWith(path.c_str(), 0744, nullptr, nullptr),
              QOR_ATOMIC_ERR_ARGUMENT);
}

namespace {

bool isLink(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

// A path that is a link (relative, absolute, chained, dangling) changes the
// file at the end of the chain; the links stay links.
TEST(ReplaceFileAtomically, ALinkKeepsPointingAtTheNewContents)
{
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("real").c_str(), 0700), 0);
    const std::string real = dir.file("real/store.dat");
    std::ofstream(real) << "old";
    ASSERT_EQ(chmod(real.c_str(), 0640), 0);
    ASSERT_EQ(symlink("real/store.dat", dir.file("relative").c_str()), 0);
    ASSERT_EQ(symlink(real.c_str(), dir.file("absolute").c_str()), 0);
    ASSERT_EQ(symlink("relative", dir.file("chained").c_str()), 0);
    for (const char* name : {"relative", "absolute", "chained"}) {
        const std::string link = dir.file(name);
        const std::string bytes = std::string("new via ") + name;
        ASSERT_EQ(QorReplaceFileAtomically(link.c_str(), bytes.data(), bytes.size(), 0600),
                  QOR_ATOMIC_OK)
            << name;
        EXPECT_TRUE(isLink(link)) << name;
        EXPECT_EQ(slurp(real), bytes) << name;
        EXPECT_EQ(modeOf(real), 0640u) << name;
    }
    EXPECT_EQ(entriesIn(dir.file("real")), 1) << "no temporary file may stay behind";

    ASSERT_EQ(symlink("real/later.dat", dir.file("dangling").c_str()), 0);
    ASSERT_EQ(QorReplaceFileAtomically(dir.file("dangling").c_str(), "made", 4, 0600),
              QOR_ATOMIC_OK);
    EXPECT_TRUE(isLink(dir.file("dangling")));
    EXPECT_EQ(slurp(dir.file("real/later.dat")), "made");

    ASSERT_EQ(symlink("loop-b", dir.file("loop-a").c_str()), 0);
    ASSERT_EQ(symlink("loop-a", dir.file("loop-b").c_str()), 0);
    EXPECT_EQ(QorReplaceFileAtomically(dir.file("loop-a").c_str(), "x", 1, 0600),
              QOR_ATOMIC_ERR_OPEN);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_TRUE(isLink(dir.file("loop-a")));
}

// Rewriting another user's file (root on a build farm) leaves it theirs,
// except in a shared folder.
TEST(ReplaceFileAtomically, ReplacementKeepsTheOwnerAndGroup)
{
    if (geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string path = dir.file("theirs.dat");
    std::ofstream(path) << "old";
    ASSERT_EQ(chown(path.c_str(), 65534, 65533), 0);
    ASSERT_EQ(QorReplaceFileAtomically(path.c_str(), "new", 3, 0600), QOR_ATOMIC_OK);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65533u);
    EXPECT_EQ(slurp(path), "new");

    // Not in a shared folder (/tmp): a file another user planted there is
    // not handed back to them holding our bytes.
    const std::string shared = dir.file("shared");
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const std::string planted = shared + "/out.bin";
    std::ofstream(planted) << "bait";
    ASSERT_EQ(chown(planted.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(planted.c_str(), 0644), 0);
    ASSERT_EQ(QorReplaceFileAtomically(planted.c_str(), "secret", 6, 0600), QOR_ATOMIC_OK);
    ASSERT_EQ(stat(planted.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 0777, 0600u & ~currentUmask());
}

// A device or FIFO in the target's place (directly or through a link) is
// refused and stays what it was: renaming over /dev/null as root would
// replace the system's null device with a plain file.
TEST(ReplaceFileAtomically, OnlyRegularFilesAreReplaced)
{
    TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(symlink("fifo", dir.file("to-fifo").c_str()), 0);
    std::vector<std::pair<std::string, mode_t>> nodes = {{fifo, S_IFIFO},
                                                         {dir.file("to-fifo"), S_IFIFO}};
    const std::string null = dir.file("null");
    if (geteuid() == 0 && mknod(null.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0)
        nodes.push_back({null, S_IFCHR});
    for (const auto& [path, type] : nodes) {
        EXPECT_EQ(QorReplaceFileAtomically(path.c_str(), "secret", 6, 0600), QOR_ATOMIC_ERR_OPEN)
            << path;
        EXPECT_EQ(errno, EINVAL) << path;
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & S_IFMT, type) << path;
    }
    EXPECT_EQ(entriesIn(dir.path()), static_cast<int>(nodes.size()))
        << "no temporary file may stay behind";
}

// In a sticky world-writable folder (/tmp) a link planted by another user
// is not followed, as the kernel refuses it to an open: the file it aims at
// stays untouched. The owner's own links there are still followed.
TEST(ReplaceFileAtomically, AnotherUsersLinkInASharedFolderIsRefused)
{
    if (geteuid() != 0) GTEST_SKIP() << "planting another user's link needs root";
    TempDir dir;
    const std::string shared = dir.file("shared");
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const std::string victim = dir.file("victim");
    std::ofstream(victim) << "precious";
    const std::string planted = shared + "/out.bin";
    ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
    ASSERT_EQ(lchown(planted.c_str(), 65534, 65534), 0);
    EXPECT_EQ(QorReplaceFileAtomically(planted.c_str(), "value", 5, 0600), QOR_ATOMIC_ERR_OPEN);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(slurp(victim), "precious");
    EXPECT_EQ(entriesIn(shared), 1);

    const std::string own = shared + "/own.bin";
    ASSERT_EQ(symlink(victim.c_str(), own.c_str()), 0);
    ASSERT_EQ(QorReplaceFileAtomically(own.c_str(), "mine", 4, 0600), QOR_ATOMIC_OK);
    EXPECT_EQ(slurp(victim), "mine");
}

namespace {

// Counts the folder's entries from inside the fill, while the new contents
// are being written.
struct PeekingFill {
    std::string dir;
    int entriesSeen = -1;
};

bool peekWhileFilling(int fd, void* context)
{
    auto* peek = static_cast<PeekingFill*>(context);
    peek->entriesSeen = entriesIn(peek->dir);
    return write(fd, "new", 3) == 3;
}

// The fill of a child that tells its parent it is writing, then waits to be
// killed in the middle of the write.
bool fillUntilKilled(int fd, void* context)
{
    const int ready = *static_cast<int*>(context);
    if (write(fd, "partial", 7) != 7) return false;
    char one = 1;
    if (write(ready, &one, 1) != 1) return false;
    for (;;) pause();
}

// Starts a child that replaces path and stops in its fill; returns once the
// child is writing.
pid_t childStoppedInFill(const std::string& path)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        int ready = pipeFds[1];
        QorReplaceFileAtomicallyWith(path.c_str(), 0600, fillUntilKilled, &ready);
        _exit(0);
    }
    close(pipeFds[1]);
    char one = 0;
    const bool writing = read(pipeFds[0], &one, 1) == 1;
    close(pipeFds[0]);
    return writing ? pid : -1;
}

}  // namespace

// While the new contents are written the temporary file has no name, so
// nothing another process lists or a kill interrupts can leave it behind.
TEST(ReplaceFileAtomically, TheTemporaryFileHasNoNameWhileItIsWritten)
{
    TempDir dir;
    PeekingFill peek{dir.path()};
    ASSERT_EQ(
        QorReplaceFileAtomicallyWith(dir.file("new.dat").c_str(), 0600, peekWhileFilling, &peek),
        QOR_ATOMIC_OK);
    EXPECT_EQ(peek.entriesSeen, 0);
    std::ofstream(dir.file("old.dat")) << "old";
    ASSERT_EQ(
        QorReplaceFileAtomicallyWith(dir.file("old.dat").c_str(), 0600, peekWhileFilling, &peek),
        QOR_ATOMIC_OK);
    EXPECT_EQ(peek.entriesSeen, 2) << "only the two targets";
    EXPECT_EQ(slurp(dir.file("old.dat")), "new");
}

// A signal that ends the process in the middle of a write, catchable or not,
// leaves the old file and nothing else.
TEST(ReplaceFileAtomically, AKilledWriteLeavesTheOldFileAndNoTemporaryFile)
{
    for (int sig : {SIGKILL, SIGTERM, SIGINT, SIGHUP}) {
        TempDir dir;
        const std::string path = dir.file("store.dat");
        std::ofstream(path) << "old contents";
        pid_t pid = childStoppedInFill(path);
        ASSERT_GT(pid, 0) << strsignal(sig);
        ASSERT_EQ(kill(pid, sig), 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << strsignal(sig);
        EXPECT_EQ(slurp(path), "old contents") << strsignal(sig);
        EXPECT_EQ(entriesIn(dir.path()), 1) << strsignal(sig) << ": a temporary file stayed";
    }
}
