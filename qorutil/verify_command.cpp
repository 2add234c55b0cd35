// verify_command: `qorutil verify`, which checks a signed policy file the
// way a device does. The file is read strictly (policy_strict: one reading
// that every JSON reader shares), the signed message is rebuilt through the
// policy document code (json-c's plain form of "Content" and its zero
// byte), and the signature is checked with OpenSSL directly
// (signature_check) rather than through the crypto manager that made it,
// so a fault in the signing path cannot hide behind the same fault in the
// check. The signer is trusted only through a trust anchor (trust_anchor);
// the verdict is told by verify_report, the parts written by
// verify_extract.
#include <json-c/json.h>
#include <openssl/x509.h>
#include <string.h>

#include <string>
#include <vector>

#include "certificates.h"
#include "command_options.h"
#include "input_files.h"
#include "policy_strict.h"
#include "qor_policy.h"
#include "qorutil.h"
#include "qorutil_commands.h"
#include "signature_check.h"
#include "trust_anchor.h"
#include "verify_extract.h"
#include "verify_image.h"
#include "verify_report.h"

namespace {

const char kCommand[] = "verify";
constexpr size_t kMaxPolicyBytes = 64u << 20;

void printHelp()
{
    printf(
        "Usage: qorutil verify (--ca CA | --cert CERT | --no-trust-check) [--json]\n"
        "                      [--image VMLINUX] [--extract DIR] POLICY\n"
        "\n"
        "Checks a signed policy file as a device does: the file is one strict JSON\n"
        "document followed by one zero byte; \"Integrity\" holds the certificate \"Cert\"\n"
        "(one CERTIFICATE PEM block and nothing else) and the signature \"Sign\" (512\n"
        "upper-case hex digits); the signature is RSASSA-PSS (SHA-256, MGF1-SHA-256,\n"
        "32-byte salt) over the plain form of \"Content\" and its zero byte, under the\n"
        "certificate's public key.\n"
        "\n"
        "The signer is trusted only through a trust anchor:\n"
        "  --ca CA           the certificate must chain to a CA in this PEM (or DER)\n"
        "                    file, at the current time, and be one that may sign\n"
        "                    (keyUsage with digitalSignature, extendedKeyUsage\n"
        "                    with codeSigning, if present; not a CA)\n"
        "  --cert CERT       the certificate must be exactly this one (PEM or DER);\n"
        "                    only the bytes are compared, so an expired one matches\n"
        "  --no-trust-check  check the signature only; the signer is NOT checked\n"
        "                    (anyone can make a certificate with any subject)\n"
        "Without any of them the signature is checked, and the run fails because the\n"
        "signer was not.\n"
        "\n"
        "Options:\n"
        "  --image VMLINUX  after a successful check, resolve every kernel entry again\n"
        "                 in this image and list each entry whose addresses differ,\n"
        "                 and each entry carrying addresses no image can check (a\n"
        "                 file or \"LKM\" entry, a misspelt kind) (exit status 1)\n"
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

// The parts of a signed policy the check works on.
struct SignedPolicy {
    QorPolicy doc = {nullptr, nullptr, nullptr};
    unsigned char signature[QU_SIGNATURE_BYTES] = {0};
    std::string message;   // plain "Content" and its zero byte
    X509* cert = nullptr;  // "Cert", parsed
};

void releasePolicy(SignedPolicy* p)
{
    X509_free(p->cert);
    p->cert = nullptr;
    if (p->doc.root != nullptr) QorPolicyFinalize(&p->doc);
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
    const char* why = nullptr;
    if (QorPolicyReadSigned(reinterpret_cast<const char*>(file.data), file.sz, &p->doc, &why) != 0)
        return why;
    *kernelEntries = countKernelEntries(&p->doc);
    const char* certText = nullptr;
    const char* signHex = nullptr;
    if (QorPolicyGetString(&p->doc, "Integrity", "Cert", &certText) != 0)
        return "\"Integrity\" has no \"Cert\" text";
    if (QorPolicyGetString(&p->doc, "Integrity", "Sign", &signHex) != 0)
        return "\"Integrity\" has no \"Sign\" text";
    if (!QuDecodeSignatureHex(signHex, p->signature))
        return "\"Sign\" is not 512 upper-case hex digits";
    // "Cert" is one certificate and nothing else, so no reader can take
    // another one from it.
    p->cert = QuParseSolePemCertificate(certText, strlen(certText));
    if (p->cert == nullptr) return "\"Cert\" is not one PEM certificate";
    if (!QuSignedMessage(&p->doc, &p->message)) return "\"Content\" cannot be serialised";
    return "";
}

void checkSignature(const SignedPolicy& p, const QuTrustAnchor& anchor, QuVerdict* v)
{
    v->subject = QuCertificateSubject(p.cert);
    EVP_PKEY* key = X509_get0_pubkey(p.cert);
    if (!QuModelKeyRefusal(key).empty()) {
        v->reason = "the certificate's key is not an RSA-2048 key";
        return;
    }
    if (!QuPssVerifies(key, p.signature, QU_SIGNATURE_BYTES, p.message.data(), p.message.size())) {
        v->reason = "the signature does not verify under the certificate's key";
        return;
    }
    v->signatureValid = true;
    v->reason = QuSignerRefusal(anchor, p.cert);
    v->signerChecked =
        (anchor.mode == QU_TRUST_CA || anchor.mode == QU_TRUST_CERT) && v->reason.empty();
    v->accepted = v->signerChecked || anchor.mode == QU_TRUST_SKIPPED;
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
    const char* imagePath = nullptr;
    bool asJson = false;
    const QuOption options[] = {
        {"ca", 0, &caPath, nullptr},
        {"cert", 0, &certPath, nullptr},
        {"no-trust-check", 0, nullptr, &noTrustCheck},
        {"extract", 0, &extractDir, nullptr},
        {"json", 0, nullptr, &asJson},
        {"image", 0, &imagePath, nullptr},
    };
    std::vector<const char*> args;
    if (!QuParseOptions(kCommand, argc, argv, options, 6, &args)) return QU_EXIT_USAGE;
    if (args.size() != 1) {
        QuError("%s: give exactly one policy file (see 'qorutil verify --help')", kCommand);
        return QU_EXIT_USAGE;
    }
    QuTrustAnchor anchor;
    if (!QuLoadTrustAnchor(kCommand, caPath, certPath, noTrustCheck, &anchor)) {
        QuReleaseTrustAnchor(&anchor);
        return QU_EXIT_USAGE;
    }
    ByteBuf file = {nullptr, 0};
    if (!QuReadFile(kCommand, "policy file", args[0], kMaxPolicyBytes, &file)) {
        QuReleaseTrustAnchor(&anchor);
        return QU_EXIT_USAGE;
    }

    SignedPolicy parts;
    QuVerdict verdict;
    verdict.reason = readParts(file, &parts, &verdict.kernelEntries);
    if (verdict.reason.empty()) checkSignature(parts, anchor, &verdict);
    QuImageCheck image;
    if (verdict.accepted && imagePath != nullptr) image = QuCheckImage(imagePath, &parts.doc);
    if (!image.problem.empty()) QuError("%s: %s", kCommand, image.problem.c_str());
    QuPrintVerdict(args[0], verdict, anchor, asJson, image);
    // Only what passed the check is written out.
    bool extracted =
        !verdict.accepted || extractDir == nullptr ||
        QuExtractSignedParts(kCommand, extractDir, parts.message.data(), parts.message.size(),
                             parts.signature, QU_SIGNATURE_BYTES, parts.cert);
    releasePolicy(&parts);
    ByteBufWipe(&file);
    QuReleaseTrustAnchor(&anchor);
    if (!extracted || !image.problem.empty()) return QU_EXIT_USAGE;
    if (!verdict.accepted || (image.ran && !image.matches())) return QU_EXIT_CHECK_FAILED;
    return QU_EXIT_OK;
}
