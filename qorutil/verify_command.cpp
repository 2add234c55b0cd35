// verify_command: `qorutil verify`, which checks a signed policy file the
// way a device does. The signed message is rebuilt through the policy
// document code (json-c's plain form of "Content" and its zero byte), but
// the signature is checked with OpenSSL's EVP interface directly rather
// than through the crypto manager that made it, so a fault in the signing
// path cannot hide behind the same fault in the check.
#include <json-c/json.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "certificates.h"
#include "command_options.h"
#include "input_files.h"
#include "json_output.h"
#include "qor_convert.h"
#include "qor_policy.h"
#include "qorutil.h"
#include "qorutil_commands.h"
#include "verify_image.h"

namespace {

const char kCommand[] = "verify";
constexpr size_t kMaxPolicyBytes = 64u << 20;
constexpr size_t kMaxCaBytes = 4u << 20;
constexpr size_t kSignatureBytes = 256;
constexpr int kPssSaltBytes = 32;

void printHelp()
{
    printf(
        "Usage: qorutil verify [--ca CA] [--image VMLINUX] [--json] [--extract DIR] POLICY\n"
        "\n"
        "Checks a signed policy file as a device does: the file is a JSON document\n"
        "followed by one zero byte; \"Integrity\" holds the certificate \"Cert\" and the\n"
        "signature \"Sign\" (512 upper-case hex digits); the signature is RSASSA-PSS\n"
        "(SHA-256, MGF1-SHA-256, 32-byte salt) over the plain form of \"Content\" and\n"
        "its zero byte, under the certificate's public key.\n"
        "\n"
        "Options:\n"
        "  --ca CA        also require the certificate to chain to a CA in this PEM\n"
        "                 (or DER) file\n"
        "  --image VMLINUX  then resolve every kernel entry again in this image and\n"
        "                 list each entry whose addresses differ (exit status 1)\n"
        "  --json         print the verdict as a JSON object\n"
        "  --extract DIR  write the signed message (content.bin), the signature\n"
        "                 (signature.bin) and the certificate (cert.pem) to DIR, to\n"
        "                 repeat the check with other tools\n"
        "\n"
        "Exit status: 0 verified, 1 the check failed, 2 bad usage or unreadable file.\n");
}

struct Verdict {
    bool verified = false;
    std::string reason;  // why not, when not verified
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
};

void releasePolicy(SignedPolicy* p)
{
    free(p->message);
    p->message = nullptr;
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

// Splits the file into its parts; an empty result means they are all there.
std::string readParts(const ByteBuf& file, SignedPolicy* p, int* kernelEntries)
{
    if (file.sz == 0 || file.data[file.sz - 1] != 0)
        return "the file does not end with a zero byte";
    if (memchr(file.data, 0, file.sz - 1) != nullptr)
        return "a zero byte comes before the end of the file";
    if (QorPolicyInit(reinterpret_cast<const char*>(file.data), file.sz - 1, &p->doc) != 0)
        return "not a policy document (JSON with a \"Content\" object holding \"Symbol\")";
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
// current time), else why not.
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

void checkSignature(const SignedPolicy& p, const std::vector<X509*>* cas, Verdict* v)
{
    X509* cert =
        QuParseCertificate(reinterpret_cast<const unsigned char*>(p.certText), strlen(p.certText));
    if (cert == nullptr) {
        v->reason = "\"Cert\" is not a PEM certificate";
        return;
    }
    v->subject = QuCertificateSubject(cert);
    EVP_PKEY* key = X509_get0_pubkey(cert);
    if (key == nullptr || !EVP_PKEY_is_a(key, "RSA") || EVP_PKEY_get_bits(key) != 2048) {
        v->reason = "the certificate's key is not an RSA-2048 key";
    } else if (!pssVerify(key, p.signature, kSignatureBytes, p.message, p.messageLen)) {
        v->reason = "the signature does not verify under the certificate's key";
    } else if (cas != nullptr) {
        v->reason = chainReason(cert, *cas);
    }
    v->verified = v->reason.empty();
    X509_free(cert);
}

bool writeParts(const char* dir, const SignedPolicy& p)
{
    std::string base = std::string(dir) + "/";
    return QuWriteFile(kCommand, (base + "content.bin").c_str(), p.message, p.messageLen) &&
           QuWriteFile(kCommand, (base + "signature.bin").c_str(), p.signature, kSignatureBytes) &&
           QuWriteFile(kCommand, (base + "cert.pem").c_str(), p.certText, strlen(p.certText));
}

void printVerdict(const char* path, const Verdict& v, bool asJson, const QuImageCheck& image)
{
    if (!asJson) {
        if (v.verified) {
            printf("%s: verified: signed by \"%s\"; %d kernel entries with addresses\n", path,
                   v.subject.c_str(), v.kernelEntries);
        } else {
            printf("%s: FAILED: %s\n", path, v.reason.c_str());
        }
        if (image.ran) QuPrintImageCheck(image);
        return;
    }
    json_object* o = json_object_new_object();
    json_object_object_add(o, "ok",
                           json_object_new_boolean(v.verified && (!image.ran || image.matches())));
    json_object_object_add(o, "file", json_object_new_string(path));
    json_object_object_add(o, "verified", json_object_new_boolean(v.verified));
    json_object_object_add(o, "reason",
                           v.verified ? nullptr : json_object_new_string(v.reason.c_str()));
    json_object_object_add(o, "subject",
                           v.subject.empty() ? nullptr : json_object_new_string(v.subject.c_str()));
    json_object_object_add(o, "kernelEntries", json_object_new_int(v.kernelEntries));
    if (image.ran) json_object_object_add(o, "image", QuImageCheckJson(image));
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

}  // namespace

int QuVerifyCommand(int argc, char** argv)
{
    if (QuWantsHelp(argc, argv)) {
        printHelp();
        return QU_EXIT_OK;
    }
    const char* caPath = nullptr;
    const char* extractDir = nullptr;
    const char* imagePath = nullptr;
    bool asJson = false;
    const QuOption options[] = {
        {"ca", 0, &caPath, nullptr},
        {"extract", 0, &extractDir, nullptr},
        {"json", 0, nullptr, &asJson},
        {"image", 0, &imagePath, nullptr},
    };
    std::vector<const char*> args;
    if (!QuParseOptions(kCommand, argc, argv, options, 4, &args)) return QU_EXIT_USAGE;
    if (args.size() != 1) {
        QuError("%s: give exactly one policy file (see 'qorutil verify --help')", kCommand);
        return QU_EXIT_USAGE;
    }
    std::vector<X509*> cas;
    if (caPath != nullptr && !loadCas(caPath, &cas)) return QU_EXIT_USAGE;
    ByteBuf file = {nullptr, 0};
    if (!QuReadFile(kCommand, "policy file", args[0], kMaxPolicyBytes, &file)) {
        QuFreeCertificates(&cas);
        return QU_EXIT_USAGE;
    }

    SignedPolicy parts;
    Verdict verdict;
    verdict.reason = readParts(file, &parts, &verdict.kernelEntries);
    bool extracted = true;
    if (verdict.reason.empty()) {
        if (extractDir != nullptr) extracted = writeParts(extractDir, parts);
        checkSignature(parts, caPath != nullptr ? &cas : nullptr, &verdict);
    }
    QuImageCheck image;
    if (verdict.verified && imagePath != nullptr) image = QuCheckImage(imagePath, &parts.doc);
    if (!image.problem.empty()) QuError("%s: %s", kCommand, image.problem.c_str());
    printVerdict(args[0], verdict, asJson, image);
    releasePolicy(&parts);
    ByteBufWipe(&file);
    QuFreeCertificates(&cas);
    if (!extracted || !image.problem.empty()) return QU_EXIT_USAGE;
    if (!verdict.verified || (image.ran && !image.matches())) return QU_EXIT_CHECK_FAILED;
    return QU_EXIT_OK;
}
