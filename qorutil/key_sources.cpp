// key_sources: the storage and key-file sources and what all sources share;
// the token and the helper have files of their own.
#include "key_sources.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <stdlib.h>
#include <string.h>

#include "certificates.h"
#include "input_files.h"
#include "model_key.h"
#include "policy_storage_sign.h"
#include "private_key_file.h"
#include "qor_errors.h"
#include "qor_scope.h"
#include "qor_wipe.h"
#include "qorutil.h"
#include "signature_check.h"
#include "ss_session.h"
#include "ss_types.h"

namespace {

// Opens the two kinds of source built here, a secure storage and a private key file, and turns
// each into a QuKeySource holding a signer, its certificate and a release callback. Both openers
// refuse a key and certificate that do not belong together before they touch the record, so a
// failed open leaves it as it was. The source owns the certificate, while its state holds the
// session or key behind the signer. QuReleaseKey therefore ends signing but keeps the certificate,
// and QuCloseKeySource frees what remains.
constexpr size_t kMaxStorageFile = 1u << 20;
constexpr size_t kMaxKeyFile = 1u << 20;
constexpr size_t kMaxCertFile = 1u << 20;

// ---- storage ----

void releaseStorage(QuKeySource* source)
{
    SSSession* session = static_cast<SSSession*>(source->state);
    SSSessionClose(session);
    delete session;
}

int readStorageFile(const char* path, uint32_t maxBytes, ByteBuf* out, void* command)
{
    return QuReadFile(static_cast<const char*>(command), "storage", path, maxBytes, out)
               ? 0
               : QOR_ERROR;
}

// Opens the storage as policyGen does (no lock, nothing is saved).
int openStorageSession(const char* command, const char* path, SSSession* session)
{
    // The command name travels as the callback's void* state, hence the const_cast;
    // readStorageFile casts it back to const and only hands it on for messages.
    const SSSessionReader reader = {readStorageFile, const_cast<char*>(command),
                                    static_cast<uint32_t>(kMaxStorageFile)};
    int rc = SSSessionOpen(session, path, SS_SESSION_USE, &reader);
    if (rc == 0) return QU_EXIT_OK;
    if (session->failedStep == SS_STEP_READ) return QU_EXIT_USAGE;
    // Size is judged before rc, so an empty or oversized file is reported with its byte count and
    // the expected one, whatever code the open returned.
    const bool wrongSize = session->failedStep == SS_STEP_CAPACITY || session->fileSize == 0 ||
                           session->fileSize > ssMaxSize;
    if (wrongSize) {
        QuError("%s: %s: not a secure storage (%u bytes; a storage of this name holds %u)", command,
                path, session->fileSize, ssMaxSize);
    } else if (rc == SS_ERROR_OTHER_DEVICE) {
        QuError("%s: %s: made for another device", command, path);
    } else if (rc == SS_ERROR_MAC_MISMATCH) {
        QuError("%s: %s: damaged or changed (its header check fails)", command, path);
    } else {
        QuError("%s: %s: not a secure storage of this product (%d)", command, path, rc);
    }
    return QU_EXIT_USAGE;
}

// The modulus of a certificate's RSA key, left-padded to 256 bytes.
bool certificateModulus(X509* cert, unsigned char* out)
{
    BIGNUM* n = nullptr;
    // EVP_PKEY_get_bn_param allocates n because it starts out null. BN_bn2binpad returns the
    // padded length, or -1 when n does not fit, so the comparison also refuses an oversized
    // modulus; one of 255 bytes gets a single leading zero byte.
    bool ok = EVP_PKEY_get_bn_param(X509_get0_pubkey(cert), OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
              BN_bn2binpad(n, out, POLICY_MODEL_KEY_PART_BYTES) ==
                  static_cast<int>(POLICY_MODEL_KEY_PART_BYTES);
    BN_free(n);
    ERR_clear_error();
    return ok;
}

// Checks the stored key's form and that the stored certificate is its own,
// before any signing; the key bytes are wiped at once.
int checkStoredKey(const char* command, const char* path, SSCryptoContext* ctx, X509** certOut)
{
    unsigned char modulus[POLICY_MODEL_KEY_PART_BYTES] = {0};
    // Declared outside the block because the length is still needed after wipeKey has destroyed
    // the key bytes.
    uint32_t keyLen = 0;
    {
        char* key = nullptr;
        // Captures by reference, so it sees the pointer and length that the read stores later, and
        // it also runs on the early return below.
        QorScopeExit wipeKey([&] { QorWipeAndFree(key, keyLen); });
        if (SSCryptoReadPropertyFromSS(ctx, POLICY_MODEL_KEY_NAME, POLICY_MODEL_KEY_NAME_LEN, &key,
                                       &keyLen) != 0) {
            QuError("%s: %s: holds no %s (qorutil import-key puts one in)", command, path,
                    POLICY_MODEL_KEY_NAME);
            return QU_EXIT_CHECK_FAILED;
        }
        // The first part of the value is n, which is public, so this copy may outlive the wiped
        // key. Copying only at the exact length keeps memcpy from reading past a shorter value;
        // other lengths are refused just below.
        if (keyLen == POLICY_MODEL_KEY_BYTES) memcpy(modulus, key, POLICY_MODEL_KEY_PART_BYTES);
    }
    if (keyLen != POLICY_MODEL_KEY_BYTES) {
        QuError("%s: %s: %s is %u bytes, not the %u of an RSA-2048 n and d", command, path,
                POLICY_MODEL_KEY_NAME, keyLen, POLICY_MODEL_KEY_BYTES);
        return QU_EXIT_CHECK_FAILED;
    }
    QuX509Owner cert;
    {
        char* text = nullptr;
        uint32_t textLen = 0;
        QorScopeExit freeText([&] { free(text); });
        if (SSCryptoReadPropertyFromSS(ctx, POLICY_MODEL_CERT_NAME, POLICY_MODEL_CERT_NAME_LEN,
                                       &text, &textLen) != 0) {
            QuError("%s: %s: holds no %s (qorutil import-key puts one in)", command, path,
                    POLICY_MODEL_CERT_NAME);
            return QU_EXIT_CHECK_FAILED;
        }
        cert.reset(QuParseCertificate(reinterpret_cast<unsigned char*>(text), textLen));
    }
    if (cert == nullptr) {
        QuError("%s: %s: %s is not an X.509 certificate", command, path, POLICY_MODEL_CERT_NAME);
        return QU_EXIT_CHECK_FAILED;
    }
    std::string refusal = QuModelKeyRefusal(X509_get0_pubkey(cert.get()));
    unsigned char certN[POLICY_MODEL_KEY_PART_BYTES];
    if (!refusal.empty()) {
        QuError("%s: %s: %s: %s", command, path, POLICY_MODEL_CERT_NAME, refusal.c_str());
        return QU_EXIT_CHECK_FAILED;
    }
    // certN is uninitialised until certificateModulus succeeds; the short circuit keeps memcmp
    // from reading it after a failure.
    if (!certificateModulus(cert.get(), certN) ||
        memcmp(certN, modulus, POLICY_MODEL_KEY_PART_BYTES) != 0) {
        QuError("%s: %s: %s is not the certificate of %s (their moduli differ)", command, path,
                POLICY_MODEL_CERT_NAME, POLICY_MODEL_KEY_NAME);
        return QU_EXIT_CHECK_FAILED;
    }
    *certOut = cert.release();
    return QU_EXIT_OK;
}

// ---- key file ----

int openSslSign(void* state, const char* message, uint32_t messageLen, unsigned char* signature,
                PolicySignStep* failed)
{
    QuOpenSslKey* held = static_cast<QuOpenSslKey*>(state);
    if (!QuPssSign(held->key, message, messageLen, signature)) {
        *failed = POLICY_SIGN_SIGN;
        return QOR_ERROR;
    }
    return 0;
}

int openSslCertificate(void* state, char** text, PolicySignStep* failed)
{
    return QuCertificateText(static_cast<QuOpenSslKey*>(state)->cert, text, failed);
}

// Leaves held->cert alone: it is the same pointer as source->cert, which QuCloseKeySource frees.
void releaseKeyFile(QuKeySource* source)
{
    QuOpenSslKey* held = static_cast<QuOpenSslKey*>(source->state);
    EVP_PKEY_free(held->key);  // clears the private components
    delete held;
}

int loadKeyFile(const char* command, const char* keyPath, const char* passphraseFile,
                EVP_PKEY** key)
{
    ByteBuf file = {nullptr, 0};
    // The buffer holds the private key as stored in the file, so it is wiped on every return,
    // failed loads included.
    QorScopeExit wipeFile([&] { ByteBufWipe(&file); });
    if (!QuReadFile(command, "key file", keyPath, kMaxKeyFile, &file)) return QU_EXIT_USAGE;
    std::string why;
    QuPassphraseSource passphrase = {passphraseFile, keyPath};
    QuKeyLoadResult rc = QuLoadPrivateKey(file.data, file.sz, passphrase, key, &why);
    if (rc == QU_KEY_OK) return QU_EXIT_OK;
    QuError("%s: %s: %s", command, keyPath, why.c_str());
    // A wrong passphrase counts as a failed check, while every other load failure counts as bad
    // usage.
    return rc == QU_KEY_WRONG_PASSPHRASE ? QU_EXIT_CHECK_FAILED : QU_EXIT_USAGE;
}

}  // namespace

X509* QuLoadCertificateFile(const char* command, const char* path)
{
    ByteBuf file = {nullptr, 0};
    if (!QuReadFile(command, "certificate", path, kMaxCertFile, &file)) return nullptr;
    X509* cert = QuParseCertificate(file.data, file.sz);
    ByteBufWipe(&file);
    if (cert == nullptr)
        QuError("%s: %s: not an X.509 certificate in PEM or DER form", command, path);
    return cert;
}

// The text comes from strdup, so whoever receives it must free() it. *failed is written only on
// failure, and an empty PEM string counts as one, just like a failed strdup.
int QuCertificateText(X509* cert, char** text, PolicySignStep* failed)
{
    std::string pem = QuCertificatePem(cert);
    *text = pem.empty() ? nullptr : strdup(pem.c_str());
    if (*text == nullptr) {
        *failed = POLICY_SIGN_CERT_TEXT;
        return QOR_ERROR;
    }
    return 0;
}

int QuOpenStorageSource(const char* command, const char* path, QuKeySource* source)
{
    std::unique_ptr<SSSession> session(new SSSession);
    int status = openStorageSession(command, path, session.get());
    if (status != QU_EXIT_OK) return status;
    QorScopeExit closeSession([&] { SSSessionClose(session.get()); });
    X509* cert = nullptr;
    status = checkStoredKey(command, path, session->ctx, &cert);
    if (status != QU_EXIT_OK) return status;
    closeSession.release();  // the source's now, closed by releaseStorage
    // The signer works on the session's ctx, so the session must stay open until the last
    // signature; that is why it lives on the heap and moves into state.
    source->signer = PolicyStorageSigner(session->ctx);
    source->cert = cert;
    source->what = std::string("storage ") + path;
    source->state = session.release();
    source->release = releaseStorage;
    return QU_EXIT_OK;
}

int QuOpenKeyFileSource(const char* command, const char* keyPath, const char* passphraseFile,
                        const char* certPath, QuKeySource* source)
{
    EVP_PKEY* loaded = nullptr;
    int status = loadKeyFile(command, keyPath, passphraseFile, &loaded);
    if (status != QU_EXIT_OK) return status;
    QuKeyOwner key(loaded);
    QorScopeExit clearErrors([] { ERR_clear_error(); });
    std::string refusal = QuModelKeyRefusal(key.get());
    if (!refusal.empty()) {
        QuError("%s: %s: %s", command, keyPath, refusal.c_str());
        return QU_EXIT_CHECK_FAILED;
    }
    QuX509Owner cert(QuLoadCertificateFile(command, certPath));
    if (cert == nullptr) return QU_EXIT_USAGE;
    // EVP_PKEY_eq returns 1 only for a match; differing keys give 0 and keys it cannot compare
    // give a negative value, which a plain nonzero test would accept.
    if (EVP_PKEY_eq(X509_get0_pubkey(cert.get()), key.get()) != 1) {
        QuError("%s: %s is not the certificate of %s (its public key differs)", command, certPath,
                keyPath);
        return QU_EXIT_CHECK_FAILED;
    }
    QuOpenSslKey* state = new QuOpenSslKey{key.release(), cert.get()};
    source->signer = QuOpenSslSigner(state);
    source->cert = cert.release();
    source->what = std::string("key file ") + keyPath;
    source->state = state;
    source->release = releaseKeyFile;
    return QU_EXIT_OK;
}

PolicySigner QuOpenSslSigner(QuOpenSslKey* held)
{
    return PolicySigner{held, openSslSign, openSslCertificate};
}

// Clearing the callback makes a second call do nothing, which QuCloseKeySource relies on when the
// key was released earlier. The signer must not be used afterwards, since what it signs with is
// gone.
void QuReleaseKey(QuKeySource* source)
{
    if (source->release != nullptr) source->release(source);
    source->state = nullptr;
    source->release = nullptr;
}

void QuCloseKeySource(QuKeySource* source)
{
    // The key goes first because a key file's state still points at the certificate freed next.
    QuReleaseKey(source);
    X509_free(source->cert);
    source->cert = nullptr;
}
