// qorutil sign as a build pipeline runs it: from each key source (a
// storage, key files, a real SoftHSM2 token, a signing helper that calls
// openssl), the file it writes is the one QorTool policyGen writes for the
// same inputs, and openssl, the crypto manager and qorutil verify accept
// it. Then everything it must refuse, each with its exit status and its
// message naming the file and the cause, and nothing written.
#include <elf.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <poll.h>
#include <pty.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "elf_test_support.h"
#include "sign_fixture.h"

namespace {

// Puts a word in single quotes, so that the shell takes spaces, $ and other special characters in
// it as they are: /tmp/a b becomes '/tmp/a b'. A single quote inside s is not escaped, so paths
// given here must hold none.
std::string sh(const std::string& s) { return "'" + s + "'"; }

// A folder holding "vmlinux" (the first build), "policy.conf" and
// "ss_policy.dat" with the model key: the names messages are checked with.
struct Workspace {
    // The folder is also the working directory of the runs, so bare names such as policy.conf in
    // their arguments resolve here and come back in messages without a folder in front.
    std::string dir;
    // Checks with EXPECT because gtest's ASSERT macros cannot be used in a constructor: a failed
    // copy is recorded and the test body still runs. The path StorageWithModelKey returns is
    // dropped, as the storage's name in the folder is fixed.
    Workspace()
    {
        dir = ScratchDir();
        EXPECT_EQ(ShellStatus("cp " + sh(FirstBuild()) + " " + sh(dir + "/vmlinux")), 0);
        WriteText(dir + "/policy.conf", TwoBuildsConfig());
        StorageWithModelKey(dir);
    }
    // For the test's own file access. The programs under test run inside dir and can use bare
    // names; this process has another working directory and needs the folder in front.
    std::string at(const std::string& name) const { return dir + "/" + name; }
};

// The defaults are the names Workspace creates. Whatever is in source goes at the end unchanged,
// so callers also use it for options that are no key source, such as --json, --lenient or
// --helper-timeout.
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
    // The mask can be read only by setting it, so it is set to 0 for a moment and put back. It
    // belongs to the whole process: a file made by another thread between the two calls would get
    // no masking.
    mode_t old = umask(0);
    umask(old);
    return old;
}

// A shell script, made executable, as a signing helper.
std::string helperScript(const std::string& dir, const std::string& name, const std::string& body)
{
    std::string path = dir + "/" + name;
    // A script's exit status is that of its last command, so a body ending in an openssl pipeline
    // fails when the signing step fails, with no explicit exit. A name used before is written
    // over, which lets the table tests give each row its body under one name.
    WriteText(path, "#!/bin/sh\n" + body + "\n");
    chmod(path.c_str(), 0755);
    return path;
}

// Signs stdin with the model key through the openssl command line,
// refusing any algorithm but the one it is asked for.
std::string goodHelper(const std::string& dir)
{
    // The helper gets the algorithm as $1 and the certificate's path as $2, and exits 9 if the
    // first differs or the second cannot be read. The first openssl turns standard input into the
    // raw 32-byte SHA-256 digest; the second signs that digest, with a salt of 32 bytes. A salt of
    // 20 is refused, as the table of failing helpers shows.
    return helperScript(
        dir, "openssl-helper",
        "[ \"$1\" = rsa2048-pss-sha256 ] && [ -r \"$2\" ] || exit 9\n"
        "openssl dgst -sha256 -binary | openssl pkeyutl -sign -inkey " +
            sh(TestModelKey().keyPem) +
            " -pkeyopt digest:sha256 -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:32");
}

// QorTool signs the configuration and image once, and its file without the signature is the
// reference. Each row then signs the same inputs with another key source and must give the same
// bytes, so the key source can influence nothing but the signature.
TEST(Sign, EveryKeySourceWritesWhatPolicyGenWrites)
{
    Workspace w;
    const ModelKeyFiles& model = TestModelKey();
    const TestToken& token = SoftHsmToken();
    std::string console = QorTool({"policyGen", "-t", "kernel", "-p", "ss_policy.dat", "-c",
                                   "policy.conf", "-v", "vmlinux", "-o", "reference.dat"},
                                  w.dir);
    // QorTool exits 0 on failure too, so its success is read from its console text. This is fatal
    // because every row below compares with the file it wrote.
    ASSERT_NE(console.find("policy file generation success"), std::string::npos) << console;
    const std::string reference = WithoutSignature(ReadBytes(w.at("reference.dat")));
    const std::string encrypted = w.at("encrypted.pem");
    const std::string passphrase = w.at("passphrase");
    // The newline ends the passphrase and is no part of it: openssl's file: source takes the first
    // line without its line end. The encrypted row therefore passes only if qorutil drops the
    // newline as well.
    WriteText(passphrase, "pipeline secret\n");
    ASSERT_EQ(
        ShellStatus("openssl pkcs8 -topk8 -in " + sh(model.keyPem) +
                    " -v2 aes-256-cbc -passout file:" + sh(passphrase) + " -out " + sh(encrypted)),
        0);
    struct Row {
        const char* what;
        std::vector<std::string> source;
    };
    // The rows differ in where the certificate comes from, too: the storage row and the first
    // token row give no --cert, so it is taken from the storage or the token, while the others
    // name the certificate file.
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
        // The file of the row before must go: otherwise it could stand in for one that was not
        // written, and the mode check below would see a kept mode instead of that of a new file.
        unlink(out.c_str());
        ProcessResult p = Qorutil(signArgs(r.source, out), w.dir);
        ASSERT_EQ(p.exitStatus, 0) << p.out << p.err;
        // The 6 is the 2 sections plus the 4 symbols. The File entry and the entry passed through
        // are counted apart, as they get no addresses from the image.
        EXPECT_NE(p.out.find("signed 6 kernel entries (2 sections, 4 symbols; 1 file entries, 1 "
                             "passed through)"),
                  std::string::npos)
            << p.out;
        EXPECT_EQ(WithoutSignature(ReadBytes(out)), reference);
        ExpectSignedPolicy(out, r.what);
        struct stat st;
        ASSERT_EQ(stat(out.c_str(), &st), 0);
        // A new policy gets 0644 less the umask: 0644 under a umask of 022, 0600 under 077. The
        // umask is read here because the child inherits it from this process.
        EXPECT_EQ(st.st_mode & 0777, 0644 & ~currentUmask());
        // No key bytes in anything printed.
        char dHex[33];
        // Sixteen bytes of the key from offset 256 become 32 upper-case digits. Each call also
        // writes a zero byte, which the next one overwrites; the last lands at index 32, hence the
        // 33 characters of the buffer.
        for (int i = 0; i < 16; ++i) snprintf(dHex + 2 * i, 3, "%02X", model.modelKey[256 + i]);
        EXPECT_EQ((p.out + p.err).find(dHex), std::string::npos);
    }
}

