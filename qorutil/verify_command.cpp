// verify_command: `qorutil verify`, which checks a signed policy file the
// way a device does. The file is read strictly (policy_strict: one reading
// that every JSON reader shares), the signed message is rebuilt through the
// policy document code (json-c's plain form of "Content" and its zero
// byte), and the signature is checked with OpenSSL's EVP interface directly
// rather than through the crypto manager that made it, so a fault in the
// signing path cannot hide behind the same fault in the check.
//
// A signature only proves that someone holding the certificate's key signed;
// anyone can make a certificate with any subject. So the verdict "verified"
// needs a trust anchor: a CA the certificate chains to (--ca) or the one
// certificate expected (--cert). Without one the signature is still checked,
// but the run fails unless --no-trust-check asks for exactly that.
#include <errno.h>
#include <fcntl.h>
#include <json-c/json.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "certificates.h"
#include "command_options.h"
#include "input_files.h"
#include "json_output.h"
#include "policy_strict.h"
#include "qor_convert.h"
#include "qor_policy.h"
#include "qorutil.h"
#include "qorutil_commands.h"

namespace {

const char kCommand[] = "verify";
constexpr size_t kMaxPolicyBytes = 64u << 20;
constexpr size_t kMaxCaBytes = 4u << 20;
constexpr size_t kSignatureBytes = 256;
constexpr int kPssSaltBytes = 32;

void printHelp()
{
    printf(
        "Usage: qorutil verify (--ca CA | --cert CERT | --no-trust-check) [--json]\n"
        "                      [--extract DIR] POLICY\n"
        "\n"
        "Checks a signed policy file as a device does: the file is one strict JSON\n"
        "document followed by one zero byte; \"Integrity\" holds the certificate \"Cert\"\n"
        "and the signature \"Sign\" (512 upper-case hex digits); the signature is\n"
        "RSASSA-PSS (SHA-256, MGF1-SHA-256, 32-byte salt) over the plain form of\n"
        "\"Content\" and its zero byte, under the certificate's public key.\n"
        "\n"
        "The signer is trusted only through a trust anchor:\n"
        "  --ca CA           the certificate must chain to a CA in this PEM (or DER)\n"
        "                    file, at the current time\n"
        "  --cert CERT       the certificate must be exactly this one (PEM or DER)\n"
        "  --no-trust-check  check the signature only; the signer is NOT checked\n"
        "                    (anyone can make a certificate with any subject)\n"
        "Without any of them the signature is checked, and the run fails because the\n"
        "signer was not.\n"
        "\n"
        "Options:\n"
        "  --json         print the verdict as a JSON object\n"
        "  --extract DIR  after a successful check, write the signed message\n"
        "                 (content.bin), the signature (signature.bin) and the\n"
        "                 certificate (cert.pem) as new files in the folder DIR, to\n"
        "                 repeat the check with other tools\n"
        "\n"
        "Exit status: 0 verified (or the signature is valid with --no-trust-check),\n"
        "1 the check failed or the signer was not checked, 2 bad usage or unreadable\n"
        "file.\n");
}

// How the signer is checked.
enum TrustMode { TRUST_NONE, TRUST_SKIPPED, TRUST_CA, TRUST_CERT };

struct Verdict {
    bool signatureValid = false;
    bool signerChecked = false;
    bool accepted = false;  // the exit status is 0
    std::string reason;     // why not accepted
    std::string subject;
    int kernelEntries = 0;
};

// The parts of a signed policy the check works on.
struct SignedPolicy {
    QorPolicy doc = {nullptr, nullptr, nullptr};
    const char* certText = nullptr;  // points into doc
    unsigned char signature[kSignatureBytes] = {0};
    char* message = nullptr;  // plain "Content" and its zero byte
    uint32_t messageLen = 0;
    X509* cert = nullptr;  // "Cert", parsed
};

void releasePolicy(SignedPolicy* p)
{
    free(p->message);
    p->message = nullptr;
    X509_free(p->cert);
    p->cert = nullptr;
    if (p->doc.root != nullptr) QorPolicyFinalize(&p->doc);
}

bool isUpperHex(const char* text, size_t len)
{
    for (size_t i = 0; i < len; ++i) {
        char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

// Kernel entries ("SymbolType" other than "File") that carry both addresses.
int countKernelEntries(QorPolicy* doc)
{
    int count = 0;
    json_object_object_foreach(doc->symbol, name, entry)
    {
        if (!json_object_is_type(entry, json_type_object)) continue;
        const char* type = nullptr;
        const char* start = nullptr;
        const char* end = nullptr;
        if (QorPolicyGetSymbolString(doc, name, "SymbolType", &type) != 0 ||
            strcmp(type, "File") == 0)
            continue;
        if (QorPolicyGetSymbolString(doc, name, "StartAddress", &start) == 0 &&
            QorPolicyGetSymbolString(doc, name, "EndAddress", &end) == 0)
            ++count;
    }
    return count;
}

// "Cert" must hold exactly one certificate, so no reader can take another.
X509* parseEmbeddedCert(const char* text)
{
    std::vector<X509*> certs =
        QuParseCertificates(reinterpret_cast<const unsigned char*>(text), strlen(text));
    if (certs.size() == 1) return certs[0];
    QuFreeCertificates(&certs);
    return nullptr;
}

// Splits the file into its parts; an empty result means they are all there.
std::string readParts(const ByteBuf& file, SignedPolicy* p, int* kernelEntries)
{
    const char* why = nullptr;
    if (QorPolicyReadSigned(reinterpret_cast<const char*>(file.data), file.sz, &p->doc, &why) != 0)
        return why;
    *kernelEntries = countKernelEntries(&p->doc);
    const char* signHex = nullptr;
    if (QorPolicyGetString(&p->doc, "Integrity", "Cert", &p->certText) != 0)
        return "\"Integrity\" has no \"Cert\" text";
    if (QorPolicyGetString(&p->doc, "Integrity", "Sign", &signHex) != 0)
        return "\"Integrity\" has no \"Sign\" text";
    size_t signLen = strlen(signHex);
    if (signLen != 2 * kSignatureBytes || !isUpperHex(signHex, signLen))
        return "\"Sign\" is not 512 upper-case hex digits";
    StringToHex(signHex, static_cast<uint32_t>(signLen), p->signature);
    p->cert = parseEmbeddedCert(p->certText);
    if (p->cert == nullptr) return "\"Cert\" is not one PEM certificate";
    if (QorPolicyJsonContentString(&p->doc, &p->message, &p->messageLen) != 0)
        return "\"Content\" cannot be serialised";
    return "";
}

bool pssVerify(EVP_PKEY* key, const unsigned char* sig, size_t sigLen, const char* msg,
               size_t msgLen)
{
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    bool ok =
        md != nullptr &&
        EVP_DigestVerifyInit_ex(md, &pctx, "SHA256", nullptr, nullptr, key, nullptr) == 1 &&
        EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
        EVP_PKEY_CTX_set_rsa_mgf1_md_name(pctx, "SHA256", nullptr) == 1 &&
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, kPssSaltBytes) == 1 &&
        EVP_DigestVerify(md, sig, sigLen, reinterpret_cast<const unsigned char*>(msg), msgLen) == 1;
    EVP_MD_CTX_free(md);
    ERR_clear_error();
    return ok;
}

// Empty when cert chains to one of the CA certificates (checked at the
// current time, as `openssl verify -CAfile` does), else why not.
std::string chainReason(X509* cert, const std::vector<X509*>& cas)
{
    X509_STORE* store = X509_STORE_new();
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    std::string reason = "out of memory checking the chain";
    if (store != nullptr && ctx != nullptr) {
        for (X509* ca : cas) X509_STORE_add_cert(store, ca);
        if (X509_STORE_CTX_init(ctx, store, cert, nullptr) == 1) {
            if (X509_verify_cert(ctx) == 1) {
                reason.clear();
            } else {
                reason = std::string("the certificate does not chain to the CA: ") +
                         X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
            }
        }
    }
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    ERR_clear_error();
    return reason;
}

// True when both certificates have the same DER encoding.
bool sameCertificate(X509* a, X509* b)
{
    unsigned char* da = nullptr;
    unsigned char* db = nullptr;
    int la = i2d_X509(a, &da);
    int lb = i2d_X509(b, &db);
    bool same = la > 0 && la == lb && memcmp(da, db, static_cast<size_t>(la)) == 0;
    OPENSSL_free(da);
    OPENSSL_free(db);
    return same;
}

// The trust anchor the user gave.
struct Anchor {
    TrustMode mode = TRUST_NONE;
    const char* path = nullptr;
    std::vector<X509*> cas;  // TRUST_CA
    X509* pinned = nullptr;  // TRUST_CERT
};

void checkSignature(const SignedPolicy& p, const Anchor& anchor, Verdict* v)
{
    v->subject = QuCertificateSubject(p.cert);
    EVP_PKEY* key = X509_get0_pubkey(p.cert);
    if (key == nullptr || !EVP_PKEY_is_a(key, "RSA") || EVP_PKEY_get_bits(key) != 2048) {
        v->reason = "the certificate's key is not an RSA-2048 key";
        return;
    }
    if (!pssVerify(key, p.signature, kSignatureBytes, p.message, p.messageLen)) {
        v->reason = "the signature does not verify under the certificate's key";
        return;
    }
    v->signatureValid = true;
    switch (anchor.mode) {
        case TRUST_CA:
            v->reason = chainReason(p.cert, anchor.cas);
            v->signerChecked = v->reason.empty();
            break;
        case TRUST_CERT:
            v->signerChecked = sameCertificate(p.cert, anchor.pinned);
            if (!v->signerChecked)
                v->reason = std::string("the certificate is not the one in '") + anchor.path + "'";
            break;
        case TRUST_SKIPPED:
            break;
        case TRUST_NONE:
            v->reason =
                "the signature is valid, but the signer was not checked (give --ca or --cert, "
                "or --no-trust-check to accept an unchecked signer)";
            break;
    }
    v->accepted = v->signerChecked || anchor.mode == TRUST_SKIPPED;
}

bool writeAll(int fd, const void* data, size_t len)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// The folder without trailing slashes, which would make the kernel follow a
// final symbolic link despite O_NOFOLLOW.
std::string withoutTrailingSlashes(const char* dir)
{
    std::string d = dir;
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    return d;
}

struct ExtractFile {
    const char* name;
    const void* data;
    size_t len;
};

// Writes the parts as new files in dir. The folder is opened without
// following a link, and each file is created in it, never opened: a link or
// file planted under one of the names makes the extraction fail instead of
// writing through it. Files made before a failure are removed again.
bool writeParts(const char* dir, const SignedPolicy& p)
{
    const std::string certPem = QuCertificatePem(p.cert);
    if (certPem.empty()) {
        QuError("%s: cannot write the certificate as PEM text", kCommand);
        return false;
    }
    const std::string folder = withoutTrailingSlashes(dir);
    int dfd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) {
        int saved = errno;
        struct stat st;
        bool link = lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
        QuError("%s: cannot open folder '%s': %s", kCommand, dir,
                link ? "it is a symbolic link" : strerror(saved));
        return false;
    }
    const ExtractFile files[] = {
        {"content.bin", p.message, p.messageLen},
        {"signature.bin", p.signature, kSignatureBytes},
        {"cert.pem", certPem.data(), certPem.size()},
    };
    size_t made = 0;
    bool ok = true;
    for (const ExtractFile& f : files) {
        int fd = openat(dfd, f.name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            QuError(
                "%s: cannot create '%s/%s': %s", kCommand, dir, f.name,
                errno == EEXIST ? "a file or link of that name is there already" : strerror(errno));
            ok = false;
            break;
        }
        ++made;
        bool written = writeAll(fd, f.data, f.len);
        int saved = errno;
        if (close(fd) != 0 && written) {
            written = false;
            saved = errno;
        }
        if (!written) {
            QuError("%s: cannot write '%s/%s': %s", kCommand, dir, f.name, strerror(saved));
            ok = false;
            break;
        }
    }
    if (!ok) {
        for (size_t i = 0; i < made; ++i) unlinkat(dfd, files[i].name, 0);
    }
    close(dfd);
    return ok;
}

const char* trustName(TrustMode mode)
{
    switch (mode) {
        case TRUST_CA:
            return "ca";
        case TRUST_CERT:
            return "cert";
        case TRUST_SKIPPED:
            return "skipped";
        case TRUST_NONE:
            break;
    }
    return "none";
}

void printText(const char* path, const Verdict& v, const Anchor& anchor)
{
    if (!v.accepted) {
        printf("%s: FAILED: %s\n", path, v.reason.c_str());
    } else if (v.signerChecked) {
        printf("%s: verified: signed by \"%s\" (%s '%s'); %d kernel entries with addresses\n", path,
               v.subject.c_str(),
               anchor.mode == TRUST_CA ? "chains to the CA in" : "the certificate in", anchor.path,
               v.kernelEntries);
    } else {
        printf(
            "%s: signature valid, signer NOT checked (--no-trust-check): the certificate "
            "claims \"%s\"; %d kernel entries with addresses\n",
            path, v.subject.c_str(), v.kernelEntries);
    }
}

void printVerdict(const char* path, const Verdict& v, const Anchor& anchor, bool asJson)
{
    if (!asJson) {
        printText(path, v, anchor);
        return;
    }
    json_object* o = json_object_new_object();
    json_object_object_add(o, "file", json_object_new_string(path));
    // "verified" means what it says: a valid signature by a checked signer.
    json_object_object_add(o, "verified", json_object_new_boolean(v.signerChecked));
    json_object_object_add(o, "signatureValid", json_object_new_boolean(v.signatureValid));
    json_object_object_add(o, "signerChecked", json_object_new_boolean(v.signerChecked));
    json_object_object_add(o, "trust", json_object_new_string(trustName(anchor.mode)));
    json_object_object_add(o, "reason",
                           v.accepted ? nullptr : json_object_new_string(v.reason.c_str()));
    json_object_object_add(o, "subject",
                           v.subject.empty() ? nullptr : json_object_new_string(v.subject.c_str()));
    json_object_object_add(o, "kernelEntries", json_object_new_int(v.kernelEntries));
    QuPrintJson(o);
}

bool loadCas(const char* path, std::vector<X509*>* cas)
{
    ByteBuf file = {nullptr, 0};
    if (!QuReadFile(kCommand, "CA file", path, kMaxCaBytes, &file)) return false;
    *cas = QuParseCertificates(file.data, file.sz);
    ByteBufWipe(&file);
    if (cas->empty()) {
        QuError("%s: CA file '%s' holds no certificate", kCommand, path);
        return false;
    }
    return true;
}

bool loadPinned(const char* path, X509** cert)
{
    ByteBuf file = {nullptr, 0};
    if (!QuReadFile(kCommand, "certificate", path, kMaxCaBytes, &file)) return false;
    std::vector<X509*> certs = QuParseCertificates(file.data, file.sz);
    ByteBufWipe(&file);
    if (certs.size() != 1) {
        QuError("%s: '%s' must hold exactly one certificate (it holds %zu)", kCommand, path,
                certs.size());
        QuFreeCertificates(&certs);
        return false;
    }
    *cert = certs[0];
    return true;
}

void releaseAnchor(Anchor* a)
{
    QuFreeCertificates(&a->cas);
    X509_free(a->pinned);
    a->pinned = nullptr;
}

// Loads the anchor named by the options; false (after saying why) on bad
// usage or an unreadable file.
bool loadAnchor(const char* caPath, const char* certPath, bool noTrustCheck, Anchor* a)
{
    int given = (caPath != nullptr) + (certPath != nullptr) + (noTrustCheck ? 1 : 0);
    if (given > 1) {
        QuError("%s: give only one of --ca, --cert and --no-trust-check", kCommand);
        return false;
    }
    if (caPath != nullptr) {
        a->mode = TRUST_CA;
        a->path = caPath;
        return loadCas(caPath, &a->cas);
    }
    if (certPath != nullptr) {
        a->mode = TRUST_CERT;
        a->path = certPath;
        return loadPinned(certPath, &a->pinned);
    }
    a->mode = noTrustCheck ? TRUST_SKIPPED : TRUST_NONE;
    return true;
}

}  // namespace

