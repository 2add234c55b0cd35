// No key, passphrase or PIN in a core file: QorTool and qorutil are held
// (SIGSTOP, through the fault shim) at the moment they start writing their
// output, with an unlimited core file limit. gcore then takes a real core of
// the held process, which is searched for the key's private parts: by then
// the key must be gone. Then a SIGSEGV ends the process, which must leave no
// core file: the process has made itself non-dumpable and zeroed its core
// limit before it read anything secret.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <string>
#include <vector>

#include "elf_test_support.h"
#include "sign_fixture.h"

namespace {

#ifdef QOR_SANITIZED_PROGRAMS
// A sanitizer reserves terabytes of address space for its allocator, which
// gcore would write out in full: the memory of the held process is searched
// in the builds without one, and only the kernel's core is checked here.
constexpr bool kTakeACoreOfTheHeldProcess = false;
#else
constexpr bool kTakeACoreOfTheHeldProcess = true;
#endif
// What gcore may write at most (ulimit -f, in the shell's blocks of 512 or
// 1024 bytes): a core of these programs is a few megabytes, and a runaway
// one must not fill the disk.
constexpr long kMaxCoreBlocks = 1L << 20;

std::string sh(const std::string& s) { return "'" + s + "'"; }

// A secret as it may sit in memory: its bytes, and for a big number also
// the reverse (OpenSSL keeps numbers as little-endian words).
struct Secret {
    std::string name;
    Bytes bytes;
};

// The private parts of a PEM RSA key, read through libcrypto.
std::vector<Secret> privateParts(const std::string& keyPem)
{
    std::vector<Secret> parts;
    FILE* f = fopen(keyPem.c_str(), "r");
    EVP_PKEY* key = f != nullptr ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
    if (f != nullptr) fclose(f);
    EXPECT_NE(key, nullptr) << keyPem;
    if (key == nullptr) return parts;
    const char* names[] = {OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                           OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                           OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    for (const char* name : names) {
        BIGNUM* bn = nullptr;
        EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1) << name;
        Bytes b(static_cast<size_t>(BN_num_bytes(bn)));
        BN_bn2bin(bn, b.data());
        BN_clear_free(bn);
        parts.push_back({name, b});
    }
    EVP_PKEY_free(key);
    return parts;
}

// Where 24 bytes from the middle of the secret, in either order, occur in
// the image; empty when nowhere.
std::string foundIn(const std::string& image, const Secret& s)
{
    const size_t window = std::min<size_t>(24, s.bytes.size());
    const size_t from = (s.bytes.size() - window) / 2;
    std::string forward(s.bytes.begin() + from, s.bytes.begin() + from + window);
    std::string backward(forward.rbegin(), forward.rend());
    if (image.find(forward) != std::string::npos) return s.name;
    if (image.find(backward) != std::string::npos) return s.name + " (little-endian)";
    return "";
}

struct HeldRun {
    bool heldAtTheWrite = false;
    std::string core;  // gcore's core of the held process
    std::string gcoreLog;
    bool dumpedCore = false;  // the kernel wrote a core at the SIGSEGV
    std::string coreFiles;    // core files found in the folder
    std::string log;          // the program's output
};

// Runs the program in dir, held at its first temporary file (the output's
// atomic replacement), takes a core with gcore (when kTakeACoreOfTheHeldProcess),
// then ends it with SIGSEGV.
HeldRun runHeldAtTheWrite(const std::string& program, const std::vector<std::string>& args,
                          const std::string& dir)
{
    HeldRun run;
    const std::string logPath = dir + "/run.log";
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        const struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
        setrlimit(RLIMIT_CORE, &unlimited);
        int in = open("/dev/null", O_RDONLY);
        int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || log < 0 || chdir(dir.c_str()) != 0) _exit(126);
        dup2(in, 0);
        dup2(log, 1);
        dup2(log, 2);
        setenv("LD_PRELOAD", QOR_FAULT_SHIM_PATH, 1);
        setenv("QOR_SIGNAL", "STOP", 1);
        setenv("QOR_SIGNAL_AT", "tmpfile", 1);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, WUNTRACED);
    run.heldAtTheWrite = WIFSTOPPED(status);
    if (run.heldAtTheWrite && kTakeACoreOfTheHeldProcess) {
        const std::string prefix = dir + "/gcore";
        const std::string core = prefix + "." + std::to_string(pid);
        ShellStatus("ulimit -f " + std::to_string(kMaxCoreBlocks) + "; gcore -o " + sh(prefix) +
                    " " + std::to_string(pid) + " > " + sh(dir + "/gcore.log") + " 2>&1");
        run.gcoreLog = ReadText(dir + "/gcore.log");
        run.core = ReadText(core);
        unlink(core.c_str());
    }
    if (run.heldAtTheWrite) {
        kill(pid, SIGSEGV);
        kill(pid, SIGCONT);
        waitpid(pid, &status, 0);
        run.dumpedCore = WIFSIGNALED(status) && WCOREDUMP(status);
    }
    run.coreFiles = RunCommand("cd " + sh(dir) + " && ls -A | grep '^core' || true");
    run.log = ReadText(logPath);
    return run;
}