TEST(Sign, ReplacesAnOldPolicyAtomicallyKeepsItsModeAndLeavesTheStorage)
{
    Workspace w;
    WriteText(w.at("policy.dat"), "old policy");
    // Under the common umask 022 a newly made policy would be 0644, so finding 0640 afterwards
    // shows that the mode was carried over from the file being replaced.
    ASSERT_EQ(chmod(w.at("policy.dat").c_str(), 0640), 0);
    const Bytes storage = ReadBytes(w.at("ss_policy.dat"));
    ProcessResult p = Qorutil(signArgs({"--storage", "ss_policy.dat"}), w.dir);
    ASSERT_EQ(p.exitStatus, 0) << p.err;
    EXPECT_EQ(ReadBytes(w.at("ss_policy.dat")), storage) << "signing changed the storage";
    ExpectSignedPolicy(w.at("policy.dat"), "replaced");
    struct stat st;
    ASSERT_EQ(stat(w.at("policy.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // The -A option lists names beginning with a dot as well, so a temporary file left under a
    // hidden name is found too.
    std::string left = RunCommand("ls -A " + sh(w.dir));
    EXPECT_EQ(left.find(".tmp"), std::string::npos) << left;

    // The folder does not exist, so the output cannot be created even though key, configuration
    // and image are good. The message repeats the path as it was given, followed by the system's
    // reason.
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
    // The parser returns null for text that is not JSON, which is why the result is checked before
    // use. The test owns o and releases it once at the end; v only borrows members of o, so it is
    // not released and is not valid after that.
    json_object* o = json_tokener_parse(p.out.c_str());
    ASSERT_NE(o, nullptr) << p.out;
    json_object* v = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(o, "ok", &v));
    EXPECT_TRUE(json_object_get_boolean(v));
    ASSERT_TRUE(json_object_object_get_ex(o, "kernelEntries", &v));
    EXPECT_EQ(json_object_get_int(v), 6);
    ASSERT_TRUE(json_object_object_get_ex(o, "keySource", &v));
    // The storage is named by the path from the command line, not by an absolute one.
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
    // The second key has the right size, 2048 bits, so its signature has the expected 256 bytes
    // and passes the length check. Only verifying it under the certificate can then tell it from a
    // good one.
    ASSERT_EQ(ShellStatus("openssl genpkey -quiet -algorithm RSA -pkeyopt rsa_keygen_bits:2048 "
                          "-out " +
                          sh(otherKey)),
              0);
    struct Row {
        const char* what;
        std::string body;
        std::string message;
    };
    // The short and long rows stand one byte on either side of the 256 a signature must have, and
    // the noise row has exactly 256, so it gets as far as verification. The endless row never
    // stops printing, so sign has to stop reading at its limit. Most bodies first read all of
    // standard input, so that sign can finish writing the message before the failure under test.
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
    // An old policy is in place before the first row and is read back after each one, so a run
    // that touched the output before it had a verified signature would show up as changed text.
    WriteText(w.at("policy.dat"), "old policy");
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string helper = helperScript(w.dir, "helper", r.body);
        // timeout(1) passes on the exit status of the program it runs and gives 124 when the 30
        // seconds are up. The check for status 1 below therefore also fails a sign that hangs.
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
    // A shell gives status 127 for a command it cannot find, and the message adds that hint. The
    // run ends with exit status 1, like the helpers above that start and then fail.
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
    // tee keeps a copy of standard input while passing it on to be signed, so the bytes recorded
    // are those the accepted signature covers. The arguments are written to a file, since standard
    // output must carry the signature alone.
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
    // The expected message is rebuilt from the policy that was written: its plain Content, then
    // one zero byte. The byte is added by hand because copying a std::string from begin to end
    // leaves out its terminator.
    SignedParts parts = ReadSignedParts(ReadBytes(w.at("policy.dat")));
    Bytes message(parts.plainContent.begin(), parts.plainContent.end());
    message.push_back(0);
    EXPECT_EQ(ReadBytes(w.at("message.bin")), message);
    EXPECT_EQ(ReadText(w.at("args.txt")), "rsa2048-pss-sha256 " + model.certPem + "\n");
}

// Whether a process is gone (or only a zombie nobody has reaped yet).
bool processGone(const std::string& pidText)
{
    // The line reads "123 (sleep) S ...", with the state after the command's name. The name may
    // itself hold a ')', so the last one is looked for; ") Z" there means a zombie. An empty text
    // is taken as no such process, and the npos test comes first because compare throws when its
    // position is past the end.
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
        // Ten seconds lies well above a normal run and the 1-second deadline, but below the 30 and
        // 300 seconds the children sleep. A sign that waited for the end of the helper's output
        // would go past it.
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
        // Removed before each run, so that the process id read afterwards was written by this
        // row's helper and not by the one before.
        unlink(leftover.c_str());
        std::string helper = helperScript(w.dir, "helper", r.body);
        std::vector<std::string> source = {"--signing-helper", helper, "--cert", model.certPem};
        source.insert(source.end(), r.options.begin(), r.options.end());
        std::vector<std::string> args = {"60", QORUTIL_PATH};
        std::vector<std::string> sign = signArgs(source);
        args.insert(args.end(), sign.begin(), sign.end());
        // The steady clock is used because a change of the system time during the run would
        // distort the measured seconds.
        auto start = std::chrono::steady_clock::now();
        ProcessResult p = RunProcess("/usr/bin/timeout", args, w.dir);
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(p.exitStatus, r.exit) << p.err;
        EXPECT_NE((p.out + p.err).find(r.message), std::string::npos) << p.out << p.err;
        EXPECT_LT(took.count(), r.atMostSeconds);
        // The id was written by echo, so it ends in a newline. That has to go before the text
        // becomes part of a /proc path or of a kill command.
        std::string child = ReadText(leftover);
        while (!child.empty() && child.back() == '\n') child.pop_back();
        ASSERT_FALSE(child.empty()) << "the helper did not start its child";
        // After the deadline sign should have killed the child along with the helper, so it must
        // be gone. After a successful run the child is expected to be still asleep, and the test
        // ends it here so that it does not stay for the rest of its 30 seconds. The result of kill
        // is not checked, as the child may have gone already.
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
    // Built before the fork, so the child has nothing left to allocate. The entries point into the
    // strings of args, which must not change or go away before execv; the list ends with a null
    // pointer, as execv requires.
    std::vector<char*> argv = {const_cast<char*>(QORUTIL_PATH)};
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    int master = -1;
    // forkpty starts the child in a new session with the pseudo-terminal as its controlling
    // terminal and as its three standard streams. This is what lets the helper open /dev/tty. The
    // null arguments leave out the terminal's name, its settings and its window size.
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    // The child is a copy of the test program, so if the program cannot be started it leaves by
    // _exit, which runs no exit handlers and flushes no copied output buffers. 126 and 127 tell a
    // failed chdir from a failed execv.
    if (pid == 0) {
        if (chdir(w.dir.c_str()) != 0) _exit(126);
        execv(QORUTIL_PATH, argv.data());
        _exit(127);
    }
    // The PIN is sent before the helper asks for it. It waits in the terminal's input until the
    // helper reads, and the newline completes the line that read takes.
    ASSERT_EQ(write(master, "4321\n", 5), 5);
    std::string seen;
    char buf[4096];
    // The output is read until the terminal has no holder left. Reading all of it matters, as a
    // child writing to a full terminal would block. If nothing arrives for 30 seconds the loop
    // gives up, so a stuck sign does not keep the test here.
    for (;;) {
        struct pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, 30000) <= 0) break;
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;  // EIO once the last holder of the terminal is gone
        seen.append(buf, static_cast<size_t>(n));
    }
    // Closing the master side hangs up the terminal, which sends SIGHUP to a sign that is still
    // running after the loop gave up. It therefore comes before the wait below, which has no time
    // limit.
    close(master);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The exit status has a meaning only if the process exited by itself, so a death by signal is
    // ruled out before WEXITSTATUS is used.
    ASSERT_TRUE(WIFEXITED(status)) << seen;
    EXPECT_EQ(WEXITSTATUS(status), 0) << seen;
    // The prompt was written to /dev/tty and the result line to standard output. Both arrive here
    // because they are the same terminal, and the prompt shows that the helper did reach it.
    EXPECT_NE(seen.find("PIN: "), std::string::npos) << seen;
    EXPECT_NE(seen.find("signed 6 kernel entries"), std::string::npos) << seen;
}

