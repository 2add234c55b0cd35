// trust_anchor: see trust_anchor.h.
#include "trust_anchor.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <string.h>

#include "certificates.h"
#include "input_files.h"
#include "qorutil.h"

namespace {

// 4u << 20 is 4 * 1,048,576 = 4,194,304 bytes, the size limit handed to QuReadFile for the CA file
// and the pinned certificate alike.
constexpr size_t kMaxAnchorBytes = 4u << 20;

// Empty when cert chains to one of the CA certificates (checked at the
// current time, as `openssl verify -CAfile` does), else why not.
std::string chainReason(X509* cert, const std::vector<X509*>& cas)
{
    X509_STORE* store = X509_STORE_new();
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    // The reason starts out as a failure, so a failed allocation or a failed X509_STORE_CTX_init
    // leaves it non-empty. Only X509_verify_cert returning 1 clears it.
    std::string reason = "out of memory checking the chain";
    if (store != nullptr && ctx != nullptr) {
        // The store takes its own reference to each CA, so freeing it below leaves the anchor's
        // certificates usable.
        for (X509* ca : cas) X509_STORE_add_cert(store, ca);
        // The null argument means no extra chain certificates are offered: an intermediate between
        // cert and its root has to be in the CA file too.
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
    // Errors left on OpenSSL's thread-wide queue could otherwise be taken for those of a later
    // call.
    ERR_clear_error();
    return reason;
}

// True when both certificates have the same DER encoding.
bool sameCertificate(X509* a, X509* b)
{
    // A null pointer makes i2d_X509 allocate the buffer itself, hence the OPENSSL_free calls
    // below.
    unsigned char* da = nullptr;
    unsigned char* db = nullptr;
    int la = i2d_X509(a, &da);
    int lb = i2d_X509(b, &db);
    // la > 0 keeps two failed encodings from counting as equal, and the equal lengths keep memcmp
    // inside both buffers.
    bool same = la > 0 && la == lb && memcmp(da, db, static_cast<size_t>(la)) == 0;
    OPENSSL_free(da);
    OPENSSL_free(db);
    return same;
}

// Overwrites *cas, a vector of raw pointers, so it must not hold certificates that still need
// freeing.
bool loadCas(const char* command, const char* path, std::vector<X509*>* cas)
{
    ByteBuf file = {nullptr, 0};
    if (!QuReadFile(command, "CA file", path, kMaxAnchorBytes, &file)) return false;
    *cas = QuParseCertificates(file.data, file.sz);
    ByteBufWipe(&file);
    if (cas->empty()) {
        QuError("%s: CA file '%s' holds no certificate", command, path);
        return false;
    }
    return true;
}

// Sets *cert only on success, when ownership passes to the caller.
bool loadPinned(const char* command, const char* path, X509** cert)
{
    ByteBuf file = {nullptr, 0};
    if (!QuReadFile(command, "certificate", path, kMaxAnchorBytes, &file)) return false;
    std::vector<X509*> certs = QuParseCertificates(file.data, file.sz);
    ByteBufWipe(&file);
    // A file with a certificate and its issuer gives 2 and is refused, since nothing says which
    // one is meant; an empty result gives 0.
    if (certs.size() != 1) {
        QuError("%s: '%s' must hold exactly one certificate (it holds %zu)", command, path,
                certs.size());
        QuFreeCertificates(&certs);
        return false;
    }
    *cert = certs[0];
    return true;
}

}  // namespace

bool QuLoadTrustAnchor(const char* command, const char* caPath, const char* certPath,
                       bool noTrustCheck, QuTrustAnchor* anchor)
{
    // Each term is 0 or 1: --ca with --no-trust-check gives 1 + 0 + 1 = 2 and is refused, while no
    // option at all gives 0 and passes.
    int given = (caPath != nullptr) + (certPath != nullptr) + (noTrustCheck ? 1 : 0);
    if (given > 1) {
        QuError("%s: give only one of --ca, --cert and --no-trust-check", command);
        return false;
    }
    if (caPath != nullptr) {
        anchor->mode = QU_TRUST_CA;
        // Only the pointer is kept, so the option's text must outlive the anchor.
        anchor->path = caPath;
        return loadCas(command, caPath, &anchor->cas);
    }
    if (certPath != nullptr) {
        anchor->mode = QU_TRUST_CERT;
        anchor->path = certPath;
        return loadPinned(command, certPath, &anchor->pinned);
    }
    // Giving no anchor is no loading error: the signature can still be checked, and
    // QuSignerRefusal then turns the signer down.
    anchor->mode = noTrustCheck ? QU_TRUST_SKIPPED : QU_TRUST_NONE;
    return true;
}

void QuReleaseTrustAnchor(QuTrustAnchor* anchor)
{
    QuFreeCertificates(&anchor->cas);
    X509_free(anchor->pinned);
    anchor->pinned = nullptr;
}

std::string QuSignerRefusal(const QuTrustAnchor& anchor, X509* cert)
{
    switch (anchor.mode) {
        case QU_TRUST_CA: {
            // A CA vouches for whom it named; the certificate must also be
            // one that may sign.
            std::string refusal = chainReason(cert, anchor.cas);
            // The purpose is looked at only once the chain holds, so a chain failure is the reason
            // reported.
            return refusal.empty() ? QuSignerPurposeRefusal(cert) : refusal;
        }
        case QU_TRUST_CERT:
            if (sameCertificate(cert, anchor.pinned)) return "";
            return std::string("the certificate is not the one in '") + anchor.path + "'";
        case QU_TRUST_SKIPPED:
            return "";
        case QU_TRUST_NONE:
            break;
    }
    // Refusal is the fall-through, so a mode without a case of its own is turned down rather than
    // accepted.
    return "the signature is valid, but the signer was not checked (give --ca or --cert, "
           "or --no-trust-check to accept an unchecked signer)";
}

const char* QuTrustName(QuTrustMode mode)
{
    switch (mode) {
        case QU_TRUST_CA:
            return "ca";
        case QU_TRUST_CERT:
            return "cert";
        case QU_TRUST_SKIPPED:
            return "skipped";
        case QU_TRUST_NONE:
            break;
    }
    return "none";
}
