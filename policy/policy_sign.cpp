// policy_sign: see policy_sign.h.
#include "policy_sign.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "atomic_file.h"
#include "qor_console.h"
#include "qor_convert.h"
#include "qor_errors.h"

namespace {

// Two hex digits for each signature byte and the terminating zero: 2 * 256 + 1 = 513.
constexpr uint32_t kSignatureTextLen = 2 * POLICY_SIGNATURE_BYTES + 1;
// WritePolicyFile tells this apart from the QOR_ATOMIC_ codes passed through the same variable, so
// it must equal none of them.
constexpr int kNotSerialised = 1;

// Sets "Integrity" "Cert" and then "Sign"; both are attempted.
int storeIntegrity(QorPolicy* qorPolicy, const char* certText, const char* signText)
{
    int rcCert = QorPolicySetString(qorPolicy, "Integrity", "Cert", certText);
    int rcSign = QorPolicySetString(qorPolicy, "Integrity", "Sign", signText);
    // Either failure gives QOR_ERROR, and the other member may have been set by then.
    return rcCert == 0 && rcSign == 0 ? 0 : QOR_ERROR;
}

}  // namespace

int SignPolicyWith(QorPolicy* qorPolicy, const PolicySigner* signer, PolicySignStep* failed)
{
    *failed = POLICY_SIGN_OK;
    // *failed stays POLICY_SIGN_OK on this return, so a caller must judge success by the return
    // code and not by the step.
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
    // Freed before the result is looked at, so a failed signing releases the text too.
    free(content);
    if (rc != 0) return rc;
    char signText[kSignatureTextLen] = {0};
    HexToString(signature, POLICY_SIGNATURE_BYTES, signText);
    char* certText = nullptr;
    // Both signer calls come before storeIntegrity, so when either fails the document's
    // "Integrity" has not been touched. The signer has set *failed itself.
    rc = signer->certificate(signer->state, &certText, failed);
    if (rc != 0) return rc;
    rc = storeIntegrity(qorPolicy, certText, signText);
    free(certText);
    if (rc != 0) *failed = POLICY_SIGN_STORE;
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
    // The caller can still tell a failed directory sync from full success by *atomicResult, though
    // both return 0.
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
        // A failed write and a failed sync share this line; the remaining failures, apart from
        // serialisation, are printed as open errors with the same code.
        QorConsole("[ERROR] File write Error : %d", QOR_TOOL_ERROR_FILE_OPEN);
    } else {
        QorConsole("[ERROR] File open Errer : %d", QOR_TOOL_ERROR_FILE_OPEN);
    }
    return rc;
}