int QuVerifyCommand(int argc, char** argv)
{
    if (QuWantsHelp(argc, argv)) {
        printHelp();
        return QU_EXIT_OK;
    }
    const char* caPath = nullptr;
    const char* certPath = nullptr;
    const char* extractDir = nullptr;
    bool noTrustCheck = false;
    bool asJson = false;
    const QuOption options[] = {
        {"ca", 0, &caPath, nullptr},
        {"cert", 0, &certPath, nullptr},
        {"no-trust-check", 0, nullptr, &noTrustCheck},
        {"extract", 0, &extractDir, nullptr},
        {"json", 0, nullptr, &asJson},
    };
    std::vector<const char*> args;
    if (!QuParseOptions(kCommand, argc, argv, options, 5, &args)) return QU_EXIT_USAGE;
    if (args.size() != 1) {
        QuError("%s: give exactly one policy file (see 'qorutil verify --help')", kCommand);
        return QU_EXIT_USAGE;
    }
    Anchor anchor;
    if (!loadAnchor(caPath, certPath, noTrustCheck, &anchor)) {
        releaseAnchor(&anchor);
        return QU_EXIT_USAGE;
    }
    ByteBuf file = {nullptr, 0};
    if (!QuReadFile(kCommand, "policy file", args[0], kMaxPolicyBytes, &file)) {
        releaseAnchor(&anchor);
        return QU_EXIT_USAGE;
    }

    SignedPolicy parts;
    Verdict verdict;
    verdict.reason = readParts(file, &parts, &verdict.kernelEntries);
    if (verdict.reason.empty()) checkSignature(parts, anchor, &verdict);
    printVerdict(args[0], verdict, anchor, asJson);
    // Only what passed the check is written out.
    bool extracted = !verdict.accepted || extractDir == nullptr || writeParts(extractDir, parts);
    releasePolicy(&parts);
    ByteBufWipe(&file);
    releaseAnchor(&anchor);
    if (!extracted) return QU_EXIT_USAGE;
    return verdict.accepted ? QU_EXIT_OK : QU_EXIT_CHECK_FAILED;
}