// A key source that sign refuses: its exit status, the cause it names, and
// no policy written.
struct SourceRefusal {
    const char* what;
    std::vector<std::string> source;
    // In the table that uses this type, 2 goes with options that do not fit together and 1 with a
    // key or certificate that was read but is not acceptable.
    int exit;
    // Looked for anywhere in standard error, so a row need give only the part that tells its cause
    // from the others.
    std::string message;
};

// The workspace must hold no policy.dat beforehand, as each row takes the absence of that file as
// proof that nothing was written. The checks are not fatal, so one failing row does not hide the
// rest.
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

// The first line a shell command prints (a path the system knows).
std::string firstLineOf(const std::string& dir, const std::string& command)
{
    const std::string out = dir + "/first-line.txt";
    // The status of a pipeline is that of its last command, here head, which succeeds even if the
    // command before it fails. Such a failure shows as an empty line instead, which the check
    // below reports.
    EXPECT_EQ(ShellStatus(command + " | head -n 1 > " + sh(out)), 0) << command;
    std::string line = ReadText(out);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    EXPECT_FALSE(line.empty()) << command;
    return line;
}

// A copy of the SoftHSM2 module in a folder of the given mode, the module
// itself of mode fileMode.
std::string moduleCopy(const std::string& dir, const std::string& name, mode_t folderMode,
                       mode_t fileMode)
{
    const std::string folder = dir + "/" + name;
    EXPECT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string module = folder + "/libsofthsm2.so";
    EXPECT_EQ(ShellStatus("cp " + sh(SoftHsmToken().module) + " " + sh(module)), 0);
    // The modes are set by chmod, as those given to mkdir or cp are cut by the umask, which would
    // take the write bits these copies are made for. The folder starts as 0700 and gets its final
    // mode last, once the module is in it.
    EXPECT_EQ(chmod(module.c_str(), fileMode), 0);
    EXPECT_EQ(chmod(folder.c_str(), folderMode), 0);
    return module;
}

