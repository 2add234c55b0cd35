// policy_storage_sign: see policy_storage_sign.h.
#include "policy_storage_sign.h"

#include <stdlib.h>
#include <string.h>

#include "cryptomanagerApi.h"
#include "model_key.h"
#include "qor_console.h"
#include "qor_errors.h"
#include "qor_scope.h"
#include "qor_wipe.h"

namespace {

// Reads "QOR_Model_key" and sets it as an RSA private key of modulus and
// private exponent only. The key bytes live only inside this function.
int setModelKey(SSCryptoContext* ssCryptoCtx, uint32_t* keyHandle, PolicySignStep* failed)
{
    char* key = nullptr;
    uint32_t keyLen = 0;
    // Captures by reference, so it wipes whatever the read below has stored by the time of any
    // return, a refused length included.
    QorScopeExit wipeKey([&] { QorWipeAndFree(key, keyLen); });
    int rc = SSCryptoReadPropertyFromSS(ssCryptoCtx, POLICY_MODEL_KEY_NAME,
                                        POLICY_MODEL_KEY_NAME_LEN, &key, &keyLen);
    // The exact length also keeps the two part pointers below inside the buffer. Any read code
    // becomes QOR_ERROR here.
    if (rc != 0 || keyLen != POLICY_MODEL_KEY_BYTES) {
        // A value of the wrong length is refused before any key is set.
        *failed = POLICY_SIGN_READ_KEY;
        return QOR_ERROR;
    }
    const unsigned char* rsaN = reinterpret_cast<const unsigned char*>(key);
    // The modulus fills bytes 0 to 255 and the private exponent starts at byte 256.
    const unsigned char* rsaD = rsaN + POLICY_MODEL_KEY_PART_BYTES;
    rc = RsaSetKey(ssCryptoCtx->cryptoContext, keyHandle, rsaN, POLICY_MODEL_KEY_PART_BYTES,
                   nullptr, 0, rsaD, POLICY_MODEL_KEY_PART_BYTES, nullptr, 0, nullptr, 0, nullptr,
                   0, nullptr, 0, nullptr, 0);
    if (rc != 0) *failed = POLICY_SIGN_SET_KEY;
    return rc;
}

int storageSign(void* state, const char* message, uint32_t messageLen, unsigned char* out,
                PolicySignStep* failed)
{
    SSCryptoContext* ssCryptoCtx = static_cast<SSCryptoContext*>(state);
    // Must start at 0: the guard below also runs when setModelKey fails before a handle was given.
    // It captures by reference, so it sees a handle set later.
    uint32_t keyHandle = 0;
    // Handle 0 (no key set) is ignored by the crypto manager.
    QorScopeExit deleteKey([&] { CryptoManagerDeleteKey(ssCryptoCtx->cryptoContext, keyHandle); });
    int rc = setModelKey(ssCryptoCtx, &keyHandle, failed);
    if (rc != 0) return rc;
    unsigned char* signature = nullptr;
    uint32_t signatureLen = 0;
    QorScopeExit freeSignature([&] { free(signature); });
    rc = SSCryptoRsaSign(ssCryptoCtx, keyHandle, message, messageLen, &signature, &signatureLen);
    // The length must match before the copy below, which reads and writes exactly 256 bytes;
    // SignPolicyWith's buffer holds no more.
    if (rc != 0 || signatureLen != POLICY_SIGNATURE_BYTES) {
        *failed = POLICY_SIGN_SIGN;
        return QOR_ERROR;
    }
    // Copied out because the guard frees the crypto manager's buffer on return.
    memcpy(out, signature, POLICY_SIGNATURE_BYTES);
    return 0;
}

int storageCertificate(void* state, char** certText, PolicySignStep* failed)
{
    SSCryptoContext* ssCryptoCtx = static_cast<SSCryptoContext*>(state);
    char* cert = nullptr;
    uint32_t certLen = 0;
    QorScopeExit freeCert([&] { free(cert); });
    int rc = SSCryptoReadPropertyFromSS(ssCryptoCtx, POLICY_MODEL_CERT_NAME,
                                        POLICY_MODEL_CERT_NAME_LEN, &cert, &certLen);
    // The read's result is tested first, so cert is searched only after a successful read.
    if (rc == 0 && memchr(cert, '\0', certLen) != nullptr) {
        // A zero byte would silently cut the certificate short in the text.
        rc = QOR_ERROR;
    }
    if (rc != 0) {
        *failed = POLICY_SIGN_READ_CERT;
        return rc;
    }
    // The extra byte is for the terminating zero. The length is widened before adding 1, so the
    // sum is not done in 32 bits. When realloc fails the old block stays valid and freeCert
    // releases it.
    char* text = static_cast<char*>(realloc(cert, static_cast<size_t>(certLen) + 1));
    if (text == nullptr) {
        *failed = POLICY_SIGN_CERT_TEXT;
        return QOR_ERROR;
    }
    // Clearing it turns the guard's free into a no-op; otherwise the caller would receive freed
    // memory.
    cert = nullptr;  // now the text's
    text[certLen] = '\0';
    *certText = text;
    return 0;
}

const char* consoleLineFor(PolicySignStep step)
{
    switch (step) {
        case POLICY_SIGN_CONTENT:
            return "QorPolicyJsonContentString error";
        case POLICY_SIGN_READ_KEY:
            return "ReadModelKey error";
        case POLICY_SIGN_SET_KEY:
            return "SetModelKey error";
        case POLICY_SIGN_SIGN:
            return "SignPolicy error";
        case POLICY_SIGN_READ_CERT:
            return "GetModelCert error";
        case POLICY_SIGN_CERT_TEXT:
            return "realloc error";
        case POLICY_SIGN_STORE:
            return "QorPolicySetString error";
        // POLICY_SIGN_OK ends here, so SignPolicy prints no line for a failure that has no step.
        default:
            return nullptr;
    }
}

}  // namespace

PolicySigner PolicyStorageSigner(SSCryptoContext* ssCryptoCtx)
{
    // The signer only borrows the context, which must be non-null and stay open for as long as the
    // signer is used.
    return PolicySigner{ssCryptoCtx, storageSign, storageCertificate};
}

int SignPolicy(SSCryptoContext* ssCryptoCtx, QorPolicy* qorPolicy)
{
    // Checked here because SignPolicyWith tests the signer but not the state inside it, which the
    // callbacks dereference.
    if (ssCryptoCtx == nullptr) return QOR_ERROR;
    PolicySigner signer = PolicyStorageSigner(ssCryptoCtx);
    PolicySignStep failed = POLICY_SIGN_OK;
    int rc = SignPolicyWith(qorPolicy, &signer, &failed);
    const char* line = consoleLineFor(failed);
    if (rc != 0 && line != nullptr) QorConsole("%s", line);
    return rc;
}
