// sign_command: `qorutil sign`, the policyGen job with pipeline manners. It
// resolves and signs through the same policy code as QorTool policyGen and
// writes a file of the same form (same "Content" text, same "Integrity"
// members, json-c's spaced form and a final zero byte, replaced atomically,
// mode 0644 for a new file), with the key in a storage, a key file, a
// PKCS#11 token or behind a signing helper. The signature is checked
// against the certificate before anything is written.
#include <errno.h>
#include <json-c/json.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "certificates.h"
#include "command_options.h"
#include "input_files.h"
#include "json_output.h"
#include "key_sources.h"
#include "policy_resolution.h"
#include "policy_sign.h"
#include "printable.h"
#include "qor_errors.h"
#include "qor_scope.h"
#include "qorutil.h"
#include "qorutil_commands.h"
#include "signature_check.h"
#include "token_probe.h"

namespace {

const char kCommand[] = "sign";
// 16 MiB (16 * 1048576 = 16777216 bytes), the limit handed to QuReadFile so that a wrong path, say
// to a disk image, is not read whole into memory.
constexpr size_t kMaxConfigBytes = 16u << 20;
const char kTokenScheme[] = "pkcs11:";
constexpr int kDefaultHelperTimeout = 60;  // seconds
// One day. The small limit also keeps the arithmetic in parseSeconds far from overflow.
constexpr int kMaxHelperTimeout = 86400;

void printHelp()
{
    // This text is a printf format with one %s, the default module path passed at the end, so a
    // literal percent sign added here must be doubled.
    printf(
        "Usage: qorutil sign --config CONF --image VMLINUX --out POLICY KEY-SOURCE\n"
        "                    [--lenient] [--json]\n"
        "\n"
        "Resolves the kernel sections and symbols of the policy configuration CONF in\n"
        "the kernel image VMLINUX and signs the policy exactly as 'QorTool policyGen'\n"
        "does, writing POLICY in the same form (replaced atomically). The signature is\n"
        "checked against the certificate before anything is written.\n"
        "\n"
        "KEY-SOURCE is one of:\n"
        "  --storage SS               the model key and certificate of a secure\n"
        "                             storage (as QorTool policyGen reads them)\n"
        "  --key FILE --cert CERT [--passphrase-file F]\n"
        "                             an RSA-2048 key file, PEM or DER (PKCS #1,\n"
        "                             PKCS #8, encrypted PKCS #8)\n"
        "  --key 'pkcs11:...' [--module LIB] [--pin-file F] [--cert CERT]\n"
        "                             a key on a PKCS#11 token (RFC 7512 URI), used\n"
        "                             through libp11: the key never leaves the token;\n"
        "                             the PIN is the first line of F (or is asked on\n"
        "                             the terminal); without --cert the token's\n"
        "                             certificate with the key's id is used; LIB is\n"
        "                             an absolute path, by default p11-kit's proxy\n"
        "                             %s\n"
        "                             (see docs/signing.md)\n"
        "  --signing-helper CMD --cert CERT [--helper-timeout SECONDS]\n"
        "                             runs CMD rsa2048-pss-sha256 CERT (no shell),\n"
        "                             with the message to sign (the plain \"Content\"\n"
        "                             and its zero byte) on its standard input; it\n"
        "                             prints the 256-byte RSASSA-PSS signature (SHA-256,\n"
        "                             MGF1-SHA-256, 32-byte salt) on standard output;\n"
        "                             CMD runs in a process group of its own, killed\n"
        "                             if CMD has not exited after SECONDS (default 60)\n"
        "\n"
        "Options:\n"
        "  --lenient  resolve as QorTool does: pass entries of an unknown \"SymbolType\"\n"
        "             or \"KSymbolType\" through unresolved, accept a configuration\n"
        "             without a kernel entry and addresses of its own in an entry\n"
        "             that is not resolved, take the first symbol entry of a name\n"
        "             and accept entries that describe no memory the kernel keeps\n"
        "             (mapping symbols, sections not allocated, absolute and\n"
        "             zero-size symbols); by default all of these are refused, and\n"
        "             of several entries of a name the one GLOBAL or WEAK entry is\n"
        "             taken (the name is refused when there is not exactly one)\n"
        "  --json     print the result (or the failure) as a JSON object\n"
        "\n"
        "Known kinds: \"SymbolType\" \"Kernel\" (with \"KSymbolType\" \"Section\" or\n"
        "\"Symbol\"), \"File\" (never resolved) and \"LKM\" (with \"KSymbolType\" \"LKM\").\n"
        "\n"
        "Exit status: 0 signed, 1 refused (unknown kind, a name the image lacks, a\n"
        "key or signature that fails a check), 2 bad usage or unreadable input.\n",
        QuDefaultPkcs11Module());
}

// The parsed command line. A null pointer means that the option was not given, and sourceProblem
// relies on this to see which options were combined.
struct Arguments {
    const char* config = nullptr;
    const char* image = nullptr;
    const char* out = nullptr;
    const char* storage = nullptr;
    const char* key = nullptr;
    const char* cert = nullptr;
    const char* passphraseFile = nullptr;
    const char* module = nullptr;
    const char* pinFile = nullptr;
    const char* helper = nullptr;
    // The text as typed; parseSeconds turns it into helperSeconds, which keeps the default of 60
    // when the option is absent.
    const char* helperTimeout = nullptr;
    int helperSeconds = kDefaultHelperTimeout;
    bool lenient = false;
    bool asJson = false;
};

bool isTokenUri(const char* key)
{
    // The sizeof counts the closing zero byte, so one is taken off and 7 characters are compared.
    // Only the prefix decides: a key file whose name begins with "pkcs11:" has to be given as
    // ./pkcs11:name.
    return strncmp(key, kTokenScheme, sizeof kTokenScheme - 1) == 0;
}

// Empty when the key source options fit together, else why not.
std::string sourceProblem(const Arguments& a)
{
    // Each comparison counts as 0 or 1. With --storage and --key the sum is 2, with no source it
    // is 0, and both are refused by the same message.
    int sources = (a.storage != nullptr) + (a.key != nullptr) + (a.helper != nullptr);
    if (sources != 1) return "give exactly one key source: --storage, --key or --signing-helper";
    // --key stands for two kinds of source, a file and a token, and the rules below differ between
    // them: a file needs --cert, while a token may bring its own certificate.
    bool token = a.key != nullptr && isTokenUri(a.key);
    if (a.storage != nullptr && a.cert != nullptr)
        return "--cert does not go with --storage (the storage holds the certificate)";
    if (a.key != nullptr && !token && a.cert == nullptr) return "--key FILE needs --cert CERT";
    if (a.helper != nullptr && a.cert == nullptr) return "--signing-helper needs --cert CERT";
    if (a.helperTimeout != nullptr && a.helper == nullptr)
        return "--helper-timeout goes only with --signing-helper";
    // With --storage or --signing-helper a.key is null, so the option is refused there too instead
    // of being silently ignored.
    if (a.passphraseFile != nullptr && (a.key == nullptr || token))
        return "--passphrase-file goes only with --key FILE";
    if ((a.module != nullptr || a.pinFile != nullptr) && !token)
        return "--module and --pin-file go only with --key 'pkcs11:...'";
    return "";
}

// Decimal digits only: strtol would also take blanks, a sign and overflow.
bool parseSeconds(const char* text, int* seconds)
{
    int value = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return false;
        value = value * 10 + (*c - '0');
        // Checked after each digit, so value is at most 86400 before the next step and 86400 * 10
        // + 9 fits an int. For "86401" the values are 8, 86, 864, 8640 and 86401, and the last one
        // is refused.
        if (value > kMaxHelperTimeout) return false;
    }
    // Refuses the empty text, which the loop lets through, and zero, also when written "000".
    // Leading zeros are otherwise accepted: "060" is 60. *seconds is written only on success.
    if (*text == '\0' || value == 0) return false;
    *seconds = value;
    return true;
}