// Each way a token source can fail, told apart by asking the module: its
// own message and exit status, no policy written, and no line on standard
// error without qorutil's prefix (the engine's lines are passed on, not
// printed raw).
TEST(Sign, TokenRefusalsNameTheCause)
{
    Workspace w;
    const TestToken& token = SoftHsmToken();
    const std::string emptyPin = w.at("empty-pin"), sharedPin = w.at("shared-pin");
    WriteText(emptyPin, "");
    WriteText(sharedPin, "4321\n");
    // Mode 0600 leaves emptiness as the one thing to refuse in this file, while the other file
    // holds a usable PIN and is refused for its 0666 mode. chmod sets both, as the umask would
    // otherwise decide.
    chmod(emptyPin.c_str(), 0600);
    chmod(sharedPin.c_str(), 0666);
    // A real shared library that is no PKCS#11 module: the loader accepts it and only the lookup
    // of C_GetFunctionList fails. This tests another step than the missing file does.
    const std::string zlib = firstLineOf(w.dir, "ls /usr/lib/$(gcc -print-multiarch)/libz.so.1");
    // A real module of another make, found through the package's file list. It loads and
    // initialises, but with no card it offers no token, so the refusal must speak of the token and
    // not of the module.
    const std::string opensc =
        firstLineOf(w.dir, "dpkg -L opensc-pkcs11 | grep '/opensc-pkcs11[.]so$'");
    const std::string openMod = moduleCopy(w.dir, "open", 0777, 0755);
    const std::string groupMod = moduleCopy(w.dir, "group", 0755, 0775);
    const std::string stickyMod = moduleCopy(w.dir, "sticky", 01777, 0755);
    // The group is given by number because the message prints it as "group 12345". Giving a file
    // to a group the process is not in needs root, so without that the test ends here.
    ASSERT_EQ(chown(groupMod.c_str(), geteuid(), 12345), 0);
    std::string otherKey, otherCert;
    MakeRsaKeyAndCert(w.dir, "other", 2048, &otherKey, &otherCert);
    struct Row {
        const char* what;
        std::vector<std::string> source;
        int exit;
        std::string message;
        const char* softhsmConf;  // null: the token's
    };
    // These sources carry no --cert, so the certificate has to come from the token. The rows that
    // need other options write out their list in full.
    auto with = [&](const std::string& uri, const std::string& module, const std::string& pin) {
        return std::vector<std::string>{"--key", uri, "--module", module, "--pin-file", pin};
    };
    // The exit status follows what failed: 1 when the module works but the token, PIN, key or
    // certificate does not fit, 2 when the module, the PIN file or the command line cannot be used
    // at all. The label rows misspell by swapped letters, and their messages list what the token
    // does hold, with the id in the URI's own %a1%b2 form.
    const std::vector<Row> rows = {
        {"wrong PIN", with(token.keyUri, token.module, token.wrongPinFile), 1,
         "token 'qor-test' refuses the PIN of " + token.wrongPinFile +
             ": CKR_PIN_INCORRECT: the PIN is wrong",
         nullptr},
        {"empty PIN file", with(token.keyUri, token.module, emptyPin), 2,
         "PIN file '" + emptyPin + "' is empty", nullptr},
        {"wrong token label",
         with("pkcs11:token=qor-tset;id=%a1%b2;type=private", token.module, token.pinFile), 1,
         "no token labelled 'qor-tset' in the module (tokens present: 'qor-test')", nullptr},
        {"wrong id", with("pkcs11:token=qor-test;id=%ff;type=private", token.module, token.pinFile),
         1,
         "token 'qor-test' holds no private key with id %ff (its private keys: id %a1%b2 "
         "label 'model')",
         nullptr},
        {"wrong key label",
         with("pkcs11:token=qor-test;object=modle;type=private", token.module, token.pinFile), 1,
         "token 'qor-test' holds no private key with label 'modle' (its private keys: id %a1%b2 "
         "label 'model')",
         nullptr},
        {"libz.so.1 as the module", with(token.keyUri, zlib, token.pinFile), 2,
         zlib + ": not a PKCS#11 module (" + zlib + ": undefined symbol: C_GetFunctionList)",
         nullptr},
        {"another vendor's module, with no card", with(token.keyUri, opensc, token.pinFile), 1,
         "no token labelled 'qor-test' in the module (it has no token)", nullptr},
        {"SOFTHSM2_CONF=/nonexistent", with(token.keyUri, token.module, token.pinFile), 2,
         token.module + ": the PKCS#11 module cannot be initialised: CKR_GENERAL_ERROR",
         "/nonexistent"},
        {"missing module", with(token.keyUri, w.at("no-module.so"), token.pinFile), 2,
         w.at("no-module.so") + ": cannot load the PKCS#11 module: No such file or directory",
         nullptr},
        {"bare module name", with(token.keyUri, "libsofthsm2.so", token.pinFile), 2,
         "--module 'libsofthsm2.so' is not an absolute path", nullptr},
        {"module in a folder every user can write", with(token.keyUri, openMod, token.pinFile), 2,
         "PKCS#11 module '" + openMod + "' is refused: its folder " + w.at("open") +
             ": every user can write it",
         nullptr},
        {"module another group can write", with(token.keyUri, groupMod, token.pinFile), 2,
         "PKCS#11 module '" + groupMod + "' is refused: group 12345 can write it", nullptr},
        {"PIN file every user can write", with(token.keyUri, token.module, sharedPin), 2,
         "PIN file '" + sharedPin + "' is refused: every user can write it", nullptr},
        {"certificate of another key",
         {"--key", token.keyUri, "--module", token.module, "--pin-file", token.pinFile, "--cert",
          w.at("other.cert.pem")},
         1,
         w.at("other.cert.pem") + " is not the certificate of the token's key",
         nullptr},
        {"PIN in the URI",
         {"--key", token.keyUri + "?pin-value=4321", "--module", token.module},
         2,
         "the URI holds a PIN (pin-value)",
         nullptr},
    };
    // Copied into a string because a later setenv may change or free what getenv returned.
    // SoftHsmToken() above has set the variable, so the pointer is not null here.
    const std::string conf = getenv("SOFTHSM2_CONF");
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // The variable is changed in this process because the program started next inherits it. It
        // is put back straight after the run, so that the following rows reach the real token
        // again.
        if (r.softhsmConf != nullptr) setenv("SOFTHSM2_CONF", r.softhsmConf, 1);
        ProcessResult p = Qorutil(signArgs(r.source), w.dir);
        setenv("SOFTHSM2_CONF", conf.c_str(), 1);
        EXPECT_EQ(p.exitStatus, r.exit) << p.err;
        EXPECT_NE(p.err.find("qorutil: sign: " + r.message), std::string::npos) << p.err;
        // Steps from line start to line start: for "qorutil: a\nqorutil: b\n" at is 0, then 11,
        // then 22, which is the size and ends the loop. The break is needed for a last line
        // without a newline, as find then returns npos, and npos + 1 is 0, which would start over
        // without end.
        for (size_t at = 0; at < p.err.size(); at = p.err.find('\n', at) + 1) {
            EXPECT_EQ(p.err.compare(at, 9, "qorutil: "), 0) << "a raw line: " << p.err;
            if (p.err.find('\n', at) == std::string::npos) break;
        }
        EXPECT_NE(access(w.at("policy.dat").c_str(), F_OK), 0) << "a policy was written";
    }
    // A module in a sticky folder every user can write (as /tmp) is ours to
    // use: others may add files there but not replace this one.
    ProcessResult sticky = Qorutil(signArgs(with(token.keyUri, stickyMod, token.pinFile)), w.dir);
    EXPECT_EQ(sticky.exitStatus, 0) << sticky.err;
    // An empty standard error means that the sticky folder draws no warning either, unlike the
    // readable PIN file below.
    EXPECT_EQ(sticky.err, "");
    // A PIN file others can read is used, with a warning.
    const std::string readablePin = w.at("readable-pin");
    WriteText(readablePin, "4321\n");
    chmod(readablePin.c_str(), 0644);
    ProcessResult readable =
        Qorutil(signArgs(with(token.keyUri, token.module, readablePin), "readable.dat"), w.dir);
    EXPECT_EQ(readable.exitStatus, 0) << readable.err;
    // The whole of standard error is compared, so the warning must be the one line printed, and
    // the run still succeeds with status 0.
    EXPECT_EQ(readable.err, "qorutil: sign: warning: PIN file '" + readablePin +
                                "' can be read by other users (chmod 600 it)\n");
}

