// The companion program as a user runs it: import-key over key and
// certificate files in every form openssl writes them, verify over a policy
// signed by QorTool and then tampered with, and list. Expected answers come
// from the openssl command line and libcrypto, not from the code under test.
#include <ctype.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "elf_test_support.h"
#include "process_runner.h"
#include "signing_test_support.h"

namespace {

// Runs the two command line programs as child processes and judges them by exit status, printed
// text and the bytes of the files they leave. A typical path makes a storage with QorTool, imports
// a key and certificate with qorutil, signs a sample policy from that storage, then hands the
// policy or a rewritten copy to verify. Key files and one signed policy are built on first use and
// shared by later tests, so they are read and copied but not changed; a storage that a test
// changes is made for that test. Refusals are checked both for their reason and for leaving
// storage as it was.
std::string sh(const std::string& s) { return "'" + s + "'"; }

// The child starts in the root folder unless cwd is given, so tests pass absolute paths; a
// relative one would not resolve against the folder the test program runs in.
ProcessResult qorutil(const std::vector<std::string>& args, const std::string& cwd = "/")
{
    return RunProcess(QORUTIL_PATH, args, cwd);
}

// QorTool always exits 0; its last line tells success.
std::string qortool(const std::vector<std::string>& args)
{
    // A wrong exit status is recorded with EXPECT because gtest's ASSERT macros return without a
    // value and so compile only in void functions. The console text is returned even then, and
    // callers judge it with succeeded() or compare it directly.
    ProcessResult r = RunProcess(QORTOOL_PATH, args, "/");
    EXPECT_EQ(r.exitStatus, 0);
    return r.out;
}

// Both conditions are needed: the word "success" alone could appear before a later error, and the
// absence of an error line alone would let an empty output pass.
bool succeeded(const std::string& console)
{
    return console.find("QorTool error") == std::string::npos &&
           console.find("success") != std::string::npos;
}

// A certificate for key valid from `fromDays` to `toDays` from now (an
// expired or a not yet valid one), made with libcrypto since the openssl
// command line cannot date one freely.
void writeDatedCert(const std::string& keyPem, const std::string& out, long fromDays, long toDays)
{
    FILE* f = fopen(keyPem.c_str(), "r");
    // An ASSERT here returns from this helper only. The caller carries on after the recorded
    // failure, so a missing output file can also show up later in whichever test uses it.
    ASSERT_NE(f, nullptr);
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    ASSERT_NE(key, nullptr);
    X509* x = X509_new();
    // The X.509 version field counts from zero, so the value 2 marks a version 3 certificate.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
    // The offset is in seconds from the current time: fromDays -2 gives -172800, which is two days
    // ago. With toDays -1 the validity ended yesterday, and with 1 and 30 it starts tomorrow.
    X509_gmtime_adj(X509_getm_notBefore(x), fromDays * 86400);
    X509_gmtime_adj(X509_getm_notAfter(x), toDays * 86400);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    // The first -1 makes libcrypto measure the string itself, the second appends the entry at the
    // end of the name, and the final 0 starts a new name component.
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("dated"), -1, -1, 0);
    // Issuer and subject are the same name, and the signing key is the one being certified, so the
    // result is self-signed.
    X509_set_issuer_name(x, name);
    // Signing comes after the version, serial, dates, key and names are set, because the signature
    // covers them; a field changed later would make it invalid. X509_sign returns the signature
    // length, or zero on failure.
    ASSERT_GT(X509_sign(x, key, EVP_sha256()), 0);
    f = fopen(out.c_str(), "w");
    ASSERT_NE(f, nullptr);
    PEM_write_X509(f, x);
    fclose(f);
    X509_free(x);
    EVP_PKEY_free(key);
}

