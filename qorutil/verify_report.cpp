// verify_report: see verify_report.h.
#include "verify_report.h"

#include <json-c/json.h>
#include <stdio.h>

#include "json_output.h"

namespace {

void printText(const char* path, const QuVerdict& v, const QuTrustAnchor& anchor)
{
    if (!v.accepted) {
        printf("%s: FAILED: %s\n", path, v.reason.c_str());
    } else if (v.signerChecked) {
        printf("%s: verified: signed by \"%s\" (%s '%s'); %d kernel entries with addresses\n", path,
               v.subject.c_str(),
               anchor.mode == QU_TRUST_CA ? "chains to the CA in" : "the certificate in",
               anchor.path, v.kernelEntries);
    } else {
        printf(
            "%s: signature valid, signer NOT checked (--no-trust-check): the certificate "
            "claims \"%s\"; %d kernel entries with addresses\n",
            path, v.subject.c_str(), v.kernelEntries);
    }
}

void printJson(const char* path, const QuVerdict& v, const QuTrustAnchor& anchor,
               const QuImageCheck& image)
{
    json_object* o = json_object_new_object();
    json_object_object_add(o, "ok",
                           json_object_new_boolean(v.accepted && (!image.ran || image.matches())));
    json_object_object_add(o, "file", json_object_new_string(path));
    // "verified" means what it says: a valid signature by a checked signer.
    json_object_object_add(o, "verified", json_object_new_boolean(v.signerChecked));
    json_object_object_add(o, "signatureValid", json_object_new_boolean(v.signatureValid));
    json_object_object_add(o, "signerChecked", json_object_new_boolean(v.signerChecked));
    json_object_object_add(o, "trust", json_object_new_string(QuTrustName(anchor.mode)));
    json_object_object_add(o, "reason",
                           v.accepted ? nullptr : json_object_new_string(v.reason.c_str()));
    json_object_object_add(o, "subject",
                           v.subject.empty() ? nullptr : json_object_new_string(v.subject.c_str()));
    json_object_object_add(o, "kernelEntries", json_object_new_int(v.kernelEntries));
    if (image.ran) json_object_object_add(o, "image", QuImageCheckJson(image));
    QuPrintJson(o);
}

}  // namespace

void QuPrintVerdict(const char* path, const QuVerdict& verdict, const QuTrustAnchor& anchor,
                    bool asJson, const QuImageCheck& image)
{
    if (asJson) {
        printJson(path, verdict, anchor, image);
        return;
    }
    printText(path, verdict, anchor);
    if (image.ran) QuPrintImageCheck(image);
}
