// policy_sign: see policy_sign.h.
#include "policy_sign.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "atomic_file.h"
#include "cryptomanagerApi.h"
#include "qor_console.h"
#include "qor_convert.h"
#include "qor_errors.h"
#include "qor_wipe.h"

namespace {

const char kModelKeyName[] = "QOR_Model_key";
const char kModelCertName[] = "QOR_Model_cert";
constexpr uint32_t kRsaComponentLen = 256;
constexpr uint32_t kModelKeyLen = 2 * kRsaComponentLen;  // n, then d
constexpr uint32_t kSignatureTextLen = 2 * POLICY_SIGNATURE_BYTES + 1;
constexpr int kNotSerialised = 1;

// Reads "QOR_Model_key" and sets it as an RSA private key of modulus and
// private exponent only. The key bytes live only inside this function.
int setModelKey(SSCryptoContext* ssCryptoCtx, uint32_t* keyHandle, PolicySignStep* failed)
{
    char* key = nullptr;
    uint32_t keyLen = 0;
    int rc = SSCryptoReadPropertyFromSS(ssCryptoCtx, kModelKeyName, sizeof kModelKeyName - 1, &key,
                                        &keyLen);
    if (rc != 0 || keyLen != kModelKeyLen) {
        // A value of the wrong length is refused before any key is set.
        *failed = POLICY_SIGN_READ_KEY;
        QorWipeAndFree(key, keyLen);
        return QOR_ERROR;
    }
    const unsigned char* rsaN = reinterpret_cast<const unsigned char*>(key);
    const unsigned char* rsaD = rsaN + kRsaComponentLen;
    rc = RsaSetKey(ssCryptoCtx->cryptoContext, keyHandle, rsaN, kRsaComponentLen, nullptr, 0, rsaD,
                   kRsaComponentLen, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
    QorWipeAndFree(key, keyLen);
    if (rc != 0) *failed = POLICY_SIGN_SET_KEY;
    return rc;
}

int storageSign(void* state, const char* message, uint32_t messageLen, unsigned char* out,
                PolicySignStep* failed)
{
    SSCryptoContext* ssCryptoCtx = static_cast<SSCryptoContext*>(state);
    uint32_t keyHandle = 0;
    int rc = setModelKey(ssCryptoCtx, &keyHandle, failed);
    if (rc == 0) {
        unsigned char* signature = nullptr;
        uint32_t signatureLen = 0;
        rc =
            SSCryptoRsaSign(ssCryptoCtx, keyHandle, message, messageLen, &signature, &signatureLen);
        if (rc != 0 || signatureLen != POLICY_SIGNATURE_BYTES) {
            *failed = POLICY_SIGN_SIGN;
            rc = QOR_ERROR;
        } else {
            memcpy(out, signature, POLICY_SIGNATURE_BYTES);
        }
        free(signature);
    }
    // Handle 0 (no key set) is ignored by the crypto manager.
    CryptoManagerDeleteKey(ssCryptoCtx->cryptoContext, keyHandle);
    return rc;
}

int storageCertificate(void* state, char** certText, PolicySignStep* failed)
{
    SSCryptoContext* ssCryptoCtx = static_cast<SSCryptoContext*>(state);
    char* cert = nullptr;
    uint32_t certLen = 0;
    int rc = SSCryptoReadPropertyFromSS(ssCryptoCtx, kModelCertName, sizeof kModelCertName - 1,
                                        &cert, &certLen);
    if (rc == 0 && memchr(cert, '\0', certLen) != nullptr) {
        // A zero byte would silently cut the certificate short in the text.
        rc = QOR_ERROR;
    }
    if (rc != 0) {
        *failed = POLICY_SIGN_READ_CERT;
        free(cert);
        return rc;
    }
    char* text = static_cast<char*>(realloc(cert, static_cast<size_t>(certLen) + 1));
    if (text == nullptr) {
        *failed = POLICY_SIGN_CERT_TEXT;
        free(cert);
        return QOR_ERROR;
    }
    text[certLen] = '\0';
    *certText = text;
    return 0;
}

// Sets "Integrity" "Cert" and then "Sign"; both are attempted.
int storeIntegrity(QorPolicy* qorPolicy, const char* certText, const char* signText)
{
    int rcCert = QorPolicySetString(qorPolicy, "Integrity", "Cert", certText);
    int rcSign = QorPolicySetString(qorPolicy, "Integrity", "Sign", signText);
    return rcCert == 0 && rcSign == 0 ? 0 : QOR_ERROR;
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
        default:
            return nullptr;
    }
}

}  // namespace