// Fills *a and prints the reason itself when it returns false, so the caller only has to return
// the usage status.
bool parseArguments(int argc, char** argv, Arguments* a)
{
    // Each row points at the member that receives its value: options with an argument use the
    // third field, plain switches the fourth. "out" alone has a short form, -o.
    const QuOption options[] = {
        {"config", 0, &a->config, nullptr},
        {"image", 0, &a->image, nullptr},
        {"out", 'o', &a->out, nullptr},
        {"storage", 0, &a->storage, nullptr},
        {"key", 0, &a->key, nullptr},
        {"cert", 0, &a->cert, nullptr},
        {"passphrase-file", 0, &a->passphraseFile, nullptr},
        {"module", 0, &a->module, nullptr},
        {"pin-file", 0, &a->pinFile, nullptr},
        {"signing-helper", 0, &a->helper, nullptr},
        {"helper-timeout", 0, &a->helperTimeout, nullptr},
        {"lenient", 0, nullptr, &a->lenient},
        {"json", 0, nullptr, &a->asJson},
    };
    std::vector<const char*> extra;
    if (!QuParseOptions(kCommand, argc, argv, options, sizeof options / sizeof options[0], &extra))
        return false;
    // The command takes no positional arguments, so a leftover word is refused; it may be the
    // value of a mistyped option.
    if (!extra.empty()) {
        QuError("%s: unexpected argument '%s' (see 'qorutil sign --help')", kCommand, extra[0]);
        return false;
    }
    if (a->config == nullptr || a->image == nullptr || a->out == nullptr) {
        QuError(
            "%s: --config CONF, --image VMLINUX and --out POLICY are all needed (see "
            "'qorutil sign --help')",
            kCommand);
        return false;
    }
    // Combinations are judged before values: --helper-timeout without a helper is reported as
    // misplaced, even when its number is wrong as well.
    std::string problem = sourceProblem(*a);
    if (problem.empty() && a->helperTimeout != nullptr &&
        !parseSeconds(a->helperTimeout, &a->helperSeconds)) {
        problem = std::string("--helper-timeout takes a whole number of seconds from 1 to ") +
                  std::to_string(kMaxHelperTimeout) + ", not '" + a->helperTimeout + "'";
    }
    if (!problem.empty()) {
        QuError("%s: %s (see 'qorutil sign --help')", kCommand, problem.c_str());
        return false;
    }
    return true;
}