// The key with its private exponent d changed (d + 2): n, e and the primes
// stay, so the model certificate still matches its public half.
void writeKeyWithWrongD(const std::string& keyPem, const std::string& out)
{
    FILE* f = fopen(keyPem.c_str(), "r");
    ASSERT_NE(f, nullptr);
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    ASSERT_NE(key, nullptr);
    // These are the OpenSSL 3 parameter names of an RSA key with two primes. The same name is used
    // to read a part from the good key and to push it into the new one, so the list must hold the
    // whole key.
    const char* names[] = {"n",
                           "e",
                           "d",
                           "rsa-factor1",
                           "rsa-factor2",
                           "rsa-exponent1",
                           "rsa-exponent2",
                           "rsa-coefficient1"};
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    // The builder refers to the pushed numbers until OSSL_PARAM_BLD_to_param copies them out, so
    // they are kept here and freed at the end instead of inside the loop.
    std::vector<BIGNUM*> parts;
    for (const char* n : names) {
        // The pointer starts as null so that EVP_PKEY_get_bn_param allocates a new number, which
        // this function then owns.
        BIGNUM* bn = nullptr;
        ASSERT_EQ(EVP_PKEY_get_bn_param(key, n, &bn), 1) << n;
        // A fitting d makes e times d leave 1 modulo p-1 and modulo q-1. With d + 2 the product
        // grows by 2e, so the remainder is no longer 1, while the modulus and public exponent
        // still match the certificate.
        if (strcmp(n, "d") == 0) BN_add_word(bn, 2);
        OSSL_PARAM_BLD_push_BN(bld, n, bn);
        parts.push_back(bn);
    }
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* bad = nullptr;
    ASSERT_EQ(EVP_PKEY_fromdata_init(ctx), 1);
    // Assembling the key from its parts has to succeed although d does not fit them; the
    // inconsistency is meant to be found by the program that imports the file.
    ASSERT_EQ(EVP_PKEY_fromdata(ctx, &bad, EVP_PKEY_KEYPAIR, params), 1);
    f = fopen(out.c_str(), "w");
    ASSERT_NE(f, nullptr);
    PEM_write_PrivateKey(f, bad, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(f);
    EVP_PKEY_free(bad);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    // The list includes the private exponent and the primes, so the numbers are wiped as they are
    // freed.
    for (BIGNUM* bn : parts) BN_clear_free(bn);
    EVP_PKEY_free(key);
}

// Every key and certificate file the tests import, made once.
struct KeyFiles {
    // Holds the files made by keyFiles(), and doubles as its marker: an empty dir means nothing
    // has been built yet.
    std::string dir;
    // The same model key in six encodings. An import of any of them therefore has to store
    // identical key bytes.
    std::string pkcs8Pem, pkcs1Pem, pkcs8Der, pkcs1Der, encryptedPem, encryptedDer;
    std::string rightPass, wrongPass;
    // All of these go with the model key: the certificates carry its public half, and wrongD keeps
    // its modulus and public exponent. A row that uses one of them differs from an accepted import
    // in a single respect.
    std::string certPem, certDer, expiredCert, futureCert, wrongD;
    // Matching pairs, so that a refusal comes from the size or the type of the key and not from a
    // certificate that belongs to another key.
    std::string rsa1024, rsa1024Cert, rsa3072, rsa3072Cert, ecKey, ecCert;
    std::string otherKey, otherCert;
};

// Returns one set of files shared by the whole test process. The set is built on the first call,
// which runs many openssl commands and generates several keys; callers must not change the files,
// or tests that run later would see the change.
const KeyFiles& keyFiles()
{
    static KeyFiles k;
    if (!k.dir.empty()) return k;
    // Set before the files exist, so a step that fails further down is reported once and not tried
    // again on the next call.
    k.dir = ScratchDir();
    const ModelKeyFiles& model = TestModelKey();
    // Builds a path from k.dir at the time of the call, so it can be used only after the folder
    // has been set.
    auto at = [&](const char* name) { return k.dir + "/" + name; };
    k.pkcs8Pem = model.keyPem;
    k.certPem = model.certPem;
    k.pkcs1Pem = at("pkcs1.pem");
    k.pkcs8Der = at("pkcs8.der");
    k.pkcs1Der = at("pkcs1.der");
    k.encryptedPem = at("encrypted.pem");
    k.encryptedDer = at("encrypted.der");
    k.rightPass = at("right.txt");
    k.wrongPass = at("wrong.txt");
    k.certDer = at("cert.der");
    k.expiredCert = at("expired.pem");
    // The file ends with a line break, while openssl takes only the first line, without that
    // break, as the passphrase. qorutil must read it the same way for the encrypted keys to open.
    // Both passphrase files have to exist before the commands below run.
    WriteText(k.rightPass, "correct horse battery\n");
    WriteText(k.wrongPass, "incorrect horse\n");
    // sh() puts single quotes round a path and escapes nothing within it, so a folder name holding
    // a single quote would break these commands.
    const std::string in = " -in " + sh(k.pkcs8Pem);
    const std::vector<std::string> commands = {
        "openssl rsa" + in + " -traditional -out " + sh(k.pkcs1Pem),
        "openssl rsa" + in + " -traditional -outform DER -out " + sh(k.pkcs1Der),
        "openssl pkey" + in + " -outform DER -out " + sh(k.pkcs8Der),
        "openssl pkcs8 -topk8" + in + " -v2 aes-256-cbc -passout file:" + sh(k.rightPass) +
            " -out " + sh(k.encryptedPem),
        "openssl pkcs8 -topk8" + in + " -v2 aes-256-cbc -outform DER -passout file:" +
            sh(k.rightPass) + " -out " + sh(k.encryptedDer),
        "openssl x509 -in " + sh(k.certPem) + " -outform DER -out " + sh(k.certDer),
        "openssl genpkey -quiet -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " +
            sh(at("ec.pem")),
        "openssl req -new -x509 -key " + sh(at("ec.pem")) + " -subj /CN=ec -days 2 -out " +
            sh(at("ec.cert.pem")),
    };
    // The commands run in the listed order, since the EC certificate is made from the EC key
    // written just before it. Their error output is dropped; on failure the command itself is
    // printed.
    for (const std::string& c : commands) EXPECT_EQ(ShellStatus(c + " 2>/dev/null"), 0) << c;
    k.ecKey = at("ec.pem");
    k.ecCert = at("ec.cert.pem");
    MakeRsaKeyAndCert(k.dir, "rsa1024", 1024, &k.rsa1024, &k.rsa1024Cert);
    MakeRsaKeyAndCert(k.dir, "rsa3072", 3072, &k.rsa3072, &k.rsa3072Cert);
    MakeRsaKeyAndCert(k.dir, "other", 2048, &k.otherKey, &k.otherCert);
    // Both dated certificates are made from the model key, so nothing but the validity period is
    // wrong with them.
    writeDatedCert(k.pkcs8Pem, k.expiredCert, -2, -1);
    k.futureCert = at("future.pem");
    writeDatedCert(k.pkcs8Pem, k.futureCert, 1, 30);
    k.wrongD = at("wrong-d.pem");
    writeKeyWithWrongD(k.pkcs8Pem, k.wrongD);
    // The oracle: openssl itself finds the key inconsistent (its exit status
    // does not say so; its text does).
    EXPECT_EQ(ShellStatus("openssl rsa -check -noout -in " + sh(k.wrongD) +
                          " 2>&1 | grep -q 'd e not congruent to 1'"),
              0);
    // The control for the check above: the untouched key gets a line reading exactly "RSA key ok"
    // from the same command. In both pipelines the status tested is that of grep, not of openssl.
    EXPECT_EQ(ShellStatus("openssl rsa -check -noout -in " + sh(k.pkcs8Pem) +
                          " 2>&1 | grep -qx 'RSA key ok'"),
              0);
    return k;
}

// A new storage file made by QorTool ssGen in a directory of its own.
std::string newStorage()
{
    // The file name matters because a storage's capacity goes with its name, which the test with a
    // link depends on. A folder for each storage also keeps its ".lock" neighbour apart from those
    // of other storages.
    std::string path = ScratchDir() + "/ss_policy.dat";
    EXPECT_TRUE(succeeded(qortool({"ssGen", "-o", path}))) << path;
    return path;
}

// Reads a value back through QorTool, so what qorutil stored is confirmed by the other program. A
// failed read gives empty bytes, which cannot equal the non-empty values the tests compare with.
Bytes readProperty(const std::string& storage, const std::string& name)
{
    std::string out = ScratchDir() + "/value";
    std::string console = qortool({"propertyRead", "-p", storage, "-r", name, "-o", out});
    if (!succeeded(console)) return Bytes();
    return ReadBytes(out);
}

TEST(ImportKey, EveryKeyFormAndEveryRefusal)
{
    const KeyFiles& k = keyFiles();
    const ModelKeyFiles& model = TestModelKey();
    struct Row {
        const char* what;
        std::string key;
        std::string cert;
        std::vector<std::string> extra;
        // In this table 1 means that the material was recognised but is not acceptable, such as a
        // wrong size or date, and 2 that a file is missing or is not the kind of thing it was
        // given as.
        int exit;
        std::string message;  // in standard error when refused
    };
    const std::vector<Row> rows = {
        {"PKCS #8 PEM", k.pkcs8Pem, k.certPem, {}, 0, ""},
        {"PKCS #1 PEM", k.pkcs1Pem, k.certPem, {}, 0, ""},
        {"PKCS #8 DER", k.pkcs8Der, k.certPem, {}, 0, ""},
        {"PKCS #1 DER", k.pkcs1Der, k.certPem, {}, 0, ""},
        {"DER certificate", k.pkcs8Pem, k.certDer, {}, 0, ""},
        {"encrypted PKCS #8 PEM",
         k.encryptedPem,
         k.certPem,
         {"--passphrase-file", k.rightPass},
         0,
         ""},
        {"encrypted PKCS #8 DER",
         k.encryptedDer,
         k.certPem,
         {"--passphrase-file", k.rightPass},
         0,
         ""},
        {"wrong passphrase",
         k.encryptedPem,
         k.certPem,
         {"--passphrase-file", k.wrongPass},
         1,
         "wrong passphrase"},
        {"RSA-1024", k.rsa1024, k.rsa1024Cert, {}, 1, "RSA-1024; the model key must be RSA-2048"},
        {"RSA-3072", k.rsa3072, k.rsa3072Cert, {}, 1, "RSA-3072; the model key must be RSA-2048"},
        {"EC key", k.ecKey, k.ecCert, {}, 1, "the key is EC, not RSA"},
        {"certificate of another key",
         k.pkcs8Pem,
         k.otherCert,
         {},
         1,
         "the certificate's public key is not the key's"},
        {"expired certificate", k.pkcs8Pem, k.expiredCert, {}, 1, "the certificate expired on"},
        {"expired certificate allowed", k.pkcs8Pem, k.expiredCert, {"--allow-expired"}, 0, ""},
        {"certificate not valid yet",
         k.pkcs8Pem,
         k.futureCert,
         {},
         1,
         "the certificate is not valid before"},
        {"not valid yet, expiry allowed",
         k.pkcs8Pem,
         k.futureCert,
         {"--allow-expired"},
         1,
         "the certificate is not valid before"},
        {"private exponent that does not fit",
         k.wrongD,
         k.certPem,
         {},
         1,
         "the key is not a consistent RSA key pair"},
        {"a certificate given as the key", k.certPem, k.certPem, {}, 2, "not a private key"},
        {"a key given as the certificate",
         k.pkcs8Pem,
         k.pkcs8Pem,
         {},
         2,
         "not an X.509 certificate"},
        {"missing key file", k.dir + "/none.pem", k.certPem, {}, 2, "cannot open key file"},
    };
    // Takes sixteen bytes from offset 256, where the second half of the 512-byte model key starts,
    // and writes them as 32 lower-case hex digits. The last pass, i = 15, writes at offset 30: two
    // digits and the final zero, which fills the 33-byte buffer exactly.
    const std::string dHex = [&] {
        char buf[33];
        for (int i = 0; i < 16; ++i) snprintf(buf + 2 * i, 3, "%02x", model.modelKey[256 + i]);
        return std::string(buf);
    }();
    for (const Row& r : rows) {
        // A new storage for each row, so a key accepted by an earlier row cannot pass for the
        // result of this one.
        std::string storage = newStorage();
        Bytes before = ReadBytes(storage);
        std::vector<std::string> args = {"import-key", "-p",     storage, "--key",
                                         r.key,        "--cert", r.cert};
        args.insert(args.end(), r.extra.begin(), r.extra.end());
        ProcessResult p = qorutil(args);
        EXPECT_EQ(p.exitStatus, r.exit) << r.what << "\n" << p.err;
        // Both streams are searched, and for refused rows as well, since an error message could
        // give away key bytes just as a success message could.
        std::string all = p.out + p.err;
        EXPECT_EQ(all.find(dHex), std::string::npos) << r.what << ": key bytes printed";
        if (r.exit != 0) {
            EXPECT_NE(p.err.find(r.message), std::string::npos) << r.what << "\n" << p.err;
            // The whole file is compared, not only the key property, so a refused import may not
            // even rewrite the storage with the same properties in another form.
            EXPECT_EQ(ReadBytes(storage), before) << r.what << ": the storage changed";
            continue;
        }
        // The expected bytes are taken from the PKCS #8 PEM file whatever form the row imported,
        // so the forms are held to the same stored result.
        EXPECT_EQ(readProperty(storage, "QOR_Model_key"), ModelKeyBytes(k.pkcs8Pem)) << r.what;
        // Two certificates occur among the accepted rows, the expired one and the model's. The row
        // with the DER file also expects the model's PEM text, so import-key has to convert before
        // it stores.
        std::string certPem = r.cert == k.expiredCert ? ReadText(k.expiredCert) : model.certText;
        Bytes cert = readProperty(storage, "QOR_Model_cert");
        EXPECT_EQ(std::string(cert.begin(), cert.end()), certPem) << r.what;
    }
}

TEST(ImportKey, EncryptedKeyWithoutPassphraseFileOrTerminal)
{
    const KeyFiles& k = keyFiles();
    std::string storage = newStorage();
    Bytes before = ReadBytes(storage);
    // setsid: no controlling terminal to prompt on.
    ProcessResult p = RunProcess(
        "/usr/bin/setsid",
        {QORUTIL_PATH, "import-key", "-p", storage, "--key", k.encryptedPem, "--cert", k.certPem},
        "/");
    // A passphrase that cannot be asked for ends the run with 2, unlike a wrong passphrase, which
    // gives 1 in the table above.
    EXPECT_EQ(p.exitStatus, 2) << p.err;
    EXPECT_NE(p.err.find("no terminal to ask for its passphrase (use --passphrase-file)"),
              std::string::npos)
        << p.err;
    EXPECT_EQ(ReadBytes(storage), before);
}

// Ctrl-C (or a kill) while the passphrase is being typed: the terminal gets
// its echo back, the signal still ends the run, and the storage is as it was.
TEST(ImportKey, ASignalAtThePassphrasePromptRestoresTheTerminal)
{
    const KeyFiles& k = keyFiles();
    for (int sig : {SIGINT, SIGTERM}) {
        std::string storage = newStorage();
        Bytes before = ReadBytes(storage);
        int master = -1;
        // The child gets a new pseudo-terminal as its controlling terminal and as its standard
        // streams; the test holds the master side, where it sees the prompt and can read the
        // terminal's settings.
        pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            execl(QORUTIL_PATH, QORUTIL_PATH, "import-key", "-p", storage.c_str(), "--key",
                  k.encryptedPem.c_str(), "--cert", k.certPem.c_str(), (char*)nullptr);
            // Reached only if execl fails. _exit ends the child at once, so it does not run the
            // exit handlers or flush the buffers copied from the test process.
            _exit(127);
        }
        // Wait for the prompt: by then echo is off.
        std::string seen;
        // Up to 1000 waits of 10 ms each, so a program that prints nothing fails after about ten
        // seconds. The output is gathered in one string because the prompt may arrive in several
        // reads.
        for (int i = 0; i < 1000 && seen.find("Passphrase for") == std::string::npos; ++i) {
            struct pollfd p = {master, POLLIN, 0};
            if (poll(&p, 1, 10) == 1) {
                char buf[256];
                ssize_t n = read(master, buf, sizeof buf);
                if (n > 0) seen.append(buf, static_cast<size_t>(n));
            }
        }
        ASSERT_NE(seen.find("Passphrase for"), std::string::npos) << seen;
        struct termios t;
        bool echoOff = false;
        // The terminal flags are asked directly instead of trusting the prompt alone: up to 200
        // looks 5 ms apart, about one second. Without this step a program that never turned echo
        // off would pass the later check that echo is on.
        for (int i = 0; i < 200 && !echoOff; ++i) {
            ASSERT_EQ(tcgetattr(master, &t), 0);
            echoOff = (t.c_lflag & ECHO) == 0;
            if (!echoOff) usleep(5000);
        }
        ASSERT_TRUE(echoOff) << "echo was never turned off";
        // The signal is sent straight to the process instead of being typed into the terminal, so
        // SIGINT and SIGTERM take the same route.
        ASSERT_EQ(kill(pid, sig), 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // The process must have died of the signal. A handler that restores the terminal and then
        // exits normally, even with an error status, would hide the interruption from a calling
        // shell and fails here.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << strsignal(sig);
        // The master side is still open, so the settings the program left behind can be read after
        // it has ended. Closing it first would lose them.
        ASSERT_EQ(tcgetattr(master, &t), 0);
        EXPECT_NE(t.c_lflag & ECHO, 0u) << strsignal(sig) << ": the terminal was left without echo";
        close(master);
        EXPECT_EQ(ReadBytes(storage), before);
    }
}

TEST(ImportKey, WaitsForTheStorageLockThatQorToolTakes)
{
    const ModelKeyFiles& model = TestModelKey();
    std::string storage = newStorage();
    Bytes before = ReadBytes(storage);
    // The lock is a file beside the storage, with ".lock" added to its name. O_CREAT covers the
    // case where it does not exist yet, and O_CLOEXEC keeps the descriptor out of the qorutil
    // child started below.
    int lock = open((storage + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    // flock ties the lock to this opening of the file. The child opens the path for itself and
    // gets a separate one, so it conflicts with this lock even though the test process started it.
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    ProcessResult p;
    // The import runs in a thread because it is expected to block until the lock is released. The
    // thread writes p, so p must not be read before the join.
    std::thread importer([&] {
        p = qorutil({"import-key", "-p", storage, "--key", model.keyPem, "--cert", model.certPem});
    });
    // Gives an importer that ignored the lock time to finish and change the file. The comparison
    // has to come before the unlock, since the waiting import may go ahead at once after it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(ReadBytes(storage), before) << "changed while another run held the lock";
    flock(lock, LOCK_UN);
    close(lock);
    importer.join();
    // Waiting must end in a normal import, not in a refusal because the lock was busy at first.
    EXPECT_EQ(p.exitStatus, 0) << p.err;
    EXPECT_EQ(readProperty(storage, "QOR_Model_key"), model.modelKey);
}

// A storage reached through a link keeps the capacity of its real name, so
// the file QorTool opens by that name afterwards is still a storage.
TEST(ImportKey, ThroughALinkTheStorageKeepsItsCapacity)
{
    const ModelKeyFiles& model = TestModelKey();
    const std::string storage = newStorage();  // .../ss_policy.dat, 16384 bytes
    // The link has a different file name in the same folder. If the capacity were chosen by the
    // name given on the command line, "model.dat" would decide it instead of "ss_policy.dat".
    const std::string link = storage.substr(0, storage.rfind('/')) + "/model.dat";
    // The target is relative and is resolved from the folder that holds the link, which is also
    // the storage's folder.
    ASSERT_EQ(symlink("ss_policy.dat", link.c_str()), 0);
    ProcessResult p =
        qorutil({"import-key", "-p", link, "--key", model.keyPem, "--cert", model.certPem});
    EXPECT_EQ(p.exitStatus, 0) << p.err;
    // The size shows that the full capacity was written, and the read below uses the real name, as
    // QorTool would.
    EXPECT_EQ(ReadBytes(storage).size(), 16384u);
    EXPECT_EQ(readProperty(storage, "QOR_Model_key"), model.modelKey);
}

// On a shared machine: a storage that another user owns is refused before
// anything is read, naming the owner, even to root; a lock file the owner
// cannot open is refused for what it is, not for links or FIFOs.
TEST(ImportKey, AnotherUsersStorageIsRefusedAndALockFailureNamesItsCause)
{
    ASSERT_EQ(geteuid(), 0u) << "running as a second user needs root";
    ASSERT_EQ(access("/usr/bin/setpriv", X_OK), 0) << "setpriv (util-linux) is missing";
    const struct passwd* pw = getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    const uid_t nobody = pw->pw_uid;
    const gid_t nogroup = pw->pw_gid;
    // mkdtemp replaces the six X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char base[] = "/tmp/qor-import-XXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    const std::string dir = base;
    // The second user owns the folder and can create files in it, while mode 0755 lets others
    // enter and read. The later successful import therefore depends on the storage and lock file
    // alone.
    ASSERT_EQ(chown(base, nobody, nogroup), 0);
    ASSERT_EQ(chmod(base, 0755), 0);
    const ModelKeyFiles& model = TestModelKey();
    const std::string key = dir + "/key.pem", cert = dir + "/cert.pem";
    // Copies with mode 644 are used because the second user may not be able to read the model's
    // own files; otherwise the import could fail on the key before it got to the lock.
    ASSERT_EQ(ShellStatus("cp " + sh(model.keyPem) + " " + sh(key) + " && cp " + sh(model.certPem) +
                          " " + sh(cert) + " && chmod 644 " + sh(key) + " " + sh(cert)),
              0);
    const std::string storage = dir + "/ss_policy.dat";
    // Root makes the storage and then gives it away, so the file is a valid one and differs from
    // an accepted storage only in its owner.
    ASSERT_TRUE(succeeded(qortool({"ssGen", "-o", storage})));
    ASSERT_EQ(chown(storage.c_str(), nobody, nogroup), 0);
    // With mode 0666 the permission bits would let anybody write, so the refusal below can rest
    // only on who owns the file.
    ASSERT_EQ(chmod(storage.c_str(), 0666), 0);
    const Bytes before = ReadBytes(storage);
    const std::vector<std::string> import = {"import-key", "-p",     storage, "--key",
                                             key,          "--cert", cert};

    ProcessResult asRoot = qorutil(import);
    EXPECT_EQ(asRoot.exitStatus, 2);
    // The whole of standard error is compared, so a second message after the refusal, for instance
    // about the key, would fail the test too.
    EXPECT_EQ(asRoot.err, "qorutil: import-key: '" + storage +
                              "' is owned by user nobody; only its owner may change it\n");
    EXPECT_EQ(ReadBytes(storage), before);

    // A lock file root made before lock files were readable by everyone.
    const std::string lock = storage + ".lock";
    // Removes a lock file that earlier runs may have left, because O_EXCL makes the open fail when
    // the path exists.
    unlink(lock.c_str());
    int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(chmod(lock.c_str(), 0600), 0);
    // setpriv changes the real and effective user and group and drops root's supplementary groups,
    // then runs qorutil with the same import arguments. The "--" stops it from reading qorutil's
    // options as its own.
    std::vector<std::string> asNobody = {"--reuid=" + std::to_string(nobody),
                                         "--regid=" + std::to_string(nogroup), "--clear-groups",
                                         "--", QORUTIL_PATH};
    asNobody.insert(asNobody.end(), import.begin(), import.end());
    ProcessResult locked = RunProcess("/usr/bin/setpriv", asNobody, "/");
    EXPECT_EQ(locked.exitStatus, 2);
    // The message must give the lock file's path and the system's reason, so that the user can
    // tell which file to look at.
    EXPECT_NE(locked.err.find("its lock file '" + lock + "': permission denied"), std::string::npos)
        << locked.err;
    EXPECT_EQ(locked.err.find("FIFO"), std::string::npos) << locked.err;
    EXPECT_EQ(ReadBytes(storage), before);

    // A lock file made 0644 (as the tools make it now) the owner can take.
    ASSERT_EQ(chmod(lock.c_str(), 0644), 0);
    ProcessResult imported = RunProcess("/usr/bin/setpriv", asNobody, "/");
    EXPECT_EQ(imported.exitStatus, 0) << imported.err;
    struct stat st;
    ASSERT_EQ(stat(storage.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody);
    // The mask keeps the permission bits and drops the file type. The storage went in as 0666 and
    // must come out as 0600, still owned by the same user.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(readProperty(storage, "QOR_Model_key"), model.modelKey);
    // This folder was made with mkdtemp and not by ScratchDir(), so the test removes it itself.
    ShellStatus("rm -rf " + sh(dir));
}

TEST(ImportKey, UsageAndHelp)
{
    ProcessResult help = qorutil({"import-key", "--help"});
    EXPECT_EQ(help.exitStatus, 0);
    EXPECT_NE(help.out.find("Usage: qorutil import-key"), std::string::npos);
    // Neither --key nor --cert is given, so the call ends as a usage error before the storage name
    // "x" matters.
    EXPECT_EQ(qorutil({"import-key", "-p", "x"}).exitStatus, 2);
    EXPECT_EQ(qorutil({"import-key", "--passphrase", "secret"}).exitStatus, 2)
        << "a passphrase is never taken from the command line";
    ProcessResult top = qorutil({"--help"});
    EXPECT_EQ(top.exitStatus, 0);
    for (const char* c : {"import-key", "verify", "list"})
        EXPECT_NE(top.out.find(c), std::string::npos) << c;
    EXPECT_EQ(qorutil({"no-such-command"}).exitStatus, 2);
}

// A storage holding the model key and a policy signed with it.
struct SignedSample {
    // Holds policy.conf and policy.dat. The storage is made by newStorage() and lies in a folder
    // of its own.
    std::string dir;
    std::string storage;
    std::string policy;
};

// Two entries are of type Kernel, a section and a symbol, and one is a File. Only the Kernel ones
// get addresses, hence the count of 2 that the verify tests expect; adding a Kernel entry here
// changes those numbers.
const char kSampleConfig[] =
    R"({"Content":{"Symbol":{"static_memory":{"SymbolType":"Kernel",)"
    R"("KSymbolType":"Section"},"start_kernel":{"SymbolType":"Kernel",)"
    R"("KSymbolType":"Symbol"},"etc":{"SymbolType":"File","Path":"/etc"}}},)"
    R"("Integrity":{}})";

// The sample configuration signed by QorTool with the key and certificate
// given (imported with the extra import-key arguments).
SignedSample signWith(const std::string& keyPem, const std::string& certPem,
                      const std::vector<std::string>& importExtra = {},
                      const char* config = kSampleConfig)
{
    // The order is fixed: a storage, then the import into it, then policyGen, which signs with the
    // key it finds there. Failures are recorded without stopping, so a broken step is also seen in
    // the sample returned.
    SignedSample s;
    s.dir = ScratchDir();
    s.storage = newStorage();
    std::vector<std::string> imp = {"import-key", "-p",     s.storage, "--key",
                                    keyPem,       "--cert", certPem};
    imp.insert(imp.end(), importExtra.begin(), importExtra.end());
    ProcessResult r = qorutil(imp);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    WriteText(s.dir + "/policy.conf", config);
    s.policy = s.dir + "/policy.dat";
    // The fixture passed with -v is the kernel image in which the addresses of the configured
    // section and symbol are looked up.
    std::string console =
        qortool({"policyGen", "-t", "kernel", "-p", s.storage, "-c", s.dir + "/policy.conf", "-v",
                 FixturePath("static_addr64"), "-o", s.policy});
    EXPECT_TRUE(succeeded(console)) << console;
    return s;
}

// Built once with the model key and then shared. An empty dir marks it as not built, and tests
// that need a changed policy write their copy elsewhere.
const SignedSample& signedSample()
{
    static SignedSample s;
    if (s.dir.empty()) s = signWith(TestModelKey().keyPem, TestModelKey().certPem);
    return s;
}

TEST(PolicyGen, ReportsASigningOrOutputFailureAndWritesNothing)
{
    const SignedSample& s = signedSample();
    const std::string keyless = newStorage();
    // These texts are compared byte for byte with the end of QorTool's output, including its
    // spelling, so they must follow the tool's messages exactly.
    const std::string sign = "[QOR-TOOL] SignPolicy(ssCryptoCtx, &qorPolicy) returned -1\n";
    const std::string tail = "[QOR-TOOL] QorTool error\n";
    struct Row {
        const char* what;
        std::string storage;
        std::string out;
        // Only the end of the output is compared, so progress lines printed before the failure do
        // not matter, but nothing may follow the error.
        std::string lines;  // the run's last lines
    } rows[] = {
        {"no model key in the storage", keyless, ScratchDir() + "/policy.dat",
         "[QOR-TOOL] ReadModelKey error\n" + sign +
             "[QOR-TOOL] RunPolicyTool(inputBuffers, ssCryptoCtx) returned -1\n" + tail},
        {"output in a missing folder", s.storage, ScratchDir() + "/missing/policy.dat",
         "[QOR-TOOL] [ERROR] File open Errer : -400\n"
         "[QOR-TOOL] RunPolicyTool(inputBuffers, ssCryptoCtx) returned -400\n" +
             tail},
    };
    for (const Row& r : rows) {
        std::string console =
            qortool({"policyGen", "-t", "kernel", "-p", r.storage, "-c", s.dir + "/policy.conf",
                     "-v", FixturePath("static_addr64"), "-o", r.out});
        // Guards the subtraction below: with a shorter output the unsigned difference would wrap
        // round to a huge offset and substr would throw.
        ASSERT_GE(console.size(), r.lines.size()) << r.what;
        EXPECT_EQ(console.substr(console.size() - r.lines.size()), r.lines) << r.what << console;
        // A non-zero result from access means that the path does not exist. Both output paths are
        // in new folders, so a file found there could only come from this run.
        EXPECT_NE(access(r.out.c_str(), F_OK), 0) << r.what << ": an output was written";
    }
}

TEST(Verify, AKeyImportedFromPemSignsWhatVerifyAndOpensslAccept)
{
    const SignedSample& s = signedSample();
    ProcessResult v = qorutil({"verify", "--cert", TestModelKey().certPem, s.policy});
    EXPECT_EQ(v.exitStatus, 0) << v.out << v.err;
    EXPECT_NE(v.out.find("verified"), std::string::npos) << v.out;
    EXPECT_NE(v.out.find("2 kernel entries with addresses"), std::string::npos) << v.out;
    SignedParts parts = ReadSignedParts(ReadBytes(s.policy));
    // The signed message is the text of "Content" followed by one zero byte. Without that byte the
    // openssl check would fail, although the visible text is the same.
    Bytes message(parts.plainContent.begin(), parts.plainContent.end());
    message.push_back(0);
    // Checks the signature with openssl and the model's public key, so the verdict does not rest
    // on qorutil's verify alone.
    EXPECT_TRUE(OpensslVerifies(TestModelKey().pubPem, message, FromHex(parts.signHex)));

    // What --extract writes is what openssl checks.
    std::string out = ScratchDir();
    EXPECT_EQ(qorutil({"verify", "--cert", TestModelKey().certPem, "--extract", out, s.policy})
                  .exitStatus,
              0);
    // content.bin must include the closing zero byte, or a user who runs openssl on the extracted
    // files would get a failed verification.
    EXPECT_EQ(ReadBytes(out + "/content.bin"), message);
    EXPECT_EQ(ReadBytes(out + "/signature.bin"), FromHex(parts.signHex));
    EXPECT_EQ(ReadText(out + "/cert.pem"), TestModelKey().certText);
}

// Rewrites the policy file with json-c after changing one member.
Bytes rewritten(const Bytes& file, void (*change)(json_object* root))
{
    std::string text(file.begin(), file.end());
    // The bytes include the file's closing zero, so parsing through c_str() stops there and sees
    // only the JSON text.
    json_object* root = json_tokener_parse(text.c_str());
    change(root);
    // The text returned belongs to root, so it is copied into a string before the object is
    // released. The spaced style is the one the policy file has, so a rewrite without a change
    // keeps the signed content as it was.
    std::string out = json_object_to_json_string_ext(root, JSON_C_TO_STRING_SPACED);
    json_object_put(root);
    Bytes b(out.begin(), out.end());
    // A policy file ends with one zero byte, which is put back here; otherwise each rewritten file
    // would be refused for that reason and not for its change.
    b.push_back(0);
    return b;
}

// Returns a pointer that the parent object still owns, so callers do not release it, or null when
// there is no such member.
json_object* member(json_object* o, const char* name)
{
    json_object* m = nullptr;
    json_object_object_get_ex(o, name, &m);
    return m;
}

void setString(json_object* o, const char* name, const std::string& value)
{
    // Replaces the member if it exists already. The object takes over the new string, so it is
    // released together with the root.
    json_object_object_add(o, name, json_object_new_string(value.c_str()));
}

// The certificate with one byte of its modulus changed: it still parses, but
// its key is another one.
std::string certWithChangedModulus(const std::string& pem)
{
    BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* x = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    unsigned char* der = nullptr;
    // With a null output pointer i2d_X509 allocates the buffer itself, and it has to be released
    // with OPENSSL_free.
    int len = i2d_X509(x, &der);
    // The key belongs to the certificate and is not freed here. The modulus is copied out of it,
    // so it remains usable after the certificate is gone.
    EVP_PKEY* key = X509_get0_pubkey(x);
    BIGNUM* n = nullptr;
    EVP_PKEY_get_bn_param(key, "n", &n);
    Bytes nBytes(static_cast<size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, nBytes.data());
    BN_free(n);
    Bytes d(der, der + len);
    OPENSSL_free(der);
    X509_free(x);
    // Finds the modulus inside the encoded certificate by its bytes, which avoids working out its
    // offset from the DER structure.
    auto at = std::search(d.begin(), d.end(), nBytes.begin(), nBytes.end());
    EXPECT_NE(at, d.end());
    // Byte 100 lies well inside the 256 bytes of a 2048-bit modulus, so neither the leading byte
    // nor the last one changes. One bit is flipped in place, so the lengths in the encoding still
    // hold and the certificate still parses.
    at[100] ^= 0x01;
    // d2i_X509 moves the pointer it is given past what it has read, so it gets a copy and not the
    // vector's own pointer.
    const unsigned char* p = d.data();
    X509* changed = d2i_X509(nullptr, &p, static_cast<long>(d.size()));
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(out, changed);
    char* data = nullptr;
    long outLen = BIO_get_mem_data(out, &data);
    // The memory belongs to the BIO, so the text has to be copied before BIO_free.
    std::string text(data, static_cast<size_t>(outLen));
    BIO_free(out);
    X509_free(changed);
    return text;
}

TEST(Verify, RefusesEveryChangeWithItsReason)
{
    const SignedSample& s = signedSample();
    const Bytes original = ReadBytes(s.policy);
    // Static because the lambdas in the table cannot capture. Both are filled before the table is
    // built, since rewritten() calls the lambdas at once.
    static std::string otherCert, changedCert;
    otherCert = ReadText(keyFiles().otherCert);
    changedCert = certWithChangedModulus(TestModelKey().certText);
    Bytes noZero(original.begin(), original.end() - 1);
    struct Row {
        const char* what;
        Bytes file;
        std::string reason;
    };
    const std::vector<Row> rows = {
        {"changed address",
         rewritten(original,
                   [](json_object* root) {
                       json_object* entry =
                           member(member(member(root, "Content"), "Symbol"), "start_kernel");
                       std::string end = json_object_get_string(member(entry, "EndAddress"));
                       // Replaces the last digit with one that surely differs: a final '0' becomes
                       // '1' and anything else becomes '0'. The address keeps its length and form,
                       // so only the signature can expose the change.
                       end.back() = end.back() == '0' ? '1' : '0';
                       setString(entry, "EndAddress", end);
                   }),
         "the signature does not verify under the certificate's key"},
        {"changed Cert",
         rewritten(
             original,
             [](json_object* root) { setString(member(root, "Integrity"), "Cert", changedCert); }),
         "the signature does not verify under the certificate's key"},
        {"certificate of another key",
         rewritten(
             original,
             [](json_object* root) { setString(member(root, "Integrity"), "Cert", otherCert); }),
         "the signature does not verify under the certificate's key"},
        {"changed Sign",
         rewritten(original,
                   [](json_object* root) {
                       json_object* integrity = member(root, "Integrity");
                       std::string sign = json_object_get_string(member(integrity, "Sign"));
                       // Swaps in 'A' or 'B', whichever differs, so the text is still 512
                       // upper-case hex digits. The row thus gets past the format check and fails
                       // on the signature value.
                       sign[200] = sign[200] == 'A' ? 'B' : 'A';
                       setString(integrity, "Sign", sign);
                   }),
         "the signature does not verify under the certificate's key"},
        {"lower-case Sign",
         rewritten(original,
                   [](json_object* root) {
                       json_object* integrity = member(root, "Integrity");
                       std::string sign = json_object_get_string(member(integrity, "Sign"));
                       // The digits 0 to 9 are unaffected, so the value stays the same number;
                       // what is refused is the second way of writing it.
                       for (char& c : sign) c = static_cast<char>(tolower(c));
                       setString(integrity, "Sign", sign);
                   }),
         "\"Sign\" is not 512 upper-case hex digits"},
        {"no Cert",
         rewritten(
             original,
             [](json_object* root) { json_object_object_del(member(root, "Integrity"), "Cert"); }),
         "\"Integrity\" has no \"Cert\" text"},
        {"missing zero byte", noZero, "the file does not end with a zero byte"},
        {"not JSON", Bytes{'{', 0}, "an object is not closed"},
    };
    std::string dir = ScratchDir();
    for (const Row& r : rows) {
        std::string path = dir + "/changed.dat";
        WriteBytes(path, r.file);
        // No certificate or CA is given. Even an unchanged policy would then exit with 1, so it is
        // the reason tested below that shows the change was noticed.
        ProcessResult v = qorutil({"verify", path});
        EXPECT_EQ(v.exitStatus, 1) << r.what << "\n" << v.out << v.err;
        EXPECT_NE(v.out.find("FAILED: " + r.reason), std::string::npos) << r.what << "\n" << v.out;
    }
    // The untouched file, rewritten by json-c in the same way, still verifies.
    WriteBytes(dir + "/same.dat", rewritten(original, [](json_object*) {}));
    EXPECT_EQ(qorutil({"verify", "--cert", TestModelKey().certPem, dir + "/same.dat"}).exitStatus,
              0);
}

// The caller owns the result and must release it with json_object_put. Text that does not parse is
// recorded as a failure and gives null, which callers have to check.
json_object* parseJson(const std::string& text)
{
    json_object* o = json_tokener_parse(text.c_str());
    EXPECT_NE(o, nullptr) << text;
    return o;
}

// A missing member reads as false, because json-c gives false for a null object. Only a true
// result shows that the member is there.
bool jsonBool(json_object* o, const char* name) { return json_object_get_boolean(member(o, name)); }

std::string jsonText(json_object* o, const char* name)
{
    // json-c gives a null pointer for a missing member, and a std::string must not be built from
    // that, so it becomes an empty text.
    const char* t = json_object_get_string(member(o, name));
    return t != nullptr ? t : "";
}

// The trust anchor decides the verdict: a valid signature alone is not
// "verified", since anyone can make a certificate naming any subject.
TEST(Verify, NeedsATrustAnchorForItsVerdict)
{
    const SignedSample& s = signedSample();
    const KeyFiles& k = keyFiles();
    const std::string model = TestModelKey().certPem;
    // A self-made key and certificate with the model's own subject, signing
    // the same configuration through QorTool.
    std::string fakeKey, fakeCert;
    // The name "model" gives the certificate the same subject as the real one, with a different
    // key. A check that compared subjects would accept it.
    MakeRsaKeyAndCert(ScratchDir(), "model", 2048, &fakeKey, &fakeCert);
    const SignedSample fake = signWith(fakeKey, fakeCert);
    // Signed under a certificate that has expired: chaining checks times.
    const SignedSample expired = signWith(k.pkcs8Pem, k.expiredCert, {"--allow-expired"});
    struct Row {
        const char* what;
        std::vector<std::string> args;
        int exit;
        std::string text;  // in the text verdict
        // The two are separate results: signatureValid says that the signature fits the
        // certificate in the policy, verified that this certificate was also accepted by the
        // anchor. In this table each signature is valid, and only the trust options change the
        // verdict.
        bool verified, signatureValid;
        const char* trust;
    };
    const std::vector<Row> rows = {
        {"no anchor",
         {s.policy},
         1,
         "FAILED: the signature is valid, but the signer was not checked",
         false,
         true,
         "none"},
        {"no trust check asked for",
         {"--no-trust-check", s.policy},
         0,
         "signature valid, signer NOT checked (--no-trust-check)",
         false,
         true,
         "skipped"},
        {"the right certificate",
         {"--cert", model, s.policy},
         0,
         "verified: signed by \"CN = model\"",
         true,
         true,
         "cert"},
        {"the certificate in DER",
         {"--cert", k.certDer, s.policy},
         0,
         "verified",
         true,
         true,
         "cert"},
        {"another certificate",
         {"--cert", k.otherCert, s.policy},
         1,
         "FAILED: the certificate is not the one in",
         false,
         true,
         "cert"},
        {"the right CA", {"--ca", model, s.policy}, 0, "verified", true, true, "ca"},
        {"another CA",
         {"--ca", k.otherCert, s.policy},
         1,
         "FAILED: the certificate does not chain to the CA",
         false,
         true,
         "ca"},
        {"self-made, no anchor", {fake.policy}, 1, "signer was not checked", false, true, "none"},
        {"self-made, model pinned",
         {"--cert", model, fake.policy},
         1,
         "is not the one in",
         false,
         true,
         "cert"},
        {"self-made, model CA",
         {"--ca", model, fake.policy},
         1,
         "does not chain to the CA",
         false,
         true,
         "ca"},
        // --cert compares bytes only, so an expired certificate still matches.
        {"expired certificate pinned",
         {"--cert", k.expiredCert, expired.policy},
         0,
         "verified",
         true,
         true,
         "cert"},
        {"expired certificate as its own CA",
         {"--ca", k.expiredCert, expired.policy},
         1,
         "does not chain to the CA: certificate has expired",
         false,
         true,
         "ca"},
    };
    for (const Row& r : rows) {
        std::vector<std::string> args = {"verify"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        ProcessResult text = qorutil(args);
        EXPECT_EQ(text.exitStatus, r.exit) << r.what << "\n" << text.out << text.err;
        EXPECT_NE(text.out.find(r.text), std::string::npos) << r.what << "\n" << text.out;
        // A user or script looking for the word must not find it in any other verdict. This covers
        // --no-trust-check as well, which exits with 0 but has not checked the signer.
        if (!r.verified) {
            EXPECT_EQ(text.out.find("verified"), std::string::npos) << r.what;
        }
        // The option goes straight after the sub-command name, ahead of the options already in the
        // list, so both runs are asked the same question.
        args.insert(args.begin() + 1, "--json");
        ProcessResult js = qorutil(args);
        EXPECT_EQ(js.exitStatus, r.exit) << r.what;
        json_object* o = parseJson(js.out);
        if (o == nullptr) continue;
        EXPECT_EQ(jsonBool(o, "verified"), r.verified) << r.what;
        // An anchor that was given but did not match also counts as signer not checked, so in
        // these rows the field follows the verdict and not the mere presence of an option.
        EXPECT_EQ(jsonBool(o, "signerChecked"), r.verified) << r.what;
        EXPECT_EQ(jsonBool(o, "signatureValid"), r.signatureValid) << r.what;
        EXPECT_EQ(jsonText(o, "trust"), r.trust) << r.what;
        // The reason member must be there exactly when the run fails; a run with status 0 has
        // none.
        EXPECT_EQ(member(o, "reason") == nullptr, r.exit == 0) << r.what;
        // The count comes from the policy's content, so it is 2 whichever anchor was used and also
        // when the verdict is a failure.
        EXPECT_EQ(json_object_get_int(member(o, "kernelEntries")), 2) << r.what;
        json_object_put(o);
    }
    // The model's subject is printed for the fake too: only the anchor tells.
    EXPECT_NE(qorutil({"verify", "--no-trust-check", fake.policy}).out.find("\"CN = model\""),
              std::string::npos);
}

TEST(Verify, UsageErrors)
{
    const SignedSample& s = signedSample();
    const std::string model = TestModelKey().certPem;
    // The rows cover a missing policy argument, files that do not exist, pairs of options that
    // exclude each other (--ca, --cert and --no-trust-check), and a private key given as the
    // certificate.
    const std::vector<std::vector<std::string>> rows = {
        {"verify"},
        {"verify", "--cert", model, "/nonexistent/policy.dat"},
        {"verify", "--ca", "/nonexistent/ca.pem", s.policy},
        {"verify", "--cert", "/nonexistent/cert.pem", s.policy},
        {"verify", "--ca", model, "--cert", model, s.policy},
        {"verify", "--no-trust-check", "--cert", model, s.policy},
        {"verify", "--no-trust-check", "--ca", model, s.policy},
        {"verify", "--cert", keyFiles().pkcs8Pem, s.policy},
    };
    for (const auto& args : rows) {
        ProcessResult p = qorutil(args);
        EXPECT_EQ(p.exitStatus, 2) << args.back() << "\n" << p.out << p.err;
        // Standard output is where verdicts go. A run that could not judge the policy must leave
        // it empty, so that nothing there is taken for one.
        EXPECT_EQ(p.out, "") << p.out;
    }
}

// Texts with a second reading, each carrying the real signature of the
// real "Content": a lenient reader would say "verified" for all of them.
TEST(Verify, RefusesEveryFileWithASecondReading)
{
    const SignedSample& s = signedSample();
    const Bytes original = ReadBytes(s.policy);
    const std::string text(original.begin(), original.end() - 1);  // no zero byte
    // The edits below look for this exact opening. If QorTool's layout changed, this line would
    // report it once instead of several rows failing for no clear reason.
    ASSERT_EQ(text.rfind("{ \"Content\": ", 0), 0u) << text.substr(0, 40);
    // Changes the first occurrence only. If the text is not found, the failure is recorded and the
    // policy comes back unchanged.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string t = text;
        size_t at = t.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) t.replace(at, from.size(), to);
        return t;
    };
    auto file = [](const std::string& t) {
        Bytes b(t.begin(), t.end());
        b.push_back(0);
        return b;
    };
    // The text up to, but not including, the outermost closing brace, so a row can add something
    // just before the end of the document.
    const std::string lastBrace = text.substr(0, text.rfind('}'));
    struct Row {
        const char* what;
        Bytes bytes;
        const char* reason;
    };
    const std::vector<Row> rows = {
        // Python and jq read the first, empty "Content"; json-c's lenient
        // mode cuts the name at the NUL and signs off the second.
        {"NUL in a name",
         file(
             replaced("{ \"Content\": ", "{ \"Content\": {\"Symbol\": {}}, \"Content\\u0000x\": ")),
         "a name or string holds a NUL"},
        {"duplicate name",
         file(replaced("{ \"Content\": ", "{ \"Content\": {\"Symbol\": {}}, \"Content\": ")),
         "a member name appears twice"},
        {"duplicate deep down",
         file(replaced("\"SymbolType\": \"Kernel\"",
                       "\"SymbolType\": \"File\", \"SymbolType\": \"Kernel\"")),
         "a member name appears twice"},
        {"trailing comment", file(text + " /* another reading */"),
         "something follows the document"},
        {"comment inside", file(replaced("{ \"Content\": ", "{ /* x */ \"Content\": ")),
         "not a double-quoted string"},
        {"single quotes", file(replaced("\"Integrity\"", "'Integrity'")),
         "not a double-quoted string"},
        {"trailing comma", file(lastBrace + ", }"), "trailing comma"},
        {"trailing data", file(text + "\n{}"), "something follows the document"},
        {"data after the zero byte",
         [&] {
             // The original still has its zero byte, but it is no longer the last one. A reader
             // that stopped at the first zero would miss the extra byte.
             Bytes b = original;
             b.push_back('x');
             return b;
         }(),
         "the file does not end with a zero byte"},
    };
    const std::string dir = ScratchDir();
    for (const Row& r : rows) {
        const std::string path = dir + "/second_reading.dat";
        WriteBytes(path, r.bytes);
        ProcessResult v = qorutil({"verify", "--cert", TestModelKey().certPem, path});
        EXPECT_EQ(v.exitStatus, 1) << r.what << "\n" << v.out << v.err;
        // The verdict has to start the output with the file's path. Finding it at offset 0 also
        // rules out a "verified" line printed before the failure.
        EXPECT_EQ(v.out.find(path + ": FAILED: "), 0u) << r.what << "\n" << v.out;
        EXPECT_NE(v.out.find(r.reason), std::string::npos) << r.what << "\n" << v.out;
    }
}

// The signed message is json-c's serialisation of what it read: a number
// that json-c changes on the way in lets the text be changed under the
// signature. Each row changes the signed number to one that json-c reads as
// the same value.
TEST(Verify, RefusesANumberThatJsonCWouldNotWriteBack)
{
    // The first two numbers are the limits of 64-bit integers: 18446744073709551615 is 2^64 - 1
    // and -9223372036854775808 is -2^63. A number beyond a limit is brought back to it by json-c,
    // so the text could change while the value read stays the same.
    const char config[] =
        R"({"Content":{"Symbol":{"start_kernel":{"SymbolType":"Kernel","KSymbolType":"Symbol"},)"
        R"("etc":{"SymbolType":"File","Path":"/etc","MaxSize":18446744073709551615,)"
        R"("MinSize":-9223372036854775808,"Period":0}}},"Integrity":{}})";
    const SignedSample s = signWith(TestModelKey().keyPem, TestModelKey().certPem, {}, config);
    const Bytes original = ReadBytes(s.policy);
    // The closing zero byte is kept in this text, so the changed files below need none added.
    const std::string text(original.begin(), original.end());
    // The limits themselves must be accepted, which shows that the refusals below are caused by
    // the step beyond them.
    ProcessResult good = qorutil({"verify", "--cert", TestModelKey().certPem, s.policy});
    ASSERT_EQ(good.exitStatus, 0) << good.out << good.err;
    const struct {
        const char* from;
        const char* to;
        const char* reason;
    } rows[] = {
        {"18446744073709551615", "340282366920938463463374607431768211456",
         "an integer does not fit in 64 bits"},
        {"-9223372036854775808", "-9223372036854775809", "an integer does not fit in 64 bits"},
        {"\"Period\": 0", "\"Period\": -0", "json-c would not write back"},
    };
    for (const auto& r : rows) {
        std::string t = text;
        size_t at = t.find(r.from);
        ASSERT_NE(at, std::string::npos) << r.from << " in " << t;
        // The replacement may be longer than what it replaces: 2^64 - 1 turns into 2^128, and
        // -2^63 into a number one lower. The third row only adds a minus sign to a zero.
        t.replace(at, strlen(r.from), r.to);
        const std::string path = s.dir + "/changed.dat";
        WriteBytes(path, Bytes(t.begin(), t.end()));
        ProcessResult v = qorutil({"verify", "--cert", TestModelKey().certPem, path});
        EXPECT_EQ(v.exitStatus, 1) << r.to << "\n" << v.out << v.err;
        EXPECT_NE(v.out.find(path + ": FAILED: "), std::string::npos) << r.to << "\n" << v.out;
        EXPECT_NE(v.out.find(r.reason), std::string::npos) << r.to << "\n" << v.out;
    }
}

// --extract writes new files only, only after a successful check, and never
// through a link planted in the folder.
TEST(Verify, ExtractCreatesNewFilesOnlyAfterSuccess)
{
    const SignedSample& s = signedSample();
    const std::string model = TestModelKey().certPem;
    // Stands for a file outside the folder that a planted link points to. Its text is checked
    // after each row, so a write that went through the link would be seen.
    const std::string victim = ScratchDir() + "/authorized_keys";
    WriteText(victim, "victim\n");
    struct Row {
        const char* what;
        // A function and not a path, so the folder is made when its row runs. std::function is
        // used because some of these lambdas capture.
        std::function<std::string()> makeDir;  // the folder to extract into
        std::vector<std::string> trust;
        int exit;
        const char* err;
    };
    // Returns a function that makes a folder holding one link to the victim under the given name.
    // It refers to victim, so it must not be used beyond this test.
    auto planted = [&](const char* name) {
        return [&victim, name] {
            std::string d = ScratchDir();
            EXPECT_EQ(symlink(victim.c_str(), (d + "/" + name).c_str()), 0);
            return d;
        };
    };
    const std::vector<Row> rows = {
        {"link as cert.pem",
         planted("cert.pem"),
         {"--cert", model},
         2,
         "a file or link of that name is there already"},
        {"link as content.bin",
         planted("content.bin"),
         {"--cert", model},
         2,
         "a file or link of that name is there already"},
        {"dangling link as signature.bin",
         [] {
             std::string d = ScratchDir();
             // The link's target does not exist. Opening the link with O_CREAT alone would create
             // "made-by-us", which is why present() looks for that name too.
             EXPECT_EQ(symlink((d + "/made-by-us").c_str(), (d + "/signature.bin").c_str()), 0);
             return d;
         },
         {"--cert", model},
         2,
         "a file or link of that name is there already"},
        {"the folder is a link",
         [] {
             std::string d = ScratchDir();
             EXPECT_EQ(symlink(ScratchDir().c_str(), (d + "/out").c_str()), 0);
             // With a slash at the end the system follows the link when it resolves the path, so a
             // plain check of this path would see an ordinary folder. The tool has to notice the
             // link all the same.
             return d + "/out/";
         },
         {"--cert", model},
         2,
         "it is a symbolic link"},
        {"a file left from before",
         [] {
             std::string d = ScratchDir();
             WriteText(d + "/cert.pem", "old");
             return d;
         },
         {"--cert", model},
         2,
         "is there already"},
        {"signer not checked", planted("unrelated"), {}, 1, ""},
        {"wrong signer", planted("unrelated"), {"--cert", keyFiles().otherCert}, 1, ""},
    };
    // Uses lstat so that a link counts as present even when its target is missing. The name
    // "unrelated" is not in the list, so the rows that use it start out empty and must stay so.
    auto present = [](const std::string& d) {
        std::vector<std::string> names;
        for (const char* name : {"content.bin", "signature.bin", "cert.pem", "made-by-us"}) {
            struct stat st;
            if (lstat((d + "/" + name).c_str(), &st) == 0) names.push_back(name);
        }
        return names;
    };
    for (const Row& r : rows) {
        const std::string d = r.makeDir();
        const std::vector<std::string> before = present(d);
        std::vector<std::string> args = {"verify"};
        args.insert(args.end(), r.trust.begin(), r.trust.end());
        args.insert(args.end(), {"--extract", d, s.policy});
        ProcessResult p = qorutil(args);
        EXPECT_EQ(p.exitStatus, r.exit) << r.what << "\n" << p.out << p.err;
        // Where the expected text is empty the search succeeds at once, so those two rows are
        // judged by exit status and by what is left in the folder.
        EXPECT_NE(p.err.find(r.err), std::string::npos) << r.what << "\n" << p.err;
        EXPECT_EQ(ReadText(victim), "victim\n") << r.what;
        // Nothing was left behind: files made before the refusal are gone.
        EXPECT_EQ(present(d), before) << r.what;
    }
}

// The certificate written out is the parsed one, encoded again: text that
// The certificate written out is the parsed one, encoded again as openssl
// x509 writes it.
TEST(Verify, ExtractedCertificateIsTheParsedOne)
{
    const SignedSample& s = signedSample();
    const std::string dir = ScratchDir();
    ASSERT_EQ(qorutil({"verify", "--cert", TestModelKey().certPem, "--extract", dir, s.policy})
                  .exitStatus,
              0);
    // The expected text is openssl's own decoding and encoding of the same certificate, so it
    // holds the certificate block without anything else the input file might carry.
    const std::string reencoded = dir + "/reencoded.pem";
    ASSERT_EQ(
        ShellStatus("openssl x509 -in " + sh(TestModelKey().certPem) + " -out " + sh(reencoded)),
        0);
    EXPECT_EQ(ReadText(dir + "/cert.pem"), ReadText(reencoded));
}

// "Cert" is one CERTIFICATE block and nothing else. Text or another block
// beside it would be a second reading: `openssl x509` takes a TRUSTED
// CERTIFICATE block in front of the real one as the certificate.
TEST(Verify, CertIsOneCertificateBlockAndNothingElse)
{
    const SignedSample& s = signedSample();
    const std::string dir = ScratchDir();
    const std::string model = TestModelKey().certText;
    const std::string other = ReadText(keyFiles().otherCert);
    const std::string trusted = dir + "/other.trusted.pem";
    // The -trustout option makes openssl write the certificate with trust settings attached and
    // under the TRUSTED CERTIFICATE label. The line after this command confirms the label, as the
    // rows below depend on it.
    ASSERT_EQ(ShellStatus("openssl x509 -in " + sh(keyFiles().otherCert) +
                          " -trustout -addtrust codeSigning -out " + sh(trusted)),
              0);
    const std::string trustedText = ReadText(trusted);
    ASSERT_EQ(trustedText.rfind("-----BEGIN TRUSTED CERTIFICATE-----\n", 0), 0u) << trustedText;
    // The oracle: openssl reads the other leaf out of the text.
    WriteText(dir + "/both.pem", trustedText + model);
    EXPECT_NE(
        RunCommand("openssl x509 -noout -subject -in " + sh(dir + "/both.pem")).find("CN = other"),
        std::string::npos);
    // The model certificate without its first line, so that a row can put a different header in
    // front of an otherwise unchanged block.
    const std::string body = model.substr(model.find('\n') + 1);
    const struct {
        const char* what;
        std::string cert;
        bool verifies;
    } rows[] = {
        {"the certificate as openssl writes it", model, true},
        {"without the last line end", model.substr(0, model.size() - 1), true},
        {"a TRUSTED CERTIFICATE of another leaf in front", trustedText + model, false},
        {"the certificate as a TRUSTED CERTIFICATE", ReadText(trusted), false},
        {"text in front", "Subject: forged\n" + model, false},
        {"text after it", model + "trailing words\n", false},
        {"an empty line after it", model + "\n", false},
        {"a second certificate", model + other, false},
        {"another kind of block after it",
         model + "-----BEGIN X509 CRL-----\nMAA=\n-----END X509 CRL-----\n", false},
        {"a header line", "-----BEGIN CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\n\n" + body, false},
        {"the old label", "-----BEGIN X509 CERTIFICATE-----\n" + body, false},
    };
    for (const auto& r : rows) {
        // Static for the lambda below, which cannot capture. It is assigned in each round before
        // rewritten() runs, so no row sees the text of the one before.
        static std::string cert;
        cert = r.cert;
        const std::string path = dir + "/cert-row.dat";
        // The signature covers "Content" and not "Cert", so the model's certificate in another
        // wrapping leaves it valid. What is refused is therefore the form of the text.
        WriteBytes(path, rewritten(ReadBytes(s.policy), [](json_object* root) {
                       setString(member(root, "Integrity"), "Cert", cert);
                   }));
        ProcessResult v = qorutil({"verify", "--cert", TestModelKey().certPem, path});
        // The row without the last line end must pass although its text differs from the file
        // given with --cert: the certificate is compared, not the PEM text.
        EXPECT_EQ(v.exitStatus, r.verifies ? 0 : 1) << r.what << "\n" << v.out << v.err;
        if (!r.verifies) {
            EXPECT_NE(v.out.find("FAILED: \"Cert\" is not one PEM certificate"), std::string::npos)
                << r.what << "\n"
                << v.out;
        }
    }
}

// A certificate may sign a policy only when its purpose allows it: a
// keyUsage, when present, includes digitalSignature; an extendedKeyUsage,
// when present, includes codeSigning or anyExtendedKeyUsage; it is no CA.
// verify --ca and import-key apply the same rule. The certificates, all of
// the model key, are made by the openssl command line: leaves issued by a
// CA of their own, and one self-signed CA.
TEST(CertificatePurpose, VerifyWithCaAndImportKeyRefuseWhatMayNotSign)
{
    const SignedSample& s = signedSample();
    const KeyFiles& k = keyFiles();
    const std::string dir = ScratchDir();
    // The signing request is made from the model key, so each leaf issued from it carries that
    // key. The sample policy's signature then holds under all of them, and only the purpose fields
    // differ.
    const std::string caKey = dir + "/ca.key", ca = dir + "/ca.pem", csr = dir + "/leaf.csr";
    ASSERT_EQ(ShellStatus("openssl genpkey -quiet -algorithm RSA -out " + sh(caKey) +
                          " && openssl req -new -x509 -key " + sh(caKey) +
                          " -subj /CN=issuer -days 2 -addext keyUsage=critical,keyCertSign -out " +
                          sh(ca) + " && openssl req -new -key " + sh(k.pkcs8Pem) +
                          " -subj /CN=signer -out " + sh(csr)),
              0);
    // Writes the extensions to a file, has the CA issue a leaf with them, and returns its path.
    // The name keeps the files of different rows apart, and a failed openssl call is reported
    // under it.
    auto issued = [&](const std::string& name, const std::string& extensions) {
        const std::string ext = dir + "/" + name + ".ext", out = dir + "/" + name + ".pem";
        WriteText(ext, extensions);
        EXPECT_EQ(ShellStatus("openssl x509 -req -in " + sh(csr) + " -CA " + sh(ca) + " -CAkey " +
                              sh(caKey) + " -CAcreateserial -days 2 -extfile " + sh(ext) +
                              " -out " + sh(out) + " 2>/dev/null"),
                  0)
            << name;
        return out;
    };
    const std::string selfSignedCa = dir + "/self-ca.pem";  // openssl req's default: CA:TRUE
    ASSERT_EQ(ShellStatus("openssl req -new -x509 -key " + sh(k.pkcs8Pem) +
                          " -subj /CN=self -days 2 -out " + sh(selfSignedCa)),
              0);
    const struct {
        const char* what;
        std::string cert;
        std::string anchor;   // for verify --ca
        // One expected text serves both commands, since verify --ca and import-key must give the
        // same reason.
        const char* refusal;  // null: accepted by both
    } rows[] = {
        {"no purpose given", issued("plain", "basicConstraints=CA:FALSE\n"), ca, nullptr},
        {"digitalSignature and codeSigning",
         issued("code", "keyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n"), ca,
         nullptr},
        {"digitalSignature among others",
         issued("several",
                "keyUsage=digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth,codeSigning\n"),
         ca, nullptr},
        {"anyExtendedKeyUsage", issued("any", "extendedKeyUsage=anyExtendedKeyUsage\n"), ca,
         nullptr},
        {"keyEncipherment only", issued("encipher", "keyUsage=keyEncipherment\n"), ca,
         "keyUsage does not include digitalSignature"},
        {"serverAuth only", issued("server", "extendedKeyUsage=serverAuth\n"), ca,
         "extendedKeyUsage includes neither codeSigning nor anyExtendedKeyUsage"},
        {"issued as a CA", issued("subca", "basicConstraints=critical,CA:TRUE\n"), ca,
         "basicConstraints CA:TRUE"},
        {"a self-signed CA as its own anchor", selfSignedCa, selfSignedCa,
         "basicConstraints CA:TRUE"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // The oracle: openssl sees the chain as sound either way.
        EXPECT_EQ(ShellStatus("openssl verify -CAfile " + sh(r.anchor) + " " + sh(r.cert) +
                              " > /dev/null"),
                  0);
        static std::string certText;
        certText = ReadText(r.cert);
        const std::string policy = dir + "/policy.dat";
        // The sample policy gets the row's certificate in place of its own. Its content and
        // signature stay as they were.
        WriteBytes(policy, rewritten(ReadBytes(s.policy), [](json_object* root) {
                       setString(member(root, "Integrity"), "Cert", certText);
                   }));
        ProcessResult v = qorutil({"verify", "--ca", r.anchor, policy});
        ProcessResult pinned = qorutil({"verify", "--cert", r.cert, policy});
        // A storage for each row, because the accepted certificates are really imported and would
        // otherwise change what the next row compares with.
        const std::string storage = newStorage();
        const Bytes before = ReadBytes(storage);
        ProcessResult imp =
            qorutil({"import-key", "-p", storage, "--key", k.pkcs8Pem, "--cert", r.cert});
        // --cert pins the bytes and asks nothing else.
        EXPECT_EQ(pinned.exitStatus, 0) << pinned.out << pinned.err;
        if (r.refusal == nullptr) {
            EXPECT_EQ(v.exitStatus, 0) << v.out << v.err;
            EXPECT_EQ(imp.exitStatus, 0) << imp.err;
            continue;
        }
        EXPECT_EQ(v.exitStatus, 1) << v.out << v.err;
        EXPECT_NE(v.out.find("FAILED: "), std::string::npos) << v.out;
        EXPECT_NE(v.out.find(r.refusal), std::string::npos) << v.out;
        EXPECT_EQ(imp.exitStatus, 1) << imp.err;
        // The import error must begin its reason with the certificate's path, so the user knows
        // which of the two files given is at fault.
        EXPECT_NE(imp.err.find(r.cert + ": "), std::string::npos) << imp.err;
        EXPECT_NE(imp.err.find(r.refusal), std::string::npos) << imp.err;
        EXPECT_EQ(ReadBytes(storage), before) << "the storage changed";
    }
}

TEST(List, NamesAndSizesInStoredOrderNeverAValue)
{
    std::string storage = newStorage();
    const ModelKeyFiles& model = TestModelKey();
    ASSERT_EQ(qorutil({"import-key", "-p", storage, "--key", model.keyPem, "--cert", model.certPem})
                  .exitStatus,
              0);
    const std::string secret = "a-property-value-nobody-may-see";
    std::string valueFile = ScratchDir() + "/value";
    WriteText(valueFile, secret);
    ASSERT_TRUE(
        succeeded(qortool({"propertyIns", "-p", storage, "-r", "build.id", "-i", valueFile})));
    // Opening the storage to insert moved the seed to the end, before the
    // new record.
    struct Expected {
        const char* name;
        size_t size;
    } expected[] = {{"QOR_Model_key", 512},
                    {"QOR_Model_cert", model.certText.size()},
                    {"uniqueSeed.dat", 16},
                    {"build.id", secret.size()}};
    // The header takes 44 bytes, and each record 24 bytes plus its name and its value.
    // QOR_Model_key, with 13 letters and 512 bytes, takes 24 + 13 + 512 = 549, and the seed record
    // 24 + 14 + 16 = 54.
    size_t used = 44;
    for (const Expected& e : expected) used += 24 + strlen(e.name) + e.size;

    ProcessResult text = qorutil({"list", "-p", storage});
    ASSERT_EQ(text.exitStatus, 0) << text.err;
    EXPECT_EQ(text.out.find(secret), std::string::npos);
    size_t at = 0;
    for (const Expected& e : expected) {
        char line[128];
        // The line is built with the layout list must use: the name padded to 32 columns and the
        // size set right in 8.
        snprintf(line, sizeof line, "  %-32s %8zu bytes\n", e.name, e.size);
        // The search starts where the last match was found, so a property listed earlier than
        // expected is not found and the test fails.
        size_t found = text.out.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "in\n" << text.out;
        at = found;
    }
    EXPECT_NE(text.out.find("used " + std::to_string(used) + " of 16384 bytes, " +
                            std::to_string(16384 - used) + " left"),
              std::string::npos)
        << text.out;
    // QorTool moves the seed record when it opens a storage to insert. Listing twice with the same
    // output shows that list does not do so.
    EXPECT_EQ(qorutil({"list", "-p", storage}).out, text.out) << "listing changed the order";

    ProcessResult js = qorutil({"list", "-p", storage, "--json"});
    json_object* o = json_tokener_parse(js.out.c_str());
    ASSERT_NE(o, nullptr) << js.out;
    json_object* props = member(o, "properties");
    ASSERT_EQ(json_object_array_length(props), 4u);
    for (size_t i = 0; i < 4; ++i) {
        json_object* p = json_object_array_get_idx(props, i);
        EXPECT_STREQ(json_object_get_string(member(p, "name")), expected[i].name);
        EXPECT_EQ(static_cast<size_t>(json_object_get_int64(member(p, "size"))), expected[i].size);
    }
    EXPECT_EQ(static_cast<size_t>(json_object_get_int64(member(o, "used"))), used);
    json_object_put(o);

    // The copy has the storage's usual file name in a folder of its own, so the changed byte is
    // the only thing wrong with it.
    std::string damaged = ScratchDir() + "/ss_policy.dat";
    Bytes bytes = ReadBytes(storage);
    // Flips all eight bits of one byte, so it surely differs, whatever its value was.
    bytes[30] ^= 0xff;  // inside the header MAC
    WriteBytes(damaged, bytes);
    ProcessResult refused = qorutil({"list", "-p", damaged});
    EXPECT_EQ(refused.exitStatus, 2);
    EXPECT_NE(refused.err.find("cannot open storage"), std::string::npos) << refused.err;
}

// Files that are not what they claim to be, in every slot a sub-command
// reads: each run ends quickly with its reason (a FIFO must not hang it, a
// huge file must not be loaded) and the storage stays as it was.
TEST(HostileInputs, EveryReadFileIsRefusedWithoutHangingOrChangingTheStorage)
{
    const KeyFiles& k = keyFiles();
    const ModelKeyFiles& model = TestModelKey();
    const SignedSample& signedOne = signedSample();
    const std::string dir = ScratchDir();
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = dir + "/folder";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    // Sparse, so a read of the whole file would show as a hang or a crash.
    const std::string huge = dir + "/huge_ss_policy.dat";
    WriteText(huge, "");
    // The size is 2^32 + 1 = 4294967297 bytes. Cut down to 32 bits it would read as 1 and slip
    // under a size limit, so the check has to use the full width.
    ASSERT_EQ(truncate(huge.c_str(), (1LL << 32) + 1), 0);
    const std::string empty = dir + "/empty_ss_policy.dat";
    WriteText(empty, "");
    const std::string truncated = dir + "/short_ss_policy.dat";
    {
        Bytes whole = ReadBytes(newStorage());
        // A new storage has its 44-byte header and then the 54-byte seed record, which ends at
        // byte 98. A cut at 60 keeps the header whole and leaves 16 bytes of the record.
        WriteBytes(truncated, Bytes(whole.begin(), whole.begin() + 60));  // inside the seed record
    }
    // One storage serves the rows that spoil another input. Each of those imports must be refused,
    // so it has to equal this copy after every round.
    const std::string storage = newStorage();
    const Bytes before = ReadBytes(storage);
    // A FIFO planted as the lock of another storage: a blocking open of it
    // would wait forever.
    const std::string fifoLocked = newStorage();
    // mkfifo fails when the path exists, so the lock file left by ssGen goes first.
    unlink((fifoLocked + ".lock").c_str());  // left by ssGen
    ASSERT_EQ(mkfifo((fifoLocked + ".lock").c_str(), 0666), 0);
    const Bytes fifoLockedBefore = ReadBytes(fifoLocked);
    // Only puts the arguments together and runs nothing; the loop below starts the program.
    auto importKey = [&](const std::string& p, const std::string& key, const std::string& cert) {
        return std::vector<std::string>{"import-key", "-p", p, "--key", key, "--cert", cert};
    };
    std::vector<std::string> passphraseFifo = importKey(storage, k.encryptedPem, model.certPem);
    passphraseFifo.insert(passphraseFifo.end(), {"--passphrase-file", fifo});
    struct Row {
        const char* what;
        std::vector<std::string> args;
        int exit;
        const char* reason;
    };
    const std::vector<Row> rows = {
        {"key FIFO", importKey(storage, fifo, model.certPem), 2, "is not a regular file"},
        {"key folder", importKey(storage, folder, model.certPem), 2, "is not a regular file"},
        {"key huge", importKey(storage, huge, model.certPem), 2, "is too large"},
        {"key empty", importKey(storage, empty, model.certPem), 2, "not a private key"},
        {"cert FIFO", importKey(storage, model.keyPem, fifo), 2, "is not a regular file"},
        {"cert huge", importKey(storage, model.keyPem, huge), 2, "is too large"},
        {"cert empty", importKey(storage, model.keyPem, empty), 2, "not an X.509 certificate"},
        {"passphrase FIFO", passphraseFifo, 2, "is not a regular file"},
        {"storage FIFO", importKey(fifo, model.keyPem, model.certPem), 2, "is not a regular file"},
        {"storage folder", importKey(folder, model.keyPem, model.certPem), 2,
         "is not a regular file"},
        {"storage huge", importKey(huge, model.keyPem, model.certPem), 2, "is too large"},
        {"storage empty", importKey(empty, model.keyPem, model.certPem), 2,
         "is not a storage file"},
        {"storage truncated", importKey(truncated, model.keyPem, model.certPem), 2,
         "cannot open storage"},
        {"lock FIFO", importKey(fifoLocked, model.keyPem, model.certPem), 2, "cannot lock storage"},
        {"policy FIFO", {"verify", fifo}, 2, "is not a regular file"},
        {"policy folder", {"verify", folder}, 2, "is not a regular file"},
        {"policy huge", {"verify", huge}, 2, "is too large"},
        {"policy empty", {"verify", empty}, 1, "the file does not end with a zero byte"},
        {"CA FIFO", {"verify", "--ca", fifo, signedOne.policy}, 2, "is not a regular file"},
        {"CA huge", {"verify", "--ca", huge, signedOne.policy}, 2, "is too large"},
        {"list FIFO", {"list", "-p", fifo}, 2, "is not a regular file"},
        {"list huge", {"list", "-p", huge}, 2, "is too large"},
        {"list empty", {"list", "-p", empty}, 2, "is not a storage file"},
        {"list truncated", {"list", "-p", truncated}, 2, "cannot open storage"},
    };
    for (const Row& r : rows) {
        // The program runs under timeout with a limit of 20 seconds, so one that blocks on a FIFO
        // ends with status 124 and fails its row instead of stopping the whole test run.
        std::vector<std::string> args = {"20", QORUTIL_PATH};
        args.insert(args.end(), r.args.begin(), r.args.end());
        ProcessResult p = RunProcess("/usr/bin/timeout", args, "/");
        EXPECT_EQ(p.exitStatus, r.exit) << r.what << " (124: it hung)\n" << p.out << p.err;
        // Both streams are searched because the reasons do not all go to the same one: the empty
        // policy gets a verdict on standard output with status 1, while a file that cannot be read
        // is an error.
        EXPECT_NE((p.out + p.err).find(r.reason), std::string::npos) << r.what << "\n"
                                                                     << p.out << p.err;
        EXPECT_EQ(ReadBytes(storage), before) << r.what << ": the storage changed";
    }
    EXPECT_EQ(ReadBytes(fifoLocked), fifoLockedBefore);
}

}  // namespace
