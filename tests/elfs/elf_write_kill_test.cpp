// qorutil elf-add-section killed with SIGKILL at points spread over the
// write of a large image: the target keeps its old contents or has the
// complete new ones, and no temporary file is left beside it.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "elf_test_support.h"

namespace {

// The fixture with a non-loaded section of this many non-zero bytes, so
// that writing the image really writes them.
constexpr size_t kPayloadBytes = 128u << 20;
constexpr int kKillPoints = 8;

std::string largeImage(const std::string& dir)
{
    std::vector<unsigned char> payload(kPayloadBytes);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<unsigned char>(i % 251 + 1);
    WriteBytes(dir + "/payload", payload);
    const std::string image = dir + "/large";
    RunCommand("objcopy --add-section .debug_payload='" + dir + "/payload' '" +
               FixturePath("static_peek64") + "' '" + image + "'");
    unlink((dir + "/payload").c_str());
    return image;
}

pid_t startAddSection(const std::string& image, const std::string& data, const std::string& out)
{
    pid_t pid = fork();
    if (pid == 0) {
        execl(QORUTIL_PATH, QORUTIL_PATH, "elf-add-section", image.c_str(), data.c_str(),
              out.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

std::vector<std::string> entriesOf(const std::string& dir)
{
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
    return names;
}

// Bytes the process has handed to write calls so far, or -1 once it is gone.
long long bytesWrittenBy(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    long long value = 0;
    while (in >> key >> value) {
        if (key == "wchar:") return value;
    }
    return -1;
}

// Kills the run once it has written `threshold` bytes. True when the kill
// ended it (false when it ended first).
bool killAfter(pid_t pid, long long threshold)
{
    int status = 0;
    for (;;) {
        if (waitpid(pid, &status, WNOHANG) == pid) return false;
        long long written = bytesWrittenBy(pid);
        if (written >= threshold) break;
        usleep(50);
    }
    kill(pid, SIGKILL);
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return WIFSIGNALED(status);
}

TEST(ElfWriteKill, KilledAtAnyPointLeavesTheOldFileOrTheNewOneAndNoTemporary)
{
    const std::string work = ScratchDir();
    const std::string image = largeImage(work);
    WriteBytes(work + "/data.bin", {0x51, 0x52, 0x53});
    const std::string outDir = work + "/out";
    ASSERT_EQ(mkdir(outDir.c_str(), 0700), 0);
    const std::string out = outDir + "/vmlinux";

    // A complete run gives the new contents.
    pid_t pid = startAddSection(image, work + "/data.bin", out);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::vector<unsigned char> complete = ReadBytes(out);
    // Writing skips zeros, so the payload is what the bytes written count.
    const long long payload = static_cast<long long>(kPayloadBytes);

    const std::vector<unsigned char> old = {'o', 'l', 'd'};
    int interrupted = 0;
    // Points spread over the write, the last once all the payload is
    // written (in the last bytes, the flush or the rename).
    for (int k = 0; k <= kKillPoints; ++k) {
        SCOPED_TRACE("kill after " + std::to_string(k) + "/" + std::to_string(kKillPoints));
        WriteBytes(out, old);
        pid = startAddSection(image, work + "/data.bin", out);
        interrupted += killAfter(pid, payload * k / kKillPoints);
        EXPECT_EQ(entriesOf(outDir), std::vector<std::string>{"vmlinux"});
        std::vector<unsigned char> found = ReadBytes(out);
        EXPECT_TRUE(found == old || found == complete) << "a partial file in the target's place";
    }
    EXPECT_GE(interrupted, kKillPoints) << "the kills came too late to interrupt a write";
}

}  // namespace
