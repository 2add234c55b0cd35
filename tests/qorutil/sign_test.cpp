// qorutil sign as a build pipeline runs it: from each key source (a
// storage, key files, a real SoftHSM2 token, a signing helper that calls
// openssl), the file it writes is the one QorTool policyGen writes for the
// same inputs, and openssl, the crypto manager and qorutil verify accept
// it. Then everything it must refuse, each with its exit status and its
// message naming the file and the cause, and nothing written.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "elf_test_support.h"
#include "sign_fixture.h"

namespace {

std::string sh(const std::string& s) { return "'" + s + "'"; }

// A folder holding "vmlinux" (the first build), "policy.conf" and
// "ss_policy.dat" with the model key: the names messages are checked with.
struct Workspace {
    std::string dir;
    Workspace()
    {
        dir = ScratchDir();
        EXPECT_EQ(ShellStatus("cp " + sh(FirstBuild()) + " " + sh(dir + "/vmlinux")), 0);
        WriteText(dir + "/policy.conf", TwoBuildsConfig());
        StorageWithModelKey(dir);
    }
    std::string at(const std::string& name) const { return dir + "/" + name; }
};

std::vector<std::string> signArgs(const std::vector<std::string>& source,
                                  const std::string& out = "policy.dat",
                                  const std::string& config = "policy.conf",
                                  const std::string& image = "vmlinux")
{
    std::vector<std::string> args = {"sign", "--config", config, "--image", image, "--out", out};
    args.insert(args.end(), source.begin(), source.end());
    return args;
}

mode_t currentUmask()
{
    mode_t old = umask(0);
    umask(old);
    return old;
}

// A shell script, made executable, as a signing helper.
std::string helperScript(const std::string& dir, const std::string& name, const std::string& body)
{
    std::string path = dir + "/" + name;
    WriteText(path, "#!/bin/sh\n" + body + "\n");
    chmod(path.c_str(), 0755);
    return path;
}

// Signs stdin with the model key through the openssl command line,
// refusing any algorithm but the one it is asked for.
std::string goodHelper(const std::string& dir)
{
    return helperScript(
        dir, "openssl-helper",
        "[ \"$1\" = rsa2048-pss-sha256 ] && [ -r \"$2\" ] || exit 9\n"
        "openssl dgst -sha256 -binary | openssl pkeyutl -sign -inkey " +
            sh(TestModelKey().keyPem) +
            " -pkeyopt digest:sha256 -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:32");
}

TEST(Sign, EveryKeySourceWritesWhatPolicyGenWrites)
{
    Workspace w;
    const ModelKeyFiles& model = TestModelKey();
    const TestToken& token = SoftHsmToken();
    std::string console = QorTool({"policyGen", "-t", "kernel", "-p", "ss_policy.dat", "-c",
                                   "policy.conf", "-v", "vmlinux", "-o", "reference.dat"},
                                  w.dir);
    ASSERT_NE(console.find("policy file generation success"), std::string::npos) << console;
    const std::string reference = WithoutSignature(ReadBytes(w.at("reference.dat")));
    const std::string encrypted = w.at("encrypted.pem");
    const std::string passphrase = w.at("passphrase");
    WriteText(passphrase, "pipeline secret\n");
    ASSERT_EQ(
        ShellStatus("openssl pkcs8 -topk8 -in " + sh(model.keyPem) +
                    " -v2 aes-256-cbc -passout file:" + sh(passphrase) + " -out " + sh(encrypted)),
        0);
    struct Row {
        const char* what;
        std::vector<std::string> source;
    };
    const std::vector<Row> rows = {
        {"storage", {"--storage", "ss_policy.dat"}},
        {"PEM key file", {"--key", model.keyPem, "--cert", model.certPem}},
        {"encrypted key file",
         {"--key", encrypted, "--passphrase-file", passphrase, "--cert", model.certPem}},
        {"token, certificate from the token",
         {"--key", token.keyUri, "--module", token.module, "--pin-file", token.pinFile}},
        {"token by label, certificate file",
         {"--key", "pkcs11:token=qor-test;object=model;type=private", "--module", token.module,
          "--pin-file", token.pinFile, "--cert", model.certPem}},
        {"signing helper", {"--signing-helper", goodHelper(w.dir), "--cert", model.certPem}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string out = w.at("signed.dat");
        unlink(out.c_str());
        ProcessResult p = Qorutil(signArgs(r.source, out), w.dir);
        ASSERT_EQ(p.exitStatus, 0) << p.out << p.err;
        EXPECT_NE(p.out.find("signed 6 kernel entries (2 sections, 4 symbols; 1 file entries, 1 "
                             "passed through)"),
                  std::string::npos)
            << p.out;
        EXPECT_EQ(WithoutSignature(ReadBytes(out)), reference);
        ExpectSignedPolicy(out, r.what);
        struct stat st;
        ASSERT_EQ(stat(out.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644 & ~currentUmask());
        // No key bytes in anything printed.
        char dHex[33];
        for (int i = 0; i < 16; ++i) snprintf(dHex + 2 * i, 3, "%02X", model.modelKey[256 + i]);
        EXPECT_EQ((p.out + p.err).find(dHex), std::string::npos);
    }
}

TEST(Sign, ReplacesAnOldPolicyAtomicallyKeepsItsModeAndLeavesTheStorage)
{
    Workspace w;
    WriteText(w.at("policy.dat"), "old policy");
    ASSERT_EQ(chmod(w.at("policy.dat").c_str(), 0640), 0);
    const Bytes storage = ReadBytes(w.at("ss_policy.dat"));
    ProcessResult p = Qorutil(signArgs({"--storage", "ss_policy.dat"}), w.dir);
    ASSERT_EQ(p.exitStatus, 0) << p.err;
    EXPECT_EQ(ReadBytes(w.at("ss_policy.dat")), storage) << "signing changed the storage";
    ExpectSignedPolicy(w.at("policy.dat"), "replaced");
    struct stat st;
    ASSERT_EQ(stat(w.at("policy.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    std::string left = RunCommand("ls -A " + sh(w.dir));
    EXPECT_EQ(left.find(".tmp"), std::string::npos) << left;

    ProcessResult missing =
        Qorutil(signArgs({"--storage", "ss_policy.dat"}, "no/such/folder/policy.dat"), w.dir);
    EXPECT_EQ(missing.exitStatus, 2);
    EXPECT_NE(missing.err.find("no/such/folder/policy.dat: cannot write the policy: No such file "
                               "or directory"),
              std::string::npos)
        << missing.err;
}

TEST(Sign, JsonResultNamesTheSourceAndTheCounts)
{
    Workspace w;
    ProcessResult p = Qorutil(signArgs({"--storage", "ss_policy.dat", "--json"}), w.dir);
    ASSERT_EQ(p.exitStatus, 0) << p.err;
    json_object* o = json_tokener_parse(p.out.c_str());
    ASSERT_NE(o, nullptr) << p.out;
    json_object* v = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(o, "ok", &v));
    EXPECT_TRUE(json_object_get_boolean(v));
    ASSERT_TRUE(json_object_object_get_ex(o, "kernelEntries", &v));
    EXPECT_EQ(json_object_get_int(v), 6);
    ASSERT_TRUE(json_object_object_get_ex(o, "keySource", &v));
    EXPECT_STREQ(json_object_get_string(v), "storage ss_policy.dat");
    json_object_put(o);
}

// Helpers that do not deliver: each is refused with its reason and nothing
// is written, an old policy included.
TEST(Sign, RefusesAHelperThatFailsOrPrintsNoGoodSignature)
{
    Workspace w;
    const ModelKeyFiles& model = TestModelKey();
    const std::string otherKey = w.at("other.pem");
    ASSERT_EQ(ShellStatus("openssl genpkey -quiet -algorithm RSA -pkeyopt rsa_keygen_bits:2048 "
                          "-out " +
                          sh(otherKey)),
              0);
    struct Row {
        const char* what;
        std::string body;
        std::string message;
    };
    const std::vector<Row> rows = {
        {"fails", "cat > /dev/null; echo 'token not present' >&2; exit 3",
         "the signing helper exited with status 3"},
        {"killed", "kill -9 $$", "the signing helper was killed by signal 9"},
        {"short", "cat > /dev/null; head -c 255 /dev/zero",
         "the signing helper printed 255 bytes, not a 256-byte signature"},
        {"long", "cat > /dev/null; head -c 257 /dev/zero",
         "the signing helper printed 257 bytes, not a 256-byte signature"},
        {"endless", "yes", "the signing helper printed more than 65536 bytes"},
        {"reads nothing, prints noise", "head -c 256 /dev/urandom",
         "the signature does not verify under the certificate's key"},
        {"another key",
         "openssl dgst -sha256 -binary | openssl pkeyutl -sign -inkey " + sh(otherKey) +
             " -pkeyopt digest:sha256 -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:32",
         "the signature does not verify under the certificate's key"},
        {"another salt length",
         "openssl dgst -sha256 -binary | openssl pkeyutl -sign -inkey " + sh(model.keyPem) +
             " -pkeyopt digest:sha256 -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:20",
         "the signature does not verify under the certificate's key"},
    };
    WriteText(w.at("policy.dat"), "old policy");
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string helper = helperScript(w.dir, "helper", r.body);
        std::vector<std::string> args = {"30", QORUTIL_PATH};
        std::vector<std::string> sign =
            signArgs({"--signing-helper", helper, "--cert", model.certPem});
        args.insert(args.end(), sign.begin(), sign.end());
        ProcessResult p = RunProcess("/usr/bin/timeout", args, w.dir);
        EXPECT_EQ(p.exitStatus, 1) << p.err;
        EXPECT_NE(p.err.find(r.message), std::string::npos) << p.err;
        EXPECT_NE(p.err.find("nothing written"), std::string::npos) << p.err;
        EXPECT_EQ(ReadText(w.at("policy.dat")), "old policy");
    }
    ProcessResult missing = Qorutil(
        signArgs({"--signing-helper", w.at("no-such-helper"), "--cert", model.certPem}), w.dir);
    EXPECT_EQ(missing.exitStatus, 1);
    EXPECT_NE(missing.err.find("exited with status 127 (cannot be run?)"), std::string::npos)
        << missing.err;
}

// The helper gets exactly the signed message and the certificate's path.
TEST(Sign, HelperGetsTheContentAndItsZeroByteAndTheCertificatePath)
{
    Workspace w;
    const ModelKeyFiles& model = TestModelKey();
    std::string helper = helperScript(
        w.dir, "recording-helper",
        "tee " + sh(w.at("message.bin")) +
            " | openssl dgst -sha256 -binary | openssl pkeyutl "
            "-sign -inkey " +
            sh(model.keyPem) +
            " -pkeyopt digest:sha256 -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:32\n"
            "echo \"$1 $2\" > " +
            sh(w.at("args.txt")));
    ProcessResult p =
        Qorutil(signArgs({"--signing-helper", helper, "--cert", model.certPem}), w.dir);
    ASSERT_EQ(p.exitStatus, 0) << p.err;
    SignedParts parts = ReadSignedParts(ReadBytes(w.at("policy.dat")));
    Bytes message(parts.plainContent.begin(), parts.plainContent.end());
    message.push_back(0);
    EXPECT_EQ(ReadBytes(w.at("message.bin")), message);
    EXPECT_EQ(ReadText(w.at("args.txt")), "rsa2048-pss-sha256 " + model.certPem + "\n");
}

// Whether a process is gone (or only a zombie nobody has reaped yet).
bool processGone(const std::string& pidText)
{
    std::string stat = ReadText("/proc/" + pidText + "/stat");
    size_t close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && stat.compare(close, 3, ") Z") == 0);
}

// sign waits for the helper itself, not for the end of its output: a
// helper that signs and leaves a child holding its standard output open is
// done when it exits, and one that never exits is killed with everything it
// started at the deadline. (The children leave standard error, which the
// test reads to its end, and hold standard output.) Each run is bounded by timeout(1), so that a
// sign that waits too long fails instead of hanging the suite.
TEST(Sign, HelperIsDoneWhenItExitsAndIsKilledWithItsGroupAtTheDeadline)
{
    Workspace w;
    const ModelKeyFiles& model = TestModelKey();
    const std::string leftover = w.at("leftover.pid");
    struct Row {
        const char* what;
        std::string body;
        std::vector<std::string> options;
        int exit;
        std::string message;
        double atMostSeconds;
    };
    const std::vector<Row> rows = {
        {"signs and leaves a child holding its output",
         "openssl dgst -sha256 -binary | openssl pkeyutl -sign -inkey " + sh(model.keyPem) +
             " -pkeyopt digest:sha256 -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:32\n"
             "sleep 30 2> /dev/null &\necho $! > " +
             sh(leftover),
         {},
         0,
         "signed 6 kernel entries",
         10},
        {"never exits, and its child neither",
         "cat > /dev/null; sleep 300 2> /dev/null &\necho $! > " + sh(leftover) + "\nwait",
         {"--helper-timeout", "1"},
         1,
         "the signing helper did not finish within 1 second (--helper-timeout) and was "
         "stopped; nothing written",
         10},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        unlink(leftover.c_str());
        std::string helper = helperScript(w.dir, "helper", r.body);
        std::vector<std::string> source = {"--signing-helper", helper, "--cert", model.certPem};
        source.insert(source.end(), r.options.begin(), r.options.end());
        std::vector<std::string> args = {"60", QORUTIL_PATH};
        std::vector<std::string> sign = signArgs(source);
        args.insert(args.end(), sign.begin(), sign.end());
        auto start = std::chrono::steady_clock::now();
        ProcessResult p = RunProcess("/usr/bin/timeout", args, w.dir);
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(p.exitStatus, r.exit) << p.err;
        EXPECT_NE((p.out + p.err).find(r.message), std::string::npos) << p.out << p.err;
        EXPECT_LT(took.count(), r.atMostSeconds);
        std::string child = ReadText(leftover);
        while (!child.empty() && child.back() == '\n') child.pop_back();
        ASSERT_FALSE(child.empty()) << "the helper did not start its child";
        if (r.exit != 0) {
            EXPECT_TRUE(processGone(child)) << "the helper's child outlived the deadline";
        } else {
            ShellStatus("kill " + child);
        }
    }
}

// A helper in a group of its own still has the terminal: sign, run in the
// foreground of a pseudo-terminal, lends it to the helper's group, which
// reads a PIN from /dev/tty instead of being stopped for reading from the
// background (and killed at the deadline).
TEST(Sign, AHelperMayAskForAPinOnTheTerminal)
{
    Workspace w;
    const ModelKeyFiles& model = TestModelKey();
    std::string helper = helperScript(
        w.dir, "pin-helper",
        "printf 'PIN: ' > /dev/tty; IFS= read -r pin < /dev/tty; [ \"$pin\" = 4321 ] || exit 8\n"
        "openssl dgst -sha256 -binary | openssl pkeyutl -sign -inkey " +
            sh(model.keyPem) +
            " -pkeyopt digest:sha256 -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:32");
    std::vector<std::string> args =
        signArgs({"--signing-helper", helper, "--cert", model.certPem, "--helper-timeout", "10"});
    std::vector<char*> argv = {const_cast<char*>(QORUTIL_PATH)};
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (chdir(w.dir.c_str()) != 0) _exit(126);
        execv(QORUTIL_PATH, argv.data());
        _exit(127);
    }
    ASSERT_EQ(write(master, "4321\n", 5), 5);
    std::string seen;
    char buf[4096];
    for (;;) {
        struct pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, 30000) <= 0) break;
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;  // EIO once the last holder of the terminal is gone
        seen.append(buf, static_cast<size_t>(n));
    }
    close(master);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << seen;
    EXPECT_EQ(WEXITSTATUS(status), 0) << seen;
    EXPECT_NE(seen.find("PIN: "), std::string::npos) << seen;
    EXPECT_NE(seen.find("signed 6 kernel entries"), std::string::npos) << seen;
}

