// policy_sign: see policy_sign.h.
#include "policy_sign.h"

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
constexpr uint32_t kSignatureLen = 256;
constexpr uint32_t kSignatureTextLen = 2 * kSignatureLen + 1;

void wipeAndFree(char* bytes, uint32_t len)
{
    if (bytes == nullptr) return;
    QorWipe(bytes, len);
    free(bytes);
}

// Reads "QOR_Model_key" and sets it as an RSA private key of modulus and
// private exponent only. The key bytes live only inside this function.
int setModelKey(SSCryptoContext* ssCryptoCtx, uint32_t* keyHandle)
{
    char* key = nullptr;
    uint32_t keyLen = 0;
    int rc = SSCryptoReadPropertyFromSS(ssCryptoCtx, kModelKeyName, sizeof kModelKeyName - 1, &key,
                                        &keyLen);
    if (rc != 0 || keyLen != kModelKeyLen) {
        // A value of the wrong length is refused before any key is set.
        QorConsole("ReadModelKey error");
        wipeAndFree(key, keyLen);
        return QOR_ERROR;
    }
    const unsigned char* rsaN = reinterpret_cast<const unsigned char*>(key);
    const unsigned char* rsaD = rsaN + kRsaComponentLen;
    rc = RsaSetKey(ssCryptoCtx->cryptoContext, keyHandle, rsaN, kRsaComponentLen, nullptr, 0, rsaD,
                   kRsaComponentLen, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
    wipeAndFree(key, keyLen);
    if (rc != 0) QorConsole("SetModelKey error");
    return rc;
}

// Signs the content and writes the signature as 512 upper-case hex digits.
int signContent(SSCryptoContext* ssCryptoCtx, uint32_t keyHandle, const char* content,
                uint32_t contentLen, char* signText)
{
    unsigned char* signature = nullptr;
    uint32_t signatureLen = 0;
    int rc =
        SSCryptoRsaSign(ssCryptoCtx, keyHandle, content, contentLen, &signature, &signatureLen);
    if (rc != 0 || signatureLen != kSignatureLen) {
        QorConsole("SignPolicy error");
        free(signature);
        return QOR_ERROR;
    }
    HexToString(signature, kSignatureLen, signText);
    free(signature);
    return 0;
}

// Sets "Integrity" "Cert" to the model certificate and "Sign" to the
// signature text; both are attempted.
int storeIntegrity(SSCryptoContext* ssCryptoCtx, QorPolicy* qorPolicy, const char* signText)
{
    char* cert = nullptr;
    uint32_t certLen = 0;
    int rc = SSCryptoReadPropertyFromSS(ssCryptoCtx, kModelCertName, sizeof kModelCertName - 1,
                                        &cert, &certLen);
    if (rc == 0 && memchr(cert, '\0', certLen) != nullptr) {
        // A zero byte would silently cut the certificate short in the text.
        rc = QOR_ERROR;
    }
    if (rc != 0) {
        QorConsole("GetModelCert error");
        free(cert);
        return rc;
    }
    char* certText = static_cast<char*>(realloc(cert, static_cast<size_t>(certLen) + 1));
    if (certText == nullptr) {
        QorConsole("realloc error");
        free(cert);
        return QOR_ERROR;
    }
    certText[certLen] = '\0';
    int rcCert = QorPolicySetString(qorPolicy, "Integrity", "Cert", certText);
    int rcSign = QorPolicySetString(qorPolicy, "Integrity", "Sign", signText);
    free(certText);
    if (rcCert != 0 || rcSign != 0) {
        QorConsole("QorPolicySetString error");
        return QOR_ERROR;
    }
    return 0;
}

}  // namespace

int SignPolicy(SSCryptoContext* ssCryptoCtx, QorPolicy* qorPolicy)
{
    if (ssCryptoCtx == nullptr || qorPolicy == nullptr || qorPolicy->content == nullptr)
        return QOR_ERROR;
    char* content = nullptr;
    uint32_t contentLen = 0;
    int rc = QorPolicyJsonContentString(qorPolicy, &content, &contentLen);
    if (rc != 0) {
        QorConsole("QorPolicyJsonContentString error");
        return rc;
    }
    uint32_t keyHandle = 0;
    rc = setModelKey(ssCryptoCtx, &keyHandle);
    if (rc == 0) {
        // The signed message is the text and its terminating zero byte.
        char signText[kSignatureTextLen] = {0};
        rc = signContent(ssCryptoCtx, keyHandle, content, contentLen, signText);
        if (rc == 0) rc = storeIntegrity(ssCryptoCtx, qorPolicy, signText);
    }
    free(content);
    // Handle 0 (no key set) is ignored by the crypto manager.
    CryptoManagerDeleteKey(ssCryptoCtx->cryptoContext, keyHandle);
    return rc;
}

int WritePolicyFile(const char* outPath, QorPolicy* qorPolicy)
{
    char* out = nullptr;
    uint32_t outLen = 0;
    int rc = QorPolicyJsonString(qorPolicy, &out, &outLen);
    if (rc != 0) {
        QorConsole("QorPolicyJsonString error");
        return rc;
    }
    rc = QorReplaceFileAtomically(outPath, out, outLen, 0644);
    free(out);
    switch (rc) {
        case QOR_ATOMIC_OK:
        case QOR_ATOMIC_ERR_DIR_SYNC:  // the complete file is in place
            return 0;
        case QOR_ATOMIC_ERR_WRITE:
        case QOR_ATOMIC_ERR_SYNC:
            QorConsole("[ERROR] File write Error : %d", QOR_TOOL_ERROR_FILE_OPEN);
            return QOR_TOOL_ERROR_FILE_OPEN;
        default:
            QorConsole("[ERROR] File open Errer : %d", QOR_TOOL_ERROR_FILE_OPEN);
            return QOR_TOOL_ERROR_FILE_OPEN;
    }
}