// A module another user owns could be replaced by them at any time.
TEST(Sign, RefusesATokenModuleAnotherUserOwns)
{
    if (geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    Workspace w;
    const TestToken& token = SoftHsmToken();
    // With mode 0755 on both the folder and the module, nobody but the owner may write them. That
    // leaves the owner, changed in the next step, as the reason for the refusal.
    const std::string module = moduleCopy(w.dir, "theirs", 0755, 0755);
    ASSERT_EQ(chown(module.c_str(), 65534, 65534), 0);
    ProcessResult p = Qorutil(
        signArgs({"--key", token.keyUri, "--module", module, "--pin-file", token.pinFile}), w.dir);
    EXPECT_EQ(p.exitStatus, 2);
    EXPECT_NE(p.err.find("PKCS#11 module '" + module + "' is refused: it is owned by user "),
              std::string::npos)
        << p.err;
}

// Keys that are no model key and options that do not fit together.
TEST(Sign, RefusesKeysThatAreNoModelKeyAndBadUsage)
{
    Workspace w;
    const ModelKeyFiles& model = TestModelKey();
    std::string rsa3072, rsa3072Cert, otherKey, otherCert;
    // The 3072-bit key comes with its own matching certificate, so its size is all that is wrong
    // with it. The other key has the right size, so its certificate fails only because it belongs
    // to a different key than the model key it is given with.
    MakeRsaKeyAndCert(w.dir, "rsa3072", 3072, &rsa3072, &rsa3072Cert);
    MakeRsaKeyAndCert(w.dir, "other", 2048, &otherKey, &otherCert);
    // /bin/true prints nothing, so the rows that use it and expect a message about size or options
    // also show that these checks come before the helper's output is judged. The long deadline
    // does not fit in 64 bits and must be refused instead of wrapping round to a small number, and
    // "+5" is refused although C's number parsers accept a leading sign.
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
    // The check is for the three options together, so one message names all of them whichever is
    // absent; here all three are.
    ProcessResult missing = Qorutil({"sign", "--storage", "ss_policy.dat"}, w.dir);
    EXPECT_EQ(missing.exitStatus, 2);
    EXPECT_NE(missing.err.find("--config CONF, --image VMLINUX and --out POLICY are all needed"),
              std::string::npos);
}

// Replaces the first occurrence of `from` in text.
std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    size_t at = text.find(from);
    // A text that is not found counts as a failure. Without this the configuration would stay the
    // good one, and the row would fail later with a misleading message about the exit status.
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
    // Must match the entry in TwoBuildsConfig() character for character, with no spaces, or
    // replaced() reports that it did not find it.
    const std::string jiffies = R"("jiffies":{"SymbolType":"Kernel","KSymbolType":"Symbol"})";
    // The -o option writes the stripped copy to a file of its own and leaves vmlinux as it is,
    // since most rows still need its symbols.
    ASSERT_EQ(ShellStatus("strip -o " + sh(w.at("stripped")) + " " + sh(w.at("vmlinux"))), 0);
    ASSERT_EQ(ShellStatus("gzip -c " + sh(w.at("vmlinux")) + " > " + sh(w.at("vmlinux.gz"))), 0);
    ASSERT_EQ(mkdir(w.at("folder").c_str(), 0700), 0);
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here. The two
    // FIFO rows therefore return only if sign finds out the file's type without such an open.
    ASSERT_EQ(mkfifo(w.at("fifo").c_str(), 0600), 0);
    // Only one byte of the identification changes and the ELF magic stays, so the file passes as
    // ELF at first sight and the refusal has to come from the ELF reader, which names byte 0x5.
    Bytes bigEndian = ReadBytes(w.at("vmlinux"));
    bigEndian[5] = 2;  // EI_DATA: big-endian
    WriteBytes(w.at("vmlinux-be"), bigEndian);
    std::string empty = ScratchDir();
    // Made by ssGen with no import-key after it, so the storage is valid and opens but has no
    // model key. It needs its own folder, as the workspace's storage has the same file name.
    QorTool({"ssGen", "-o", empty + "/ss_policy.dat"});
    Bytes storage = ReadBytes(w.at("ss_policy.dat"));
    // Each bad storage starts from an unchanged copy and has one bit flipped, so each row meets a
    // single fault and the two messages, another device and damage, can be told apart.
    Bytes foreign = storage;
    foreign[3] ^= 0x01;  // the device hash
    WriteBytes(w.at("foreign_ss_policy.dat"), foreign);
    Bytes damaged = storage;
    damaged[30] ^= 0x01;  // the header MAC
    WriteBytes(w.at("damaged_ss_policy.dat"), damaged);
    struct Row {
        const char* what;
        // Put in place of policy.conf before the row's run, so it need not be valid JSON.
        std::string config;  // empty: the good one
        std::string image;
        std::string storage;
        int exit;
        std::string message;
    };
    // Status 1 goes with inputs that could be read but hold the wrong thing, such as an unknown
    // kind, a misspelt name, no symbol table or no key. Status 2 goes with files that cannot be
    // used as what they are given for. Each message begins with the file or entry it is about, as
    // it was typed.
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
        // Addresses in an entry that is never resolved would be signed as
        // they are, and no image could check them.
        {"LKM entry with addresses of its own",
         replaced(
             config, R"("Period":"60")",
             R"("Period":"60","StartAddress":"FFFFFFFFC0000000","EndAddress":"FFFFFFFFC0001000")"),
         "vmlinux", "ss_policy.dat", 1,
         "policy.conf: entry \"lkm\" (LKM) carries \"StartAddress\" or \"EndAddress\" of its own, "
         "but entries of its kind are not resolved in the image, so nothing would check them "
         "(--lenient passes it through)"},
        {"File entry with an address",
         replaced(config, R"("Path":"/etc/passwd")",
                  R"("Path":"/etc/passwd","EndAddress":"0000000000401000")"),
         "vmlinux", "ss_policy.dat", 1,
         "policy.conf: entry \"etc_passwd\" (File) carries \"StartAddress\" or \"EndAddress\""},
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
        // Written anew for every row, so that a broken configuration from one row does not carry
        // over into the next, which may be testing the image or the storage.
        WriteText(w.at("policy.conf"), r.config.empty() ? config : r.config);
        std::vector<std::string> args =
            signArgs({"--storage", r.storage}, "policy.dat", "policy.conf", r.image);
        ProcessResult p = Qorutil(args, w.dir);
        EXPECT_EQ(p.exitStatus, r.exit) << p.err;
        EXPECT_NE(p.err.find("qorutil: sign: " + r.message), std::string::npos) << p.err;
        EXPECT_EQ(ReadText(w.at("policy.dat")), "old policy");

        // The same command again, now reporting as JSON. The exit status must be the same, and the
        // error member on standard output holds the row's message, here looked for without the
        // "qorutil: sign: " prefix of the plain form.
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

// Every "did you mean" example of the README's pipeline part, run: the
// misspelt name put into the configuration in place of the one suggested
// gives exactly the README's line.
TEST(Sign, TheReadmesSuggestionExamplesHold)
{
    Workspace w;
    const std::string readme = ReadText(QOR_SOURCE_DIR "/README.md");
    // The backticks mark where an example begins and ends in the README. Group 1 is the name as
    // typed, which may hold no backtick or colon, group 2 is section or symbol, and group 3 is the
    // suggestion up to the question mark.
    const std::regex example(
        "`([^`:]+): no such (section|symbol) in vmlinux; did you mean ([^`?]+)\\?`");
    const std::string config = TwoBuildsConfig();
    int examples = 0;
    // The iterator keeps positions inside readme, so the text must live in a variable for as long
    // as the loop runs. The default-made iterator end marks that there are no more matches.
    for (std::sregex_iterator m(readme.begin(), readme.end(), example), end; m != end; ++m) {
        const std::string typed = (*m)[1], kind = (*m)[2], meant = (*m)[3];
        SCOPED_TRACE(m->str());
        // Ends in a comma because it is put in front of the entries the configuration already has.
        // Those stay in place, so the added name is the one mistake in an otherwise good document.
        const std::string entry = "\"" + typed +
                                  "\":{\"SymbolType\":\"Kernel\",\"KSymbolType\":\"" +
                                  (kind == "section" ? "Section" : "Symbol") + "\"},";
        WriteText(w.at("policy.conf"), replaced(config, "\"Symbol\":{", "\"Symbol\":{" + entry));
        ProcessResult p = Qorutil(signArgs({"--storage", "ss_policy.dat"}), w.dir);
        EXPECT_EQ(p.exitStatus, 1) << p.err;
        // The match includes both backticks; starting at 1 and taking two characters fewer removes
        // them. The comparison is for equality, so the README's line must be the whole of standard
        // error.
        EXPECT_EQ(p.err, "qorutil: sign: " + m->str().substr(1, m->length() - 2) + "\n");
        ++examples;
    }
    // If the README's wording changed so that the pattern no longer matched, the loop would run
    // zero times and the test would pass without checking anything. This count prevents that.
    EXPECT_GE(examples, 2) << "the README's examples moved";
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
    // Compared with the good configuration, one symbol has moved to the entries passed through: 4
    // symbols become 3, 6 kernel entries become 5, and 1 passed through becomes 2.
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
    // The text searched for includes the closing brace right after the kind, so an entry that had
    // been given StartAddress and EndAddress members would no longer match.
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
    // The section entry comes first, so that each symbol appended below can begin with a comma.
    // The braces left open here are closed when the file is written.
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
    // Names that occur once are used, so that there is no question which entry readelf and sign
    // mean by one.
    for (const ReadelfSymbol& s : UniquelyNamedSymbols(image, ".symtab")) {
        if (std::find(names.begin(), names.end(), s.name) == names.end()) continue;
        char range[64];
        // Eight upper-case digits, padded with zeros. The end is the first address after the
        // symbol: a value of 0x1000 and a size of 0x20 give 00001000 and 00001020.
        snprintf(range, sizeof range, R"("StartAddress":"%08llX","EndAddress":"%08llX")",
                 static_cast<unsigned long long>(s.value),
                 static_cast<unsigned long long>(s.value + s.size));
        EXPECT_NE(content.find(range), std::string::npos) << s.name << " " << range;
    }
}

}  // namespace