// A key source that sign refuses: its exit status, the cause it names, and
// no policy written.
struct SourceRefusal {
    const char* what;
    std::vector<std::string> source;
    int exit;
    std::string message;
};

void ExpectSourceRefusals(const Workspace& w, const std::vector<SourceRefusal>& rows)
{
    for (const SourceRefusal& r : rows) {
        SCOPED_TRACE(r.what);
        ProcessResult p = Qorutil(signArgs(r.source), w.dir);
        EXPECT_EQ(p.exitStatus, r.exit) << p.err;
        EXPECT_NE(p.err.find(r.message), std::string::npos) << p.err;
        EXPECT_NE(access(w.at("policy.dat").c_str(), F_OK), 0) << "a policy was written";
    }
}

TEST(Sign, TokenRefusalsNameTheCause)
{
    Workspace w;
    const TestToken& token = SoftHsmToken();
    const std::vector<SourceRefusal> rows = {
        {"wrong PIN",
         {"--key", token.keyUri, "--module", token.module, "--pin-file", token.wrongPinFile},
         1,
         "no private key of this URI could be used on the token"},
        {"no such key",
         {"--key", "pkcs11:token=qor-test;id=%ff;type=private", "--module", token.module,
          "--pin-file", token.pinFile},
         1,
         "no private key of this URI could be used on the token"},
        {"certificate of another key",
         {"--key", token.keyUri, "--module", token.module, "--pin-file", token.pinFile, "--cert",
          w.at("other.cert.pem")},
         1,
         "is not the certificate of the token's key"},
        {"PIN in the URI",
         {"--key", token.keyUri + "?pin-value=4321", "--module", token.module},
         2,
         "the URI holds a PIN (pin-value)"},
        {"missing module",
         {"--key", token.keyUri, "--module", w.at("no-module.so"), "--pin-file", token.pinFile},
         2,
         "cannot load the PKCS#11 module"},
    };
    std::string otherKey, otherCert;
    MakeRsaKeyAndCert(w.dir, "other", 2048, &otherKey, &otherCert);
    ExpectSourceRefusals(w, rows);
}

