// A FIFO named as the kernel image, with no writer: every way in (the ELF
// library, policyGen's -v image, qorutil's elf-add-section and elf-patch)
// must refuse it as not a regular file at once instead of waiting in
// open(). Each runs in a child process under a time limit, so a
// regression fails the test rather than hanging it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "elf_parse.h"
#include "elf_test_support.h"
#include "elfs32_funcs.h"
#include "elfs64_funcs.h"
#include "option_table.h"
#include "policy_tool.h"
#include "process_runner.h"

namespace {

constexpr unsigned kSecondsAllowed = 20;

std::string makeFifo(const std::string& dir)
{
    std::string path = dir + "/vmlinux";
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
    return path;
}

// Runs `body` in a child that SIGALRM ends after the time allowed; the
// child's exit status is body's result.
int inChild(const std::function<int()>& body)
{
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        alarm(kSecondsAllowed);
        _exit(body());
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_FALSE(WIFSIGNALED(status)) << "the child waited on the FIFO until killed";
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ImageFifo, TheLibraryRefusesItAsAnImage)
{
    const std::string fifo = makeFifo(ScratchDir());
    EXPECT_EQ(inChild([&] {
                  bool refused = check_bit64(fifo.c_str()) == -1 &&
                                 check_bigendian(fifo.c_str()) == -1 &&
                                 elfs32_start(fifo.c_str(), 0) == nullptr &&
                                 elfs64_start(fifo.c_str(), 1) == nullptr;
                  return refused ? 0 : 1;
              }),
              0);
}

TEST(ImageFifo, PolicyGenRefusesItAsTheKernelImage)
{
    const std::string dir = ScratchDir();
    const std::string fifo = makeFifo(dir);
    const std::string config =
        R"({"Content":{"Symbol":{"start_kernel":{"SymbolType":"Kernel","KSymbolType":"Symbol"}}},)"
        R"("Integrity":{}})";
    WriteBytes(dir + "/policy.conf", std::vector<unsigned char>(config.begin(), config.end()));
    EXPECT_EQ(inChild([&] {
                  Options opt;
                  opt.set('c', dir + "/policy.conf");
                  opt.set('t', "kernel");
                  opt.set('v', fifo);
                  opt.set('o', dir + "/policy.dat");
                  SSCryptoContext ctx = {nullptr, nullptr, 0, 0};
                  // -302: the image's class cannot be read.
                  return RunPolicyTool(opt.get(), &ctx) == -302 ? 0 : 1;
              }),
              0);
    EXPECT_NE(access((dir + "/policy.dat").c_str(), F_OK), 0);
}

TEST(ImageFifo, QorutilEditCommandsRefuseItAsTheImage)
{
    const std::string dir = ScratchDir();
    const std::string fifo = makeFifo(dir);
    WriteBytes(dir + "/data.bin", {1, 2, 3, 4});
    const std::vector<std::vector<std::string>> commands = {
        {"elf-add-section", fifo, dir + "/data.bin", dir + "/out"},
        {"elf-patch", fifo, "0x1000", dir + "/data.bin", dir + "/out"},
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command[0]);
        std::vector<std::string> args = {std::to_string(kSecondsAllowed), QORUTIL_PATH};
        args.insert(args.end(), command.begin(), command.end());
        ProcessResult r = RunProcess("/usr/bin/timeout", args, dir);
        EXPECT_NE(r.exitStatus, 124) << "timed out waiting on the FIFO";
        EXPECT_EQ(r.exitStatus, 2) << r.err;
        EXPECT_NE(r.err.find(fifo), std::string::npos) << r.err;
        EXPECT_NE(access((dir + "/out").c_str(), F_OK), 0);
    }
}

}  // namespace