namespace {

std::string oneEntryConfig(const std::string& name, const std::string& kind)
{
    // Name and kind go into the text as they are, with no JSON escaping, which is enough for names
    // such as $a.0 or .comment but not for one with a quote or a backslash.
    return R"({"Content":{"Symbol":{")" + name + R"(":{"SymbolType":"Kernel","KSymbolType":")" +
           kind + R"("}}},"Integrity":{}})";
}

// The addresses a signed policy holds for its one entry.
std::string rangeOf(const std::string& policy)
{
    const std::string content = ReadSignedParts(ReadBytes(policy)).plainContent;
    // Cuts from "StartAddress" up to the entry's closing brace, which works because the document
    // has one entry and its addresses are its last members. An entry without addresses gives an
    // empty string.
    size_t at = content.find("\"StartAddress\"");
    return at == std::string::npos ? "" : content.substr(at, content.find('}', at) - at);
}

std::string rangeText(const std::string& start, const std::string& end)
{
    // Has the order and spacing of the members in plain Content, so it can be compared directly
    // with what rangeOf() cuts out.
    return "\"StartAddress\":\"" + start + "\",\"EndAddress\":\"" + end + "\"";
}

// Strict sign takes the entry a name means and refuses entries that describe
// no memory the kernel keeps; --lenient takes QorTool's first match. The
// images are gcc's (x86-64) and clang's (32-bit ARM); the entries readelf's.
TEST(Sign, EntriesThatMeanWhatTheySay)
{
    Workspace w;
    const std::string entries = FixturePath("entries64");
    const std::string arm = FixturePath("thumb_arm.o");
    // Entries of one name stay in the order readelf lists them, so index 0 is the first match.
    // Only .symtab counts; a name that is also in .dynsym would otherwise seem to occur twice.
    std::map<std::string, std::vector<ReadelfSymbol>> byName;
    for (const ReadelfSymbol& s : ReadelfSymbols(entries))
        if (s.table == ".symtab") byName[s.name].push_back(s);
    // Finds the first entry of a name with the given binding. For an unknown name the map gives an
    // empty list, the loop does nothing, and the failure is recorded while an empty symbol is
    // returned so that the test can go on.
    auto addressOf = [&](const std::string& name, const std::string& bind) {
        for (const ReadelfSymbol& s : byName[name])
            if (s.bind == bind) return s;
        ADD_FAILURE() << name << " " << bind;
        return ReadelfSymbol{};
    };
    const ReadelfSymbol globalKernPath = addressOf("kern_path", "GLOBAL");
    const ReadelfSymbol localKernPath = addressOf("kern_path", "LOCAL");
    // The kern_path row depends on this order. If the global entry came first, strict and lenient
    // signing would agree and the row could not tell them apart.
    ASSERT_LT(localKernPath.position, globalKernPath.position)
        << "the first match is the local one";
    std::vector<ReadelfSymbol> dups = byName["dup_local"];
    ASSERT_EQ(dups.size(), 2u);
    const ReadelfSymbol jiffies64 = addressOf("jiffies_64", "GLOBAL");
    char dupList[160];
    snprintf(dupList, sizeof dupList,
             "LOCAL OBJECT at 0x%llx (4 bytes), LOCAL OBJECT at 0x%llx (4 bytes)",
             static_cast<unsigned long long>(dups[0].value),
             static_cast<unsigned long long>(dups[1].value));
    char jiffiesAt[160];
    // jiffies is a second name for the address of jiffies_64 but has size 0, so the expected
    // message is built from the address of the sized symbol.
    snprintf(jiffiesAt, sizeof jiffiesAt,
             "jiffies: a symbol of size 0 at 0x%llx describes no bytes; did you mean jiffies_64, 8 "
             "bytes at the same address?",
             static_cast<unsigned long long>(jiffies64.value));
    struct Row {
        std::string image, name, kind;
        int strictStatus;
        std::string strictText;   // in stderr when refused, in stdout when signed
        std::string strictRange;  // when signed
        // Left empty where the range is not compared, as for .comment; the file is then still
        // compared with QorTool's.
        std::string lenientRange;
    };
    // The lenient column shows what the first match gives: NR_syscalls has its number as both
    // start and end, 451 or 0x1C3, with no bytes between. For ARM, a Thumb function's symbol value
    // has bit 0 set: thumb_func with value 0xD and size 6 becomes 0xC to 0x12. odd_object is data,
    // so its odd start of 1 stays, and with 3 bytes it ends at 4.
    const std::vector<Row> rows = {
        {entries, "kern_path", "Symbol", 0,
         "1 names have several symbol entries and took their one GLOBAL or WEAK entry; not the "
         "first entry (which --lenient and QorTool take) for 1: kern_path",
         rangeText(Hex16(globalKernPath.value), Hex16(globalKernPath.value + globalKernPath.size)),
         rangeText(Hex16(localKernPath.value), Hex16(localKernPath.value + localKernPath.size))},
        {entries, "dup_local", "Symbol", 1,
         std::string("dup_local: 2 symbol entries have this name, none of them GLOBAL or WEAK, so "
                     "which is meant is not clear: ") +
             dupList,
         "", rangeText(Hex16(dups[0].value), Hex16(dups[0].value + 4))},
        {entries, "jiffies", "Symbol", 1, jiffiesAt, "",
         rangeText(Hex16(jiffies64.value), Hex16(jiffies64.value))},
        {entries, "NR_syscalls", "Symbol", 1,
         "NR_syscalls: an absolute symbol (SHN_ABS): its value is a number, not an address of "
         "kernel memory",
         "", rangeText(Hex16(451), Hex16(451))},
        {entries, ".comment", "Section", 1,
         ".comment: the section is not allocated (no SHF_ALLOC): the running kernel does not keep "
         "it in memory",
         "", ""},
        {arm, "$a.0", "Symbol", 1,
         "$a.0: a mapping symbol (it marks where code or data of one kind begins) describes no "
         "bytes of the kernel",
         "", rangeText("00000000", "00000000")},
        {arm, "$d.1", "Symbol", 1, "$d.1: a mapping symbol", "", rangeText("00000008", "00000008")},
        // Thumb functions start at their value with bit 0 clear; data at odd
        // addresses and ARM functions stay.
        {arm, "thumb_func", "Symbol", 0, "signed 1 kernel entries",
         rangeText("0000000C", "00000012"), rangeText("0000000C", "00000012")},
        {arm, "thumb_next", "Symbol", 0, "signed 1", rangeText("00000012", "00000014"),
         rangeText("00000012", "00000014")},
        {arm, "odd_object", "Symbol", 0, "signed 1", rangeText("00000001", "00000004"),
         rangeText("00000001", "00000004")},
        {arm, "arm_func", "Symbol", 0, "signed 1", rangeText("00000000", "00000008"),
         rangeText("00000000", "00000008")},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        WriteText(w.at("one.conf"), oneEntryConfig(r.name, r.kind));
        ProcessResult strict = Qorutil(
            signArgs({"--storage", "ss_policy.dat"}, "strict.dat", "one.conf", r.image), w.dir);
        EXPECT_EQ(strict.exitStatus, r.strictStatus) << strict.err;
        if (r.strictStatus == 0) {
            EXPECT_NE(strict.out.find(r.strictText), std::string::npos) << strict.out;
            EXPECT_EQ(rangeOf(w.at("strict.dat")), r.strictRange);
        } else {
            EXPECT_NE(strict.err.find(r.strictText), std::string::npos) << strict.err;
            // Every strict refusal in this table must also mention --lenient, which the run below
            // shows to accept the same entry.
            EXPECT_NE(strict.err.find("--lenient"), std::string::npos) << strict.err;
        }
        ProcessResult lenient = Qorutil(signArgs({"--storage", "ss_policy.dat", "--lenient"},
                                                 "lenient.dat", "one.conf", r.image),
                                        w.dir);
        ASSERT_EQ(lenient.exitStatus, 0) << lenient.err;
        if (!r.lenientRange.empty()) {
            EXPECT_EQ(rangeOf(w.at("lenient.dat")), r.lenientRange);
        }
        // QorTool keeps the first match, Thumb functions mended alike.
        QorTool({"policyGen", "-t", "kernel", "-p", "ss_policy.dat", "-c", "one.conf", "-v",
                 r.image, "-o", "reference.dat"},
                w.dir);
        // Comparing the files without their signatures covers the whole document, including rows
        // such as .comment whose range is not looked at above.
        EXPECT_EQ(WithoutSignature(ReadBytes(w.at("lenient.dat"))),
                  WithoutSignature(ReadBytes(w.at("reference.dat"))));
    }
}