// Keys that are no model key and options that do not fit together.
TEST(Sign, RefusesKeysThatAreNoModelKeyAndBadUsage)
{
    Workspace w;
    const ModelKeyFiles& model = TestModelKey();
    std::string rsa3072, rsa3072Cert, otherKey, otherCert;
    MakeRsaKeyAndCert(w.dir, "rsa3072", 3072, &rsa3072, &rsa3072Cert);
    MakeRsaKeyAndCert(w.dir, "other", 2048, &otherKey, &otherCert);
    const std::vector<SourceRefusal> rows = {
        {"RSA-3072 key",
         {"--key", rsa3072, "--cert", rsa3072Cert},
         1,
         "the key is RSA-3072; the model key must be RSA-2048"},
        {"RSA-3072 helper certificate",
         {"--signing-helper", "/bin/true", "--cert", rsa3072Cert},
         1,
         "the key is RSA-3072; the model key must be RSA-2048"},
        {"certificate of another key",
         {"--key", model.keyPem, "--cert", otherCert},
         1,
         "is not the certificate of"},
        {"no key source", {}, 2, "give exactly one key source"},
        {"two key sources",
         {"--storage", "ss_policy.dat", "--key", model.keyPem},
         2,
         "give exactly one key source"},
        {"certificate beside a storage",
         {"--storage", "ss_policy.dat", "--cert", model.certPem},
         2,
         "--cert does not go with --storage"},
        {"key file without certificate", {"--key", model.keyPem}, 2, "--key FILE needs --cert"},
        {"helper without certificate",
         {"--signing-helper", "/bin/true"},
         2,
         "--signing-helper needs --cert"},
        {"helper deadline without a helper",
         {"--storage", "ss_policy.dat", "--helper-timeout", "5"},
         2,
         "--helper-timeout goes only with --signing-helper"},
        {"helper deadline of zero",
         {"--signing-helper", "/bin/true", "--cert", model.certPem, "--helper-timeout", "0"},
         2,
         "--helper-timeout takes a whole number of seconds from 1 to 86400, not '0'"},
        {"helper deadline with a sign",
         {"--signing-helper", "/bin/true", "--cert", model.certPem, "--helper-timeout", "+5"},
         2,
         "not '+5'"},
        {"helper deadline of more than a day",
         {"--signing-helper", "/bin/true", "--cert", model.certPem, "--helper-timeout",
          "99999999999999999999"},
         2,
         "not '99999999999999999999'"},
        {"module with a key file",
         {"--key", model.keyPem, "--cert", model.certPem, "--module", "x.so"},
         2,
         "--module and --pin-file go only with"},
        {"a passphrase on the command line",
         {"--storage", "ss_policy.dat", "--passphrase", "x"},
         2,
         "unknown option '--passphrase'"},
    };
    ExpectSourceRefusals(w, rows);
    ProcessResult missing = Qorutil({"sign", "--storage", "ss_policy.dat"}, w.dir);
    EXPECT_EQ(missing.exitStatus, 2);
    EXPECT_NE(missing.err.find("--config CONF, --image VMLINUX and --out POLICY are all needed"),
              std::string::npos);
}

