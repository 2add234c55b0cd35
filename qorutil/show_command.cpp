// show_command: `qorutil show`, which prints what a signed policy holds:
// its entries with their addresses and sizes, the signer's subject and
// issuer, the certificate's validity and the SHA-256 of the signed message.
// It checks nothing (that is `qorutil verify`), and says so.
#include <json-c/json.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "certificates.h"
#include "command_options.h"
#include "json_output.h"
#include "policy_document.h"
#include "printable.h"
#include "qorutil.h"
#include "qorutil_commands.h"
#include "signature_check.h"

namespace {

const char kCommand[] = "show";
// Shown in the heading of the text form and as "note" in the JSON form, so neither can be taken
// for a verification result.
const char kNotChecked[] =
    "nothing here is checked: 'qorutil verify' checks the signature and the certificate";

void printHelp()
{
    printf(
        "Usage: qorutil show [--json] POLICY\n"
        "\n"
        "Prints what a signed policy file holds: every entry of \"Symbol\" (name, kind,\n"
        "start, end, size), the signer's subject and issuer and the validity of its\n"
        "certificate, and the SHA-256 of the signed message (the plain \"Content\" and\n"
        "its zero byte). It checks nothing; 'qorutil verify' does.\n"
        "\n"
        "Options:\n"
        "  --json  print it as a JSON object\n"
        "\n"
        "Exit status: 0 shown, 2 bad usage or a file that is no policy document.\n");
}

struct Signer {
    // False both when "Cert" is missing and when its text does not parse as a certificate; the
    // strings below are then empty and must not be shown.
    bool present = false;
    std::string subject, issuer, notBefore, notAfter;
};

Signer readSigner(QorPolicy* doc)
{
    Signer s;
    const char* certText = nullptr;
    // A missing certificate is no error for `show`: the entries are still worth printing, so the
    // function returns a Signer with present false.
    if (QorPolicyGetString(doc, "Integrity", "Cert", &certText) != 0) return s;
    X509* cert =
        QuParseCertificate(reinterpret_cast<const unsigned char*>(certText), strlen(certText));
    if (cert == nullptr) return s;
    s.present = true;
    s.subject = QuCertificateSubject(cert);
    s.issuer = QuCertificateIssuer(cert);
    // The get0 calls return pointers that belong to the certificate, so the times are turned into
    // strings before X509_free.
    s.notBefore = QuCertificateTime(X509_get0_notBefore(cert));
    s.notAfter = QuCertificateTime(X509_get0_notAfter(cert));
    X509_free(cert);
    return s;
}

// Returns 64 lower-case hex digits, or "" when the message cannot be built or hashed. The printers
// turn "" into "-" or null, and the command still succeeds.
std::string messageDigest(QorPolicy* doc)
{
    std::string message;
    if (!QuSignedMessage(doc, &message)) return "";
    // 32 bytes is the size of a SHA-256 digest; another hash in EVP_Digest below would need this
    // buffer changed with it.
    unsigned char md[32];
    unsigned int len = 0;
    if (EVP_Digest(message.data(), message.size(), md, &len, EVP_sha256(), nullptr) != 1) return "";
    std::string hex;
    // Two digits and the zero byte of snprintf. The format pads, so a byte of value 10 gives "0a"
    // and the digits stay aligned.
    char two[3];
    for (unsigned int i = 0; i < len; ++i) {
        snprintf(two, sizeof two, "%02x", md[i]);
        hex += two;
    }
    return hex;
}

// Keeps a column filled when a value is absent, so the row still splits into five fields.
std::string orDash(const std::string& s) { return s.empty() ? "-" : s; }

// Every text from the file is escaped (QuPrintable): the --json form
// carries it as JSON strings instead.
void printText(const char* path, const std::vector<QuEntryRow>& rows, const Signer& signer,
               const std::string& digest)
{
    printf("%s (%s)\n\n", path, kNotChecked);
    // The widths must match those of the rows below. They are minimums: a name longer than 32
    // characters is printed whole and pushes its row to the right.
    printf("  %-32s %-8s %-16s %-16s %s\n", "ENTRY", "KIND", "START", "END", "SIZE");
    for (const QuEntryRow& r : rows) {
        // hasSize tells an unknown size, shown as "-", from a real size of 0, shown as "0".
        std::string size = r.hasSize ? std::to_string(r.size) : "-";
        printf("  %-32s %-8s %-16s %-16s %s\n", QuPrintable(r.name).c_str(),
               QuPrintable(r.kind).c_str(), QuPrintable(orDash(r.start)).c_str(),
               QuPrintable(orDash(r.end)).c_str(), size.c_str());
    }
    printf("\n");
    if (signer.present) {
        printf("signer:   %s\nissuer:   %s\nvalid:    %s to %s\n", signer.subject.c_str(),
               signer.issuer.c_str(), signer.notBefore.c_str(), signer.notAfter.c_str());
    } else {
        printf("signer:   (no certificate in \"Integrity\" \"Cert\")\n");
    }
    printf("signed message SHA-256: %s\n", orDash(digest).c_str());
}

// A null pointer added to a json-c object is written as null, so an absent value keeps its member
// and a script can tell it from an empty string.
json_object* textOrNull(const std::string& s)
{
    return s.empty() ? nullptr : json_object_new_string(s.c_str());
}

void printJson(const char* path, const std::vector<QuEntryRow>& rows, const Signer& signer,
               const std::string& digest)
{
    json_object* o = json_object_new_object();
    json_object_object_add(o, "file", json_object_new_string(path));
    // A constant, never a result: this command has no path that checks the signature.
    json_object_object_add(o, "checked", json_object_new_boolean(false));
    json_object_object_add(o, "note", json_object_new_string(kNotChecked));
    json_object* entries = json_object_new_array();
    for (const QuEntryRow& r : rows) {
        // Adding an object to its parent hands over ownership, so e, entries and s are not
        // released one by one.
        json_object* e = json_object_new_object();
        json_object_object_add(e, "name", json_object_new_string(r.name.c_str()));
        json_object_object_add(e, "kind", json_object_new_string(r.kind.c_str()));
        json_object_object_add(e, "start", textOrNull(r.start));
        json_object_object_add(e, "end", textOrNull(r.end));
        json_object_object_add(
            e, "size", r.hasSize ? json_object_new_int64(static_cast<int64_t>(r.size)) : nullptr);
        json_object_array_add(entries, e);
    }
    json_object_object_add(o, "entries", entries);
    // Stays null without a certificate, which makes "signer" null instead of an object of empty
    // strings.
    json_object* s = nullptr;
    if (signer.present) {
        s = json_object_new_object();
        json_object_object_add(s, "subject", json_object_new_string(signer.subject.c_str()));
        json_object_object_add(s, "issuer", json_object_new_string(signer.issuer.c_str()));
        json_object_object_add(s, "notBefore", json_object_new_string(signer.notBefore.c_str()));
        json_object_object_add(s, "notAfter", json_object_new_string(signer.notAfter.c_str()));
    }
    json_object_object_add(o, "signer", s);
    json_object_object_add(o, "signedMessageSha256", textOrNull(digest));
    QuPrintJson(o);
}

}  // namespace