// Reads and parses the configuration; QU_EXIT_OK or the status.
int loadConfig(const Arguments& a, QorPolicy* doc)
{
    ByteBuf file = {nullptr, 0};
    if (!QuReadFile(kCommand, "configuration", a.config, kMaxConfigBytes, &file))
        return QU_EXIT_USAGE;
    // An empty file becomes an error here without calling the parser, so it gets the same message
    // as a malformed one.
    int rc = file.sz == 0 ? QOR_ERROR
                          : QorPolicyInit(reinterpret_cast<const char*>(file.data), file.sz, doc);
    // Comes before the result is looked at, so the raw bytes are wiped on success and on failure
    // alike; nothing below may use file.data.
    ByteBufWipe(&file);
    if (rc != 0) {
        QuError(
            "%s: %s: not a policy configuration (JSON with a \"Content\" object holding a "
            "\"Symbol\" object)",
            kCommand, a.config);
        return QU_EXIT_USAGE;
    }
    json_object* integrity = nullptr;
    // The member must be a JSON object: an array, a string or null is refused like a missing one.
    // The file was readable as a policy, so this is status 1, a refusal, and not 2.
    if (!json_object_object_get_ex(doc->root, "Integrity", &integrity) ||
        !json_object_is_type(integrity, json_type_object)) {
        QuError(
            "%s: %s: has no \"Integrity\" object to hold the signature (add "
            "\"Integrity\": {})",
            kCommand, a.config);
        return QU_EXIT_CHECK_FAILED;
    }
    return QU_EXIT_OK;
}