int SignPolicyWith(QorPolicy* qorPolicy, const PolicySigner* signer, PolicySignStep* failed)
{
    *failed = POLICY_SIGN_OK;
    if (signer == nullptr || qorPolicy == nullptr || qorPolicy->content == nullptr)
        return QOR_ERROR;
    char* content = nullptr;
    uint32_t contentLen = 0;
    int rc = QorPolicyJsonContentString(qorPolicy, &content, &contentLen);
    if (rc != 0) {
        *failed = POLICY_SIGN_CONTENT;
        return rc;
    }
    // The signed message is the text and its terminating zero byte.
    unsigned char signature[POLICY_SIGNATURE_BYTES] = {0};
    rc = signer->sign(signer->state, content, contentLen, signature, failed);
    free(content);
    if (rc != 0) return rc;
    char signText[kSignatureTextLen] = {0};
    HexToString(signature, POLICY_SIGNATURE_BYTES, signText);
    char* certText = nullptr;
    rc = signer->certificate(signer->state, &certText, failed);
    if (rc != 0) return rc;
    rc = storeIntegrity(qorPolicy, certText, signText);
    free(certText);
    if (rc != 0) *failed = POLICY_SIGN_STORE;
    return rc;
}

PolicySigner PolicyStorageSigner(SSCryptoContext* ssCryptoCtx)
{
    return PolicySigner{ssCryptoCtx, storageSign, storageCertificate};
}

int SignPolicy(SSCryptoContext* ssCryptoCtx, QorPolicy* qorPolicy)
{
    if (ssCryptoCtx == nullptr) return QOR_ERROR;
    PolicySigner signer = PolicyStorageSigner(ssCryptoCtx);
    PolicySignStep failed = POLICY_SIGN_OK;
    int rc = SignPolicyWith(qorPolicy, &signer, &failed);
    const char* line = consoleLineFor(failed);
    if (rc != 0 && line != nullptr) QorConsole("%s", line);
    return rc;
}

int WritePolicyFileQuietly(const char* outPath, QorPolicy* qorPolicy, int* atomicResult)
{
    char* out = nullptr;
    uint32_t outLen = 0;
    int rc = QorPolicyJsonString(qorPolicy, &out, &outLen);
    if (rc != 0) {
        *atomicResult = kNotSerialised;
        return rc;
    }
    *atomicResult = QorReplaceFileAtomically(outPath, out, outLen, 0644);
    int replaceError = errno;  // for the caller's message, past the free
    free(out);
    errno = replaceError;
    switch (*atomicResult) {
        case QOR_ATOMIC_OK:
        case QOR_ATOMIC_ERR_DIR_SYNC:  // the complete file is in place
            return 0;
        default:
            return QOR_TOOL_ERROR_FILE_OPEN;
    }
}

int WritePolicyFile(const char* outPath, QorPolicy* qorPolicy)
{
    int atomicResult = QOR_ATOMIC_OK;
    int rc = WritePolicyFileQuietly(outPath, qorPolicy, &atomicResult);
    if (rc == 0) return 0;
    if (atomicResult == kNotSerialised) {
        QorConsole("QorPolicyJsonString error");
    } else if (atomicResult == QOR_ATOMIC_ERR_WRITE || atomicResult == QOR_ATOMIC_ERR_SYNC) {
        QorConsole("[ERROR] File write Error : %d", QOR_TOOL_ERROR_FILE_OPEN);
    } else {
        QorConsole("[ERROR] File open Errer : %d", QOR_TOOL_ERROR_FILE_OPEN);
    }
    return rc;
}
