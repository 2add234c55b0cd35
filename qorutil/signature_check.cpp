// signature_check: see signature_check.h.
#include "signature_check.h"

#include <openssl/err.h>
#include <openssl/rsa.h>
#include <stdlib.h>
#include <string.h>

#include "qor_convert.h"

namespace {

// Sets PSS with MGF1-SHA-256 and the policy's salt length on a context
// that EVP_DigestSignInit / EVP_DigestVerifyInit prepared.
bool setPss(EVP_PKEY_CTX* pctx)
{
    // The padding mode goes first, because OpenSSL accepts the MGF1 digest and the PSS salt length
    // only on a context that is already in PSS mode.
    return EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
           EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) == 1 &&
           EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, QU_PSS_SALT_BYTES) == 1;
}

// Lower-case digits fail the test. An empty text passes, so the caller has to check the length
// itself.
bool isUpperHex(const char* text, size_t len)
{
    for (size_t i = 0; i < len; ++i) {
        char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

}  // namespace

bool QuPssVerifies(EVP_PKEY* key, const unsigned char* signature, size_t signatureLen,
                   const void* message, size_t messageLen)
{
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    // The chain stops at the first step that fails. EVP_DigestVerify returns 0 for a mismatch and
    // may return a negative value for other errors, so only a result of exactly 1 counts as
    // verified. pctx belongs to md and is released with it.
    bool ok = md != nullptr && EVP_DigestVerifyInit(md, &pctx, EVP_sha256(), nullptr, key) == 1 &&
              setPss(pctx) &&
              EVP_DigestVerify(md, signature, signatureLen,
                               static_cast<const unsigned char*>(message), messageLen) == 1;
    EVP_MD_CTX_free(md);
    // A failed verification leaves entries in this thread's OpenSSL error queue. Clearing them
    // keeps a later call from reporting an error that is not its own.
    ERR_clear_error();
    return ok;
}

bool QuPssSign(EVP_PKEY* key, const void* message, size_t messageLen, unsigned char* signature)
{
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    // On input len is the room in signature, on output the bytes written. A 1024-bit RSA key
    // writes 128 bytes, so the comparison with 256 at the end of the chain turns it down.
    size_t len = QU_SIGNATURE_BYTES;
    bool ok = md != nullptr && EVP_DigestSignInit(md, &pctx, EVP_sha256(), nullptr, key) == 1 &&
              setPss(pctx) &&
              EVP_DigestSign(md, signature, &len, static_cast<const unsigned char*>(message),
                             messageLen) == 1 &&
              len == QU_SIGNATURE_BYTES;
    EVP_MD_CTX_free(md);
    ERR_clear_error();
    return ok;
}

std::string QuModelKeyRefusal(EVP_PKEY* key)
{
    if (key == nullptr) return "there is no key";
    // A key held by an OpenSSL provider may have no legacy id, so the type is also asked by name
    // before the key is refused.
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA && !EVP_PKEY_is_a(key, "RSA")) {
        const char* type = EVP_PKEY_get0_type_name(key);
        return std::string("the key is ") + (type != nullptr ? type : "of an unknown type") +
               ", not RSA; the model key must be RSA-2048";
    }
    int bits = EVP_PKEY_get_bits(key);
    if (bits != QU_MODEL_KEY_BITS)
        return "the key is RSA-" + std::to_string(bits) + "; the model key must be RSA-2048";
    return "";
}

bool QuDecodeSignatureHex(const char* hex, unsigned char* signature)
{
    size_t len = strlen(hex);
    // 256 signature bytes need 512 digits. Both tests come before the decoding, so signature is
    // left untouched when the text is refused.
    if (len != 2 * QU_SIGNATURE_BYTES || !isUpperHex(hex, len)) return false;
    StringToHex(hex, static_cast<uint32_t>(len), signature);
    return true;
}

bool QuSignedMessage(QorPolicy* doc, std::string* message)
{
    char* text = nullptr;
    uint32_t len = 0;
    if (QorPolicyJsonContentString(doc, &text, &len) != 0) return false;
    message->assign(text, len);  // len counts the zero byte
    free(text);
    return true;
}

std::string QuSignatureRefusal(QorPolicy* doc, X509* cert, const std::string* message)
{
    const char* signHex = nullptr;
    if (QorPolicyGetString(doc, "Integrity", "Sign", &signHex) != 0)
        return "\"Integrity\" has no \"Sign\" text";
    unsigned char signature[QU_SIGNATURE_BYTES];
    if (!QuDecodeSignatureHex(signHex, signature))
        return "\"Sign\" is not 512 upper-case hex digits";
    std::string serialised;
    // Without a caller's message the pointer is turned to the local text, which is declared
    // outside this block so that it lives until the verification below.
    if (message == nullptr) {
        if (!QuSignedMessage(doc, &serialised)) return "\"Content\" cannot be serialised";
        message = &serialised;
    }
    // The certificate keeps ownership of this key, so it is not freed here. A key that cannot be
    // decoded comes back null, which QuModelKeyRefusal reports.
    EVP_PKEY* key = X509_get0_pubkey(cert);
    std::string refusal = QuModelKeyRefusal(key);
    if (!refusal.empty()) return "the certificate's key: " + refusal;
    if (!QuPssVerifies(key, signature, sizeof signature, message->data(), message->size()))
        return "the signature does not verify under the certificate's key";
    return "";
}