// Relies on sourceProblem having passed: exactly one source is set, so once storage and helper are
// ruled out a.key is not null and isTokenUri may read it.
int openSource(const Arguments& a, QuKeySource* source)
{
    if (a.storage != nullptr) return QuOpenStorageSource(kCommand, a.storage, source);
    if (a.helper != nullptr)
        return QuOpenHelperSource(kCommand, a.helper, a.cert, a.helperSeconds, source);
    if (isTokenUri(a.key))
        return QuOpenTokenSource(kCommand, a.key, a.module, a.pinFile, a.cert, source);
    return QuOpenKeyFileSource(kCommand, a.key, a.passphraseFile, a.cert, source);
}

// Wording by the step that failed, used by signAndCheck only when the key source left no error
// text of its own, which says more.
const char* stepText(PolicySignStep step)
{
    switch (step) {
        case POLICY_SIGN_CONTENT:
            return "\"Content\" cannot be serialised";
        case POLICY_SIGN_READ_KEY:
            return "the model key cannot be read";
        case POLICY_SIGN_SET_KEY:
            return "the model key cannot be set";
        case POLICY_SIGN_SIGN:
            return "signing failed";
        case POLICY_SIGN_READ_CERT:
            return "the model certificate cannot be read";
        case POLICY_SIGN_CERT_TEXT:
            return "out of memory for the certificate";
        case POLICY_SIGN_STORE:
            return "\"Integrity\" cannot take \"Cert\" and \"Sign\"";
        default:
            return "signing failed";
    }
}

// A signer that keeps the message it was given, so that the check after
// signing reads the signed text without serialising "Content" once more
// (the document's "Content" is not changed by signing).
struct KeptMessageSigner {
    // Borrowed, not owned: the signer of the key source, which must outlive this wrapper. In
    // signAndCheck both last for the whole call.
    const PolicySigner* inner;
    std::string message;
};

// Matches the sign callback of PolicySigner; state is the KeptMessageSigner whose address
// signAndCheck put into the signer.
int keepAndSign(void* state, const char* message, uint32_t messageLen, unsigned char* signature,
                PolicySignStep* failed)
{
    KeptMessageSigner* k = static_cast<KeptMessageSigner*>(state);
    // Copied with its length and not as a C string, because the signed message includes a zero
    // byte that must be part of the check.
    k->message.assign(message, messageLen);
    // Passes on the inner signer's own state, not this wrapper's, since the inner callback would
    // misread a KeptMessageSigner.
    return k->inner->sign(k->inner->state, message, messageLen, signature, failed);
}

// Passes the request straight on; it exists because the state pointer handed to the callbacks is
// the wrapper's and has to be unwrapped first.
int innerCertificate(void* state, char** certText, PolicySignStep* failed)
{
    KeptMessageSigner* k = static_cast<KeptMessageSigner*>(state);
    return k->inner->certificate(k->inner->state, certText, failed);
}

// Signs, then checks the signature the document now carries against the
// certificate; QU_EXIT_OK or the status with the message printed.
int signAndCheck(QorPolicy* doc, QuKeySource* source)
{
    PolicySignStep failed = POLICY_SIGN_OK;
    KeptMessageSigner kept = {&source->signer, std::string()};
    // SignPolicyWith sees an ordinary signer, so the signing code needs no knowledge of the kept
    // message or of the kind of key source.
    const PolicySigner signer = {&kept, keepAndSign, innerCertificate};
    if (SignPolicyWith(doc, &signer, &failed) != 0) {
        // A token or helper can say what went wrong; without such a text the failed step is named.
        std::string why = !source->error.empty() ? source->error : stepText(failed);
        QuError("%s: %s: %s; nothing written", kCommand, source->what.c_str(), why.c_str());
        return QU_EXIT_CHECK_FAILED;
    }
    // Catches a key that does not belong to the certificate: signing itself succeeds then, but the
    // signature does not verify. At this point the result exists only in memory, so a refusal
    // leaves the output file as it was.
    std::string refusal = QuSignatureRefusal(doc, source->cert, &kept.message);
    if (!refusal.empty()) {
        QuError("%s: %s: %s (a wrong key or a broken signer); nothing written", kCommand,
                source->what.c_str(), refusal.c_str());
        return QU_EXIT_CHECK_FAILED;
    }
    return QU_EXIT_OK;
}

