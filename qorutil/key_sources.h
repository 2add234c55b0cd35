// key_sources: where `qorutil sign` gets its signatures: the model key of a
// secure storage (as QorTool policyGen reads it), a key file, a key on a
// PKCS#11 token (through libp11, so the key never leaves the token) or an
// external signing helper program. Each opens into one record: a policy
// signer for SignPolicyWith and the certificate the signature must verify
// under, which sign checks before anything is written.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "policy_sign.h"

// Owners of the OpenSSL objects the sources open, freed on every path out.
struct QuX509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct QuKeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }  // clears the private parts
};
typedef std::unique_ptr<X509, QuX509Free> QuX509Owner;
typedef std::unique_ptr<EVP_PKEY, QuKeyFree> QuKeyOwner;

typedef struct QuKeySource {
    PolicySigner signer;
    X509* cert;         // the model certificate (owned)
    std::string what;   // "storage ss_policy.dat", ... for messages
    std::string error;  // why the last signature was refused, for messages
    void* state;        // the source's own record
    void (*release)(struct QuKeySource* source);
} QuKeySource;

// Each open returns a QorUtilExit value; on failure it has printed why
// (naming the file and the cause) and holds nothing.

// "QOR_Model_key" and "QOR_Model_cert" of the storage, opened as QorTool
// opens it for policyGen (never written back).
int QuOpenStorageSource(const char* command, const char* path, QuKeySource* source);

// A PEM or DER key in every form import-key reads; the passphrase of an
// encrypted key from passphraseFile or the terminal.
int QuOpenKeyFileSource(const char* command, const char* keyPath, const char* passphraseFile,
                        const char* certPath, QuKeySource* source);

// An RFC 7512 URI naming a private key on a token, through libp11's
// OpenSSL engine and the PKCS#11 module (its default when null). The PIN
// comes from the first line of pinFile, else the engine asks on the
// terminal; certPath, when null, is replaced by the token's certificate
// object with the key's id (or, without an id, its label).
int QuOpenTokenSource(const char* command, const char* uri, const char* module, const char* pinFile,
                      const char* certPath, QuKeySource* source);

// A program run as `helper rsa2048-pss-sha256 CERT`, reading the message on
// standard input and printing the 256-byte signature on standard output;
// it and everything it started are killed after timeoutSeconds.
int QuOpenHelperSource(const char* command, const char* helper, const char* certPath,
                       int timeoutSeconds, QuKeySource* source);

// Releases the key (a storage's session, a key file's private key, a token
// session, a helper's record) and keeps the certificate and the names for
// the messages: sign calls it once the signature is made, before anything
// is written. QuCloseKeySource releases what is left.
void QuReleaseKey(QuKeySource* source);
void QuCloseKeySource(QuKeySource* source);

// Reads a certificate file (PEM or DER); null, with the reason printed.
X509* QuLoadCertificateFile(const char* command, const char* path);

// The certificate's PEM text as a new zero-terminated buffer for
// PolicySigner::certificate.
int QuCertificateText(X509* cert, char** text, PolicySignStep* failed);

// A key OpenSSL signs with (from a file or on a token) and its certificate,
// neither owned.
typedef struct QuOpenSslKey {
    EVP_PKEY* key;
    X509* cert;
} QuOpenSslKey;

// The signer that signs with held->key and hands out held->cert.
PolicySigner QuOpenSslSigner(QuOpenSslKey* held);
