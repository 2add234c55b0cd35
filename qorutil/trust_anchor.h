// trust_anchor: how `qorutil verify` comes to trust a signer. A valid
// signature only proves that someone holding the certificate's key signed,
// and anyone can make a certificate with any subject; so the signer counts
// as checked only against an anchor the user gave: a CA the certificate
// chains to (--ca) or the one certificate expected (--cert).
#pragma once

#include <openssl/x509.h>

#include <string>
#include <vector>

// How the signer is checked.
enum QuTrustMode {
    QU_TRUST_NONE,     // no anchor given: the run fails
    QU_TRUST_SKIPPED,  // --no-trust-check: the signature alone is checked
    QU_TRUST_CA,       // --ca
    QU_TRUST_CERT,     // --cert
};

// The anchor the user gave.
struct QuTrustAnchor {
    QuTrustMode mode = QU_TRUST_NONE;
    const char* path = nullptr;  // the CA or certificate file
    std::vector<X509*> cas;      // QU_TRUST_CA
    X509* pinned = nullptr;      // QU_TRUST_CERT
};

// Loads the anchor named by the options (at most one of them). False, after
// saying why on standard error, on bad usage or an unreadable file; the
// caller releases the anchor either way.
bool QuLoadTrustAnchor(const char* command, const char* caPath, const char* certPath,
                       bool noTrustCheck, QuTrustAnchor* anchor);

void QuReleaseTrustAnchor(QuTrustAnchor* anchor);

// Why the anchor does not vouch for cert, or empty when it does (and always
// with QU_TRUST_SKIPPED, where it vouches for nothing). Through a CA the
// certificate must also be a signer's (QuSignerPurposeRefusal); a pinned
// certificate is compared byte for byte and nothing else (so an expired one
// still matches).
std::string QuSignerRefusal(const QuTrustAnchor& anchor, X509* cert);

// The mode's name in the --json verdict: "none", "skipped", "ca", "cert".
const char* QuTrustName(QuTrustMode mode);
