// certificates: X.509 certificates as qorutil reads them (PEM or DER) and
// describes them (subject, validity), over OpenSSL.
#pragma once

#include <openssl/x509.h>
#include <stddef.h>

#include <string>
#include <vector>

// The first certificate of a PEM text, or a whole DER certificate. Null
// when the bytes hold neither.
X509* QuParseCertificate(const unsigned char* bytes, size_t len);

// The certificate of a text that is exactly one "CERTIFICATE" PEM block
// and nothing else: no text before or after it, no header lines, no other
// block (a "TRUSTED CERTIFICATE" above all, which other readers take as
// the certificate), and base64 that decodes to one whole DER certificate.
// Null for anything else, so every reader of the text sees one certificate.
X509* QuParseSolePemCertificate(const char* text, size_t len);

// Every certificate of a PEM file (a CA bundle), or a single DER one.
// Empty when there is none; the caller frees each with X509_free.
std::vector<X509*> QuParseCertificates(const unsigned char* bytes, size_t len);

// Empty when cert may be a policy signer's, else why not. A keyUsage, when
// present, must include digitalSignature; an extendedKeyUsage, when
// present, must include codeSigning or anyExtendedKeyUsage; and a CA
// certificate (basicConstraints CA:TRUE) is no signer's.
std::string QuSignerPurposeRefusal(X509* cert);

// The certificate as PEM text ("-----BEGIN CERTIFICATE-----" ...).
std::string QuCertificatePem(X509* cert);

// One-line subject, e.g. "CN=Model key, O=Example".
std::string QuCertificateSubject(X509* cert);

// The issuer in the same form.
std::string QuCertificateIssuer(X509* cert);

// A validity bound as "YYYY-MM-DD HH:MM:SS UTC".
std::string QuCertificateTime(const ASN1_TIME* when);

// Frees every certificate of the list and clears it.
void QuFreeCertificates(std::vector<X509*>* certs);