struct Row {
    const char* what;
    std::string program;
    std::vector<std::string> args;
    std::vector<Secret> secrets;  // searched in gcore's core
};

TEST(CoreFiles, NoKeyPassphraseOrPinInACoreTakenAtTheWrite)
{
    const std::string corePattern = ReadText("/proc/sys/kernel/core_pattern");
    // A pipe hands the core to a program instead of the folder: this test
    // would then see no core even from a dumpable process.
    ASSERT_FALSE(corePattern.empty() || corePattern[0] == '|')
        << "kernel.core_pattern is '" << corePattern
        << "'; this test needs cores written as files ('core')";
    ASSERT_EQ(ShellStatus("command -v gcore > /dev/null"), 0) << "gcore (gdb) is missing";
    const ModelKeyFiles& model = TestModelKey();
    const TestToken& token = SoftHsmToken();
    const std::string dir = ScratchDir();
    WriteText(dir + "/policy.conf", TwoBuildsConfig());
    ASSERT_EQ(ShellStatus("cp " + sh(FirstBuild()) + " " + sh(dir + "/vmlinux")), 0);
    StorageWithModelKey(dir);
    ASSERT_EQ(ShellStatus("cd " + sh(dir) + " && " + QORTOOL_PATH + " ssGen -o ss_policy_new.dat" +
                          " > /dev/null"),
              0);
    const std::string passphrase = "pipeline secret of the core test";
    WriteText(dir + "/passphrase", passphrase + "\n");
    ASSERT_EQ(ShellStatus("openssl pkcs8 -topk8 -in " + sh(model.keyPem) +
                          " -v2 aes-256-cbc -passout file:" + sh(dir + "/passphrase") + " -out " +
                          sh(dir + "/encrypted.pem")),
              0);
    const std::vector<Secret> key = privateParts(model.keyPem);
    std::vector<Secret> keyAndPassphrase = key;
    keyAndPassphrase.push_back({"the passphrase", Bytes(passphrase.begin(), passphrase.end())});
    const std::vector<Secret> d = {key[0]};
    const std::vector<std::string> sign = {"sign",    "--config", "policy.conf", "--image",
                                           "vmlinux", "--out",    "policy.dat"};
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> args = sign;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    // The token row checks only that no core is written: libp11's engine
    // keeps the PIN (in its context, and in the slot to log in again) until
    // OpenSSL's cleanup at exit, so a core at the write would hold it.
    const std::vector<Row> rows = {
        {"qorutil sign, encrypted key file", QORUTIL_PATH,
         with({"--key", "encrypted.pem", "--passphrase-file", "passphrase", "--cert",
               model.certPem}),
         keyAndPassphrase},
        {"qorutil sign, storage", QORUTIL_PATH, with({"--storage", "ss_policy.dat"}), d},
        {"qorutil sign, token",
         QORUTIL_PATH,
         with({"--key", token.keyUri, "--module", token.module, "--pin-file", token.pinFile}),
         {}},
        {"qorutil import-key",
         QORUTIL_PATH,
         {"import-key", "-p", "ss_policy_new.dat", "--key", "encrypted.pem", "--passphrase-file",
          "passphrase", "--cert", model.certPem},
         keyAndPassphrase},
        {"QorTool policyGen",
         QORTOOL_PATH,
         {"policyGen", "-t", "kernel", "-p", "ss_policy.dat", "-c", "policy.conf", "-v", "vmlinux",
          "-o", "policy.dat"},
         d},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        HeldRun run = runHeldAtTheWrite(r.program, r.args, dir);
        ASSERT_TRUE(run.heldAtTheWrite) << "it ended before writing: " << run.log;
        // Privileged gcore attaches to a non-dumpable process; anyone
        // else's attach is refused, which protects the key just as well.
        if (!kTakeACoreOfTheHeldProcess) {
            // The kernel's core below is the whole check in this build.
        } else if (geteuid() == 0) {
            ASSERT_GT(run.core.size(), 4096u) << run.gcoreLog;
            for (const Secret& s : r.secrets)
                EXPECT_EQ(foundIn(run.core, s), "") << "found in the core at the write";
        } else {
            EXPECT_TRUE(run.core.empty()) << "gcore attached to the process";
        }
        EXPECT_FALSE(run.dumpedCore) << "the kernel wrote a core";
        EXPECT_EQ(run.coreFiles, "") << "core files left in the folder";
        ShellStatus("cd " + sh(dir) + " && rm -f core core.*");
    }
}

}  // namespace
