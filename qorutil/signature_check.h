// signature_check: the check that qorutil runs on every signature it makes
// or reads, with OpenSSL directly: RSASSA-PSS with SHA-256, MGF1-SHA-256
// and a 32-byte salt, over the plain form of "Content" and its zero byte,
// under a certificate's public key.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <stddef.h>

#include <string>

#include "qor_policy.h"

// The PSS parameters of the signed policy.
enum { QU_PSS_SALT_BYTES = 32, QU_SIGNATURE_BYTES = 256, QU_MODEL_KEY_BITS = 2048 };

// True when signature verifies over message under key.
bool QuPssVerifies(EVP_PKEY* key, const unsigned char* signature, size_t signatureLen,
                   const void* message, size_t messageLen);

// Signs message with key (a key file's or a token's) in the same scheme;
// false when the key cannot. signature gets QU_SIGNATURE_BYTES.
bool QuPssSign(EVP_PKEY* key, const void* message, size_t messageLen, unsigned char* signature);

// Empty when key is an RSA-2048 key, else why not ("the key is RSA-1024; ...").
std::string QuModelKeyRefusal(EVP_PKEY* key);

// Reads "Sign" text: true when hex is exactly 512 upper-case hex digits,
// which then fill signature (QU_SIGNATURE_BYTES).
bool QuDecodeSignatureHex(const char* hex, unsigned char* signature);

// The signed message of a document: json-c's plain "Content" with its
// terminating zero byte. False when it cannot be serialised.
bool QuSignedMessage(QorPolicy* doc, std::string* message);

// Empty when the document's "Integrity" "Sign" (512 upper-case hex digits)
// verifies over its signed message under cert's key, else why not. A
// caller that holds the signed message (QuSignedMessage's text, as a signer
// was given it) passes it as `message`, sparing a second serialisation of a
// large "Content".
std::string QuSignatureRefusal(QorPolicy* doc, X509* cert, const std::string* message = nullptr);