// verify --image takes the entry strict signing takes: a policy QorTool
// signed with the first match of a name differs from the image, and a name
// that means no one entry is named with its entries.
TEST(Sign, VerifyImageTakesTheOneGlobalEntry)
{
    Workspace w;
    const std::string entries = FixturePath("entries64");
    // Of the three names, kern_path is signed with its local entry but means the global one,
    // dup_local means no single entry, and jiffies_64 is plain. That gives the 2 of 3 below, with
    // jiffies_64 as the check that matching entries are not listed.
    WriteText(w.at("two.conf"),
              R"({"Content":{"Symbol":{"kern_path":{"SymbolType":"Kernel","KSymbolType":"Symbol"},)"
              R"("dup_local":{"SymbolType":"Kernel","KSymbolType":"Symbol"},)"
              R"("jiffies_64":{"SymbolType":"Kernel","KSymbolType":"Symbol"}}},"Integrity":{}})");
    QorTool({"policyGen", "-t", "kernel", "-p", "ss_policy.dat", "-c", "two.conf", "-v", entries,
             "-o", "first.dat"},
            w.dir);
    // No working directory is given, so this run starts in / and is passed full paths, not the
    // bare names used for signing.
    ProcessResult v = Qorutil(
        {"verify", "--cert", TestModelKey().certPem, "--image", entries, w.at("first.dat")});
    EXPECT_EQ(v.exitStatus, 1) << v.err;
    EXPECT_NE(v.out.find("2 of 3 kernel entries differ from the policy"), std::string::npos)
        << v.out;
    EXPECT_NE(v.out.find("kern_path (Symbol): policy"), std::string::npos) << v.out;
    EXPECT_NE(v.out.find("dup_local: 2 symbol entries have this name"), std::string::npos) << v.out;
    EXPECT_EQ(v.out.find("jiffies_64 (Symbol)"), std::string::npos) << v.out;
}

}  // namespace

