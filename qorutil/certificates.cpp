// certificates: see certificates.h.
#include "certificates.h"

#include <limits.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <string.h>
#include <time.h>

namespace {

// Turns certificate bytes into OpenSSL X509 objects, and those objects back into text. Both
// parsers first look for a PEM marker anywhere in the bytes: with one, the bytes go through a
// memory BIO to the PEM reader; without one, they must be a single DER certificate. The describing
// functions write into a memory BIO and copy its contents into a string. Both parsers clear the
// thread's OpenSSL error queue before returning, so a failed parse leaves nothing behind for later
// calls.
bool looksLikePem(const unsigned char* bytes, size_t len)
{
    static const char kBegin[] = "-----BEGIN ";
    return memmem(bytes, len, kBegin, sizeof kBegin - 1) != nullptr;
}

// A DER certificate that takes exactly all of the bytes.
X509* parseDer(const unsigned char* bytes, size_t len)
{
    // d2i_X509 takes its length as a long, so a larger size is refused before the cast could
    // change it.
    if (len > static_cast<size_t>(LONG_MAX)) return nullptr;
    const unsigned char* p = bytes;
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(len));
    // d2i_X509 moves p past what it decoded. For a 900-byte certificate in a 904-byte input p
    // stops 4 bytes short, and the whole input is refused.
    if (cert != nullptr && p != bytes + len) {
        X509_free(cert);
        return nullptr;
    }
    return cert;
}

BIO* memoryReader(const unsigned char* bytes, size_t len)
{
    if (len > static_cast<size_t>(INT_MAX)) return nullptr;
    // The BIO reads the caller's bytes in place, so they must outlive it.
    return BIO_new_mem_buf(bytes, static_cast<int>(len));
}

}  // namespace

X509* QuParseCertificate(const unsigned char* bytes, size_t len)
{
    X509* cert = nullptr;
    if (looksLikePem(bytes, len)) {
        BIO* in = memoryReader(bytes, len);
        if (in != nullptr) cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
        BIO_free(in);
    } else {
        cert = parseDer(bytes, len);
    }
    ERR_clear_error();
    return cert;
}

X509* QuParseSolePemCertificate(const char* text, size_t len)
{
    static const char kBegin[] = "-----BEGIN CERTIFICATE-----";
    if (len < sizeof kBegin - 1 || memcmp(text, kBegin, sizeof kBegin - 1) != 0) return nullptr;
    BIO* in = memoryReader(reinterpret_cast<const unsigned char*>(text), len);
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long derLen = 0;
    X509* cert = nullptr;
    // The block must take the whole text: nothing may be left after it.
    if (in != nullptr &&
        PEM_read_bio_ex(in, &name, &header, &der, &derLen, PEM_FLAG_ONLY_B64) == 1 &&
        strcmp(name, PEM_STRING_X509) == 0 && header[0] == '\0' && BIO_pending(in) == 0 &&
        derLen > 0)
        cert = parseDer(der, static_cast<size_t>(derLen));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(der);
    BIO_free(in);
    ERR_clear_error();
    return cert;
}

std::vector<X509*> QuParseCertificates(const unsigned char* bytes, size_t len)
{
    std::vector<X509*> certs;
    if (!looksLikePem(bytes, len)) {
        X509* cert = parseDer(bytes, len);
        if (cert != nullptr) certs.push_back(cert);
        ERR_clear_error();
        return certs;
    }
    BIO* in = memoryReader(bytes, len);
    X509* cert = nullptr;
    while (in != nullptr && (cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) != nullptr)
        certs.push_back(cert);
    BIO_free(in);
    ERR_clear_error();  // the end of the bundle reads as an error
    return certs;
}

std::string QuSignerPurposeRefusal(X509* cert)
{
    // Reading the flags parses the extensions once; absent ones read as
    // UINT32_MAX.
    uint32_t flags = X509_get_extension_flags(cert);
    ERR_clear_error();
    if ((flags & EXFLAG_INVALID) != 0) return "the certificate's extensions cannot be read";
    if ((flags & EXFLAG_CA) != 0)
        return "the certificate is a CA's (basicConstraints CA:TRUE), not a signer's";
    if ((flags & EXFLAG_KUSAGE) != 0 && (X509_get_key_usage(cert) & KU_DIGITAL_SIGNATURE) == 0)
        return "the certificate's keyUsage does not include digitalSignature";
    if ((flags & EXFLAG_XKUSAGE) != 0 &&
        (X509_get_extended_key_usage(cert) & (XKU_CODE_SIGN | XKU_ANYEKU)) == 0)
        return "the certificate's extendedKeyUsage includes neither codeSigning nor "
               "anyExtendedKeyUsage";
    return "";
}

std::string QuCertificatePem(X509* cert)
{
    std::string text;
    BIO* out = BIO_new(BIO_s_mem());
    if (out != nullptr && PEM_write_bio_X509(out, cert) == 1) {
        char* data = nullptr;
        // data points into the BIO's own buffer, which has no terminating zero, so the text is
        // copied by length and before BIO_free.
        long len = BIO_get_mem_data(out, &data);
        if (len > 0) text.assign(data, static_cast<size_t>(len));
    }
    BIO_free(out);
    return text;
}

namespace {

// A name in OpenSSL's one-line form ("O = Example, CN = Model key").
std::string oneLineName(const X509_NAME* name)
{
    std::string text;
    BIO* out = BIO_new(BIO_s_mem());
    if (out != nullptr && X509_NAME_print_ex(out, name, 0, XN_FLAG_ONELINE) >= 0) {
        char* data = nullptr;
        long len = BIO_get_mem_data(out, &data);
        if (len > 0) text.assign(data, static_cast<size_t>(len));
    }
    BIO_free(out);
    return text;
}

}  // namespace

std::string QuCertificateSubject(X509* cert) { return oneLineName(X509_get_subject_name(cert)); }

std::string QuCertificateIssuer(X509* cert) { return oneLineName(X509_get_issuer_name(cert)); }

std::string QuCertificateTime(const ASN1_TIME* when)
{
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    // Null has to be caught first, because ASN1_TIME_to_tm would fill in the current time for it.
    if (when == nullptr || ASN1_TIME_to_tm(when, &tm) != 1) return "(unknown)";
    char text[64];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return text;
}

void QuFreeCertificates(std::vector<X509*>* certs)
{
    for (X509* cert : *certs) X509_free(cert);
    certs->clear();
}