// Replaces the first occurrence of `from` in text.
std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// The configuration and input mistakes a pipeline meets, with the exit
// status and the message (and the same as one JSON object with --json);
// an old policy file stays as it was.
TEST(Sign, ConfigurationMistakesTable)
{
    Workspace w;
    const std::string config = TwoBuildsConfig();
    const std::string jiffies = R"("jiffies":{"SymbolType":"Kernel","KSymbolType":"Symbol"})";
    ASSERT_EQ(ShellStatus("strip -o " + sh(w.at("stripped")) + " " + sh(w.at("vmlinux"))), 0);
    ASSERT_EQ(ShellStatus("gzip -c " + sh(w.at("vmlinux")) + " > " + sh(w.at("vmlinux.gz"))), 0);
    ASSERT_EQ(mkdir(w.at("folder").c_str(), 0700), 0);
    ASSERT_EQ(mkfifo(w.at("fifo").c_str(), 0600), 0);
    Bytes bigEndian = ReadBytes(w.at("vmlinux"));
    bigEndian[5] = 2;  // EI_DATA: big-endian
    WriteBytes(w.at("vmlinux-be"), bigEndian);
    std::string empty = ScratchDir();
    QorTool({"ssGen", "-o", empty + "/ss_policy.dat"});
    Bytes storage = ReadBytes(w.at("ss_policy.dat"));
    Bytes foreign = storage;
    foreign[3] ^= 0x01;  // the device hash
    WriteBytes(w.at("foreign_ss_policy.dat"), foreign);
    Bytes damaged = storage;
    damaged[30] ^= 0x01;  // the header MAC
    WriteBytes(w.at("damaged_ss_policy.dat"), damaged);
    struct Row {
        const char* what;
        std::string config;  // empty: the good one
        std::string image;
        std::string storage;
        int exit;
        std::string message;
    };
    const std::vector<Row> rows = {
        {"unknown KSymbolType",
         replaced(config, jiffies, R"("jiffies":{"SymbolType":"Kernel","KSymbolType":"Symbl"})"),
         "vmlinux", "ss_policy.dat", 1,
         "policy.conf: entry \"jiffies\": unknown \"KSymbolType\" \"Symbl\" (known: Section, "
         "Symbol); did you mean Symbol?"},
        {"unknown SymbolType",
         replaced(config, jiffies, R"("jiffies":{"SymbolType":"Kernal","KSymbolType":"Symbol"})"),
         "vmlinux", "ss_policy.dat", 1,
         "policy.conf: entry \"jiffies\": unknown \"SymbolType\" \"Kernal\" (known: Kernel, "
         "File, LKM); did you mean Kernel?"},
        {"misspelt symbol", replaced(config, "\"jiffies\"", "\"jiffiez\""), "vmlinux",
         "ss_policy.dat", 1, "jiffiez: no such symbol in vmlinux; did you mean jiffies?"},
        {"misspelt section", replaced(config, "\".bss\"", "\".bsss\""), "vmlinux", "ss_policy.dat",
         1, ".bsss: no such section in vmlinux; did you mean .bss?"},
        {"no kernel entry",
         R"({"Content":{"Symbol":{"etc":{"SymbolType":"File","Path":"/etc"}}},"Integrity":{}})",
         "vmlinux", "ss_policy.dat", 1, "policy.conf: no kernel entry"},
        {"no Integrity", R"({"Content":{"Symbol":{}}})", "vmlinux", "ss_policy.dat", 1,
         "policy.conf: has no \"Integrity\" object"},
        {"not JSON", "{\"Content\":", "vmlinux", "ss_policy.dat", 2,
         "policy.conf: not a policy configuration"},
        {"stripped image", "", "stripped", "ss_policy.dat", 1,
         "stripped: no symbol table (a stripped image?)"},
        {"gzip file", "", "vmlinux.gz", "ss_policy.dat", 2,
         "vmlinux.gz: not an ELF file (gzip-compressed data"},
        {"directory", "", "folder", "ss_policy.dat", 2, "folder: a directory, not a kernel image"},
        {"FIFO as the image", "", "fifo", "ss_policy.dat", 2, "fifo: not a regular file"},
        {"FIFO as the storage", "", "vmlinux", "fifo", 2, "storage 'fifo' is not a regular file"},
        {"missing image", "", "absent", "ss_policy.dat", 2,
         "absent: cannot open: No such file or directory"},
        {"the configuration as the image", "", "policy.conf", "ss_policy.dat", 2,
         "policy.conf: not an ELF file"},
        {"big-endian image", "", "vmlinux-be", "ss_policy.dat", 2,
         "vmlinux-be: the ELF reader refuses it (IO error: It's not shared library or executable "
         "elf file (error 19): EI_DATA 2 at byte 0x5)"},
        {"storage without a key", "", "vmlinux", empty + "/ss_policy.dat", 1,
         empty + "/ss_policy.dat: holds no QOR_Model_key (qorutil import-key puts one in)"},
        {"storage of another device", "", "vmlinux", "foreign_ss_policy.dat", 2,
         "foreign_ss_policy.dat: made for another device"},
        {"damaged storage", "", "vmlinux", "damaged_ss_policy.dat", 2,
         "damaged_ss_policy.dat: damaged or changed"},
    };
    WriteText(w.at("policy.dat"), "old policy");
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        WriteText(w.at("policy.conf"), r.config.empty() ? config : r.config);
        std::vector<std::string> args =
            signArgs({"--storage", r.storage}, "policy.dat", "policy.conf", r.image);
        ProcessResult p = Qorutil(args, w.dir);
        EXPECT_EQ(p.exitStatus, r.exit) << p.err;
        EXPECT_NE(p.err.find("qorutil: sign: " + r.message), std::string::npos) << p.err;
        EXPECT_EQ(ReadText(w.at("policy.dat")), "old policy");

        args.push_back("--json");
        ProcessResult j = Qorutil(args, w.dir);
        EXPECT_EQ(j.exitStatus, r.exit);
        json_object* o = json_tokener_parse(j.out.c_str());
        ASSERT_NE(o, nullptr) << j.out;
        json_object* v = nullptr;
        ASSERT_TRUE(json_object_object_get_ex(o, "ok", &v));
        EXPECT_FALSE(json_object_get_boolean(v));
        ASSERT_TRUE(json_object_object_get_ex(o, "error", &v));
        EXPECT_NE(std::string(json_object_get_string(v)).find(r.message), std::string::npos);
        json_object_put(o);
    }
}