namespace {

// static_addr64 with its ".strtab" moved a page past the file's old end,
// so that a file cut back to that end keeps every header but loses the
// string table: the reads of a lookup then meet the cut, not the open.
std::string imageWithLateStrings(const std::string& dir, size_t* oldEnd)
{
    const std::string fixture = FixturePath("static_addr64");
    std::vector<unsigned char> bytes = ReadBytes(fixture);
    *oldEnd = bytes.size();
    for (const ReadelfSection& s : ReadelfSections(fixture)) {
        if (s.name != ".strtab") continue;
        // Rounds up to a page start more than one page past the old end: 10000 bytes give (2 + 2)
        // * 4096 = 16384. The distance matters because reading a mapped file beyond its end raises
        // SIGBUS only from the next page on, while the rest of its last page reads as zeros.
        const size_t moved = (bytes.size() / 4096 + 2) * 4096;
        // Taken out as a copy first, because the resize may move the buffer the bytes stand in.
        // After it the vector is exactly moved bytes long, so inserting at the end puts the
        // strings at that offset.
        std::vector<unsigned char> strings(bytes.begin() + s.offset,
                                           bytes.begin() + s.offset + s.size);
        bytes.resize(moved, 0);
        bytes.insert(bytes.end(), strings.begin(), strings.end());
        Elf64_Ehdr e;
        memcpy(&e, bytes.data(), sizeof e);
        // Only the section's sh_offset, an 8-byte field in a 64-bit file, is changed to the new
        // place. The header table itself stays where it was, before the old end, and so survives
        // the cut.
        PutField(bytes, e.e_shoff + s.index * sizeof(Elf64_Shdr) + offsetof(Elf64_Shdr, sh_offset),
                 8, moved);
    }
    const std::string path = dir + "/late-strings";
    WriteBytes(path, bytes);
    return path;
}

// The image cut short while QorTool policyGen and qorutil sign read it (by
// the shim, just after they map it): each reports the failure as it reports
// any other (QorTool its failing last line, exit 0; qorutil exit 2 naming
// the cause) instead of dying of SIGBUS.
TEST(Sign, AnImageCutShortWhileItIsReadIsAFailureLikeAnyOther)
{
    Workspace w;
    WriteText(w.at("one.conf"), oneEntryConfig("init_task", "Symbol"));
    size_t oldEnd = 0;
    const std::string late = imageWithLateStrings(w.dir, &oldEnd);
    const Bytes lateBytes = ReadBytes(late);
    const Bytes plain = ReadBytes(FixturePath("static_addr64"));
    // The first cut removes what opening the image needs, so QorTool fails in InitElf. The second
    // leaves all headers whole, so opening succeeds and the failure comes only when a symbol's
    // name is looked up.
    struct Row {
        const char* what;
        const Bytes* image;
        size_t cutTo;
        std::string qorToolLine;  // QorTool's line for the failure
    } rows[] = {
        {"cut in the section headers", &plain, 4096, "InitElf(vmLinuxFName) returned -304"},
        {"cut in the string table a lookup reads", &lateBytes, oldEnd,
         "ParseSymbol error : init_task"},
    };
    // This process is already running, so the variable does not affect it; the programs it starts
    // inherit it and load the shim. The other two variables tell the shim which file to cut and to
    // what size.
    setenv("LD_PRELOAD", QOR_IMAGE_SHIM_PATH, 1);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string image = w.at("vmlinux-cut");
        setenv("QOR_IMAGE_FILE", image.c_str(), 1);
        setenv("QOR_TRUNCATE_TO", std::to_string(r.cutTo).c_str(), 1);
        WriteBytes(image, *r.image);
        ProcessResult tool = RunProcess(QORTOOL_PATH,
                                        {"policyGen", "-t", "kernel", "-p", "ss_policy.dat", "-c",
                                         "one.conf", "-v", image, "-o", "tool.dat"},
                                        w.dir);
        // QorTool exits 0 after a failure too, so this shows only that it ended by itself and was
        // not killed by a signal. The line checked next shows that it did notice the failure.
        EXPECT_EQ(tool.exitStatus, 0) << tool.out;
        EXPECT_NE(tool.out.find(r.qorToolLine), std::string::npos) << tool.out;
        // Makes sure the cut really took place during the run. The file on disk is shortened for
        // good, so it is written again in full before qorutil gets its turn.
        EXPECT_EQ(ReadBytes(image).size(), r.cutTo) << "the shim did not cut the image";
        WriteBytes(image, *r.image);
        ProcessResult sign =
            Qorutil(signArgs({"--storage", "ss_policy.dat"}, "util.dat", "one.conf", image), w.dir);
        EXPECT_EQ(sign.exitStatus, 2) << sign.err;
        EXPECT_NE(sign.err.find(image + ": the image changed while it was read"), std::string::npos)
            << sign.err;
        struct stat st;
        EXPECT_NE(stat(w.at("util.dat").c_str(), &st), 0) << "a policy was written";
    }
    // The variables would otherwise stay set for the tests that run later in this process, and
    // their programs would load the shim as well.
    unsetenv("LD_PRELOAD");
    unsetenv("QOR_IMAGE_FILE");
    unsetenv("QOR_TRUNCATE_TO");
}

}  // namespace

namespace {

// A whole document is resolved against the image opened once: QorTool
// policyGen and qorutil sign open it once for a policy of several kernel
// entries, not once per entry (qorutil first looks at its first bytes, by
// another open, to tell a compressed kernel apart).
TEST(Sign, TheImageIsOpenedOncePerDocument)
{
    Workspace w;
    const std::string log = w.at("opens.log");
    const std::string image = w.at("vmlinux");
    setenv("LD_PRELOAD", QOR_IMAGE_SHIM_PATH, 1);
    setenv("QOR_IMAGE_FILE", image.c_str(), 1);
    setenv("QOR_OPEN_LOG", log.c_str(), 1);
    // Counts the lines in the log, one for each open, and then deletes it so that the next program
    // starts from zero. It has to be called after each run, once that program has ended.
    auto opens = [&] {
        std::string text = ReadText(log);
        unlink(log.c_str());
        return std::count(text.begin(), text.end(), '\n');
    };
    QorTool({"policyGen", "-t", "kernel", "-p", "ss_policy.dat", "-c", "policy.conf", "-v", image,
             "-o", "tool.dat"},
            w.dir);
    const long byTool = opens();
    ProcessResult sign =
        Qorutil(signArgs({"--storage", "ss_policy.dat"}, "util.dat", "policy.conf", image), w.dir);
    const long bySign = opens();
    unsetenv("LD_PRELOAD");
    unsetenv("QOR_IMAGE_FILE");
    unsetenv("QOR_OPEN_LOG");
    // Fatal checks come after the variables are unset, because a failing ASSERT leaves the test at
    // once and would keep the shim loaded for later tests. A sign that failed early might also
    // open the image less often, so its success is settled before the counts are compared.
    ASSERT_EQ(sign.exitStatus, 0) << sign.err;
    EXPECT_NE(sign.out.find("signed 6 kernel entries"), std::string::npos) << sign.out;
    // With six kernel entries, opening the image for each entry would give at least six lines, so
    // the counts of 1 and 2 leave no room for that.
    EXPECT_EQ(byTool, 1);
    EXPECT_EQ(bySign, 2);
}

}  // namespace