int QuShowCommand(int argc, char** argv)
{
    if (QuWantsHelp(argc, argv)) {
        printHelp();
        return QU_EXIT_OK;
    }
    bool asJson = false;
    const QuOption options[] = {{"json", 0, nullptr, &asJson}};
    std::vector<const char*> args;
    if (!QuParseOptions(kCommand, argc, argv, options, 1, &args)) return QU_EXIT_USAGE;
    // Both no file and several files are refused, so args[0] below is known to exist.
    if (args.size() != 1) {
        QuError("%s: give exactly one policy file (see 'qorutil show --help')", kCommand);
        return QU_EXIT_USAGE;
    }
    QorPolicy doc = {nullptr, nullptr, nullptr};
    // A file that cannot be loaded as a policy is unreadable input, status 2; `show` has no
    // refusal of its own and so never returns 1.
    if (!QuLoadPolicyDocument(kCommand, args[0], &doc)) return QU_EXIT_USAGE;
    // The three parts are gathered before anything is printed, so both output forms show the same
    // values.
    std::vector<QuEntryRow> rows = QuEntryRows(&doc);
    Signer signer = readSigner(&doc);
    std::string digest = messageDigest(&doc);
    if (asJson) {
        printJson(args[0], rows, signer, digest);
    } else {
        printText(args[0], rows, signer, digest);
    }
    QorPolicyFinalize(&doc);
    return QU_EXIT_OK;
}