// --lenient passes an entry of an unknown kind through unresolved, as
// QorTool does: the same file as policyGen's.
TEST(Sign, LenientPassesUnknownKindsThroughAsPolicyGenDoes)
{
    Workspace w;
    const std::string jiffies = R"("jiffies":{"SymbolType":"Kernel","KSymbolType":"Symbol"})";
    WriteText(w.at("policy.conf"),
              replaced(TwoBuildsConfig(), jiffies,
                       R"("jiffies":{"SymbolType":"Kernel","KSymbolType":"Symbl"})"));
    ProcessResult p = Qorutil(signArgs({"--storage", "ss_policy.dat", "--lenient"}), w.dir);
    ASSERT_EQ(p.exitStatus, 0) << p.err;
    EXPECT_NE(p.out.find("signed 5 kernel entries (2 sections, 3 symbols; 1 file entries, 2 passed "
                         "through)"),
              std::string::npos)
        << p.out;
    QorTool({"policyGen", "-t", "kernel", "-p", "ss_policy.dat", "-c", "policy.conf", "-v",
             "vmlinux", "-o", "reference.dat"},
            w.dir);
    EXPECT_EQ(WithoutSignature(ReadBytes(w.at("policy.dat"))),
              WithoutSignature(ReadBytes(w.at("reference.dat"))));
    SignedParts parts = ReadSignedParts(ReadBytes(w.at("policy.dat")));
    EXPECT_NE(parts.plainContent.find(R"("jiffies":{"SymbolType":"Kernel","KSymbolType":"Symbl"})"),
              std::string::npos)
        << "the entry gained addresses";
}