// Called only after signAndCheck has returned QU_EXIT_OK, so what reaches the output path has
// passed the signature check.
int writeOutput(const Arguments& a, QorPolicy* doc)
{
    int atomicResult = 0;
    if (WritePolicyFileQuietly(a.out, doc, &atomicResult) == 0) return QU_EXIT_OK;
    // Saved at once, because the calls made while building the message may change errno.
    int saved = errno;
    // A result of 1 means that the document could not be turned into text, where errno would say
    // nothing useful; otherwise the system's reason is printed. Both end in status 2.
    QuError("%s: %s: cannot write the policy: %s", kCommand, a.out,
            atomicResult == 1 ? "the document cannot be serialised" : strerror(saved));
    return QU_EXIT_USAGE;
}

// Runs after QuReleaseKey, so it may use the certificate and the description of the source but not
// its key.
void printResult(const Arguments& a, const QuEntryCounts& counts, const QuKeySource& source)
{
    std::string subject = QuCertificateSubject(source.cert);
    // Sections and symbols are the resolved entries: 3 sections and 5 symbols give 8 kernel
    // entries. File entries and those passed through are counted apart.
    int kernel = counts.sections + counts.symbols;
    if (!a.asJson) {
        printf(
            "%s: signed %d kernel entries (%d sections, %d symbols; %d file entries, %d "
            "passed through) with %s for \"%s\"\n",
            a.out, kernel, counts.sections, counts.symbols, counts.files, counts.others,
            source.what.c_str(), subject.c_str());
        // Printed only when a name had several candidates, so an ordinary run stays at one line.
        if (counts.tookGlobal > 0) {
            printf(
                "%s: %d names have several symbol entries and took their one GLOBAL or WEAK "
                "entry",
                a.out, counts.tookGlobal);
            std::string others;
            // Joins the names with ", " between them and none in front: "a" and "b" give "a, b".
            for (const std::string& name : counts.tookOtherThanFirst)
                others += (others.empty() ? "" : ", ") + name;
            if (!others.empty())
                printf("; not the first entry (which --lenient and QorTool take) for %zu: %s",
                       counts.tookOtherThanFirst.size(), others.c_str());
            printf("\n");
        }
        return;
    }
    // Unlike the text form, the JSON carries "tookGlobal" and "tookGlobalNotFirst" even when they
    // are 0 and empty, so a script need not test for the members.
    json_object* o = json_object_new_object();
    json_object_object_add(o, "out", json_object_new_string(a.out));
    json_object_object_add(o, "kernelEntries", json_object_new_int(kernel));
    json_object_object_add(o, "sections", json_object_new_int(counts.sections));
    json_object_object_add(o, "symbols", json_object_new_int(counts.symbols));
    json_object_object_add(o, "fileEntries", json_object_new_int(counts.files));
    json_object_object_add(o, "passedThrough", json_object_new_int(counts.others));
    json_object_object_add(o, "tookGlobal", json_object_new_int(counts.tookGlobal));
    json_object* others = json_object_new_array();
    for (const std::string& name : counts.tookOtherThanFirst)
        json_object_array_add(others, json_object_new_string(name.c_str()));
    json_object_object_add(o, "tookGlobalNotFirst", others);
    json_object_object_add(o, "keySource", json_object_new_string(source.what.c_str()));
    json_object_object_add(o, "subject", json_object_new_string(subject.c_str()));
    QuPrintJson(o);
}