// A 32-bit image: 8-digit addresses, readelf's, and policyGen's file.
TEST(Sign, ThirtyTwoBitImageAsPolicyGenAndReadelfSay)
{
    Workspace w;
    const std::string image = FixturePath("static_addr32");
    const std::vector<std::string> names = {"linux_banner", "init_task", "commit_creds"};
    std::string config = R"({"Content":{"Symbol":{".text":{"SymbolType":"Kernel",)"
                         R"("KSymbolType":"Section"})";
    for (const std::string& n : names)
        config += ",\"" + n + R"(":{"SymbolType":"Kernel","KSymbolType":"Symbol"})";
    WriteText(w.at("policy.conf"), config + R"(}},"Integrity":{}})");
    ProcessResult p = Qorutil(
        signArgs({"--storage", "ss_policy.dat"}, "policy.dat", "policy.conf", image), w.dir);
    ASSERT_EQ(p.exitStatus, 0) << p.err;
    QorTool({"policyGen", "-t", "kernel", "-p", "ss_policy.dat", "-c", "policy.conf", "-v", image,
             "-o", "reference.dat"},
            w.dir);
    EXPECT_EQ(WithoutSignature(ReadBytes(w.at("policy.dat"))),
              WithoutSignature(ReadBytes(w.at("reference.dat"))));
    ExpectSignedPolicy(w.at("policy.dat"), "32-bit");
    const std::string content = ReadSignedParts(ReadBytes(w.at("policy.dat"))).plainContent;
    for (const ReadelfSymbol& s : UniquelyNamedSymbols(image, ".symtab")) {
        if (std::find(names.begin(), names.end(), s.name) == names.end()) continue;
        char range[64];
        snprintf(range, sizeof range, R"("StartAddress":"%08llX","EndAddress":"%08llX")",
                 static_cast<unsigned long long>(s.value),
                 static_cast<unsigned long long>(s.value + s.size));
        EXPECT_NE(content.find(range), std::string::npos) << s.name << " " << range;
    }
}

}  // namespace