// Strict: an entry that is not resolved brings no addresses of its own,
// since QorTool would sign them as they are and no image check could tell
// them wrong. Empty, or the message naming the first such entry.
std::string ownAddressesRefusal(QorPolicy* doc, const char* config)
{
    std::vector<QuUncheckedEntry> unchecked = QuUncheckedAddresses(doc);
    if (unchecked.empty()) return "";
    // Only the first entry is reported, so a configuration with several is corrected one run at a
    // time. Name and kind come from the file and are escaped before they reach the terminal.
    const QuUncheckedEntry& u = unchecked.front();
    return std::string(config) + ": entry \"" + QuPrintable(u.name) + "\" (" + QuPrintable(u.kind) +
           ") carries \"StartAddress\" or \"EndAddress\" of its own, but entries of its kind "
           "are not resolved in the image, so nothing would check them";
}

// Everything up to the key: the configuration, the strict check, the
// image, the resolution. Nothing asks for a PIN before these have passed.
int prepareDocument(const Arguments& a, QorPolicy* doc, QuEntryCounts* counts)
{
    // A failure here returns at once; the caller's guard releases whatever was loaded into *doc.
    int status = loadConfig(a, doc);
    if (status != QU_EXIT_OK) return status;
    if (!a.lenient) {
        // The own-address check is made only when the first one found nothing, so a single reason
        // is reported. Both look at the configuration alone and come before the image is touched.
        std::string refusal = QuStrictRefusal(doc, a.config);
        if (refusal.empty()) refusal = ownAddressesRefusal(doc, a.config);
        if (!refusal.empty()) {
            QuError("%s: %s (--lenient passes it through)", kCommand, refusal.c_str());
            return QU_EXIT_CHECK_FAILED;
        }
    }
    std::string problem = QuImageProblem(a.image);
    // A bad image is unreadable input, status 2, whereas the strict refusals above are status 1.
    if (!problem.empty()) {
        QuError("%s: %s", kCommand, problem.c_str());
        return QU_EXIT_USAGE;
    }
    // Also gets the lenient flag, because some choices, such as which of several symbols with one
    // name to take, can only be made with the image at hand.
    return QuResolveDocument(kCommand, doc, a.config, a.image, a.lenient, counts);
}

}  // namespace

int QuSignCommand(int argc, char** argv)
{
    if (QuWantsHelp(argc, argv)) {
        printHelp();
        return QU_EXIT_OK;
    }
    Arguments a;
    if (!parseArguments(argc, argv, &a)) return QU_EXIT_USAGE;
    QorPolicy doc = {nullptr, nullptr, nullptr};
    // Covers the returns below. A null root means that nothing was loaded, for instance when the
    // configuration could not be read, and there is nothing to finalize.
    QorScopeExit finalizeDoc([&] {
        if (doc.root != nullptr) QorPolicyFinalize(&doc);
    });
    QuEntryCounts counts;
    // Resolution comes before signing because it changes the document's "Content"; a signature
    // made earlier would not cover the resolved addresses.
    int status = prepareDocument(a, &doc, &counts);
    if (status != QU_EXIT_OK) return status;
    // Opened only once the document is ready, so a mistake in the configuration costs no PIN or
    // passphrase prompt.
    QuKeySource source = {};
    status = openSource(a, &source);
    if (status != QU_EXIT_OK) return status;
    // Set up only after opening has succeeded. Guards run in reverse order, so the source is
    // closed before the document is finalized.
    QorScopeExit closeSource([&] { QuCloseKeySource(&source); });
    status = signAndCheck(&doc, &source);
    // The key is of no more use: it goes before the output is written.
    QuReleaseKey(&source);
    // Each step runs only if the one before succeeded, so the result is printed only for a policy
    // that has been written, and the first failing status is the one returned.
    if (status == QU_EXIT_OK) status = writeOutput(a, &doc);
    if (status == QU_EXIT_OK) printResult(a, counts, source);
    return status;
}
