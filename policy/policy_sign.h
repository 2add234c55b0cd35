// policy_sign: the second phase of policy generation: signing the resolved
// "Content" with a model key, storing the model certificate and the
// signature in "Integrity", and writing the signed policy file.
//
// Where the key lives is the signer's business: QorTool signs with the
// model key of its secure storage (policy_storage_sign), qorutil also with
// a key file, a token or a helper program. Every signer goes through
// SignPolicyWith, so the signed message, the signature text and the
// document's members are the same whatever made the signature.
#pragma once

#include <stdint.h>

#include "qor_policy.h"

enum { POLICY_SIGNATURE_BYTES = 256 };  // RSA-2048

// The step of the signing phase that failed.
enum PolicySignStep {
    POLICY_SIGN_OK = 0,
    POLICY_SIGN_CONTENT,    // "Content" cannot be serialised
    POLICY_SIGN_READ_KEY,   // no key, or a key of the wrong length
    POLICY_SIGN_SET_KEY,    // the key cannot be set
    POLICY_SIGN_SIGN,       // signing failed or gave a signature of the wrong length
    POLICY_SIGN_READ_CERT,  // no certificate, or one holding a zero byte
    POLICY_SIGN_CERT_TEXT,  // no memory for the certificate text
    POLICY_SIGN_STORE,      // "Cert" or "Sign" cannot be set
};

// A source of signatures. sign() fills signature with exactly
// POLICY_SIGNATURE_BYTES of RSASSA-PSS (SHA-256) over the message;
// certificate() returns the model certificate as a new zero-terminated text
// that the caller frees. Both return 0 or a negative code and set *failed.
typedef struct PolicySigner {
    void* state;
    int (*sign)(void* state, const char* message, uint32_t messageLen, unsigned char* signature,
                PolicySignStep* failed);
    int (*certificate)(void* state, char** certText, PolicySignStep* failed);
} PolicySigner;

// Signs the plain serialisation of "Content" with its terminating zero byte
// and sets "Integrity" "Cert" and then "Sign" (512 upper-case hex digits).
// Prints nothing; *failed names the failing step. 0, or the step's code.
int SignPolicyWith(QorPolicy* qorPolicy, const PolicySigner* signer, PolicySignStep* failed);

// Replaces outPath, atomically, with the whole document in json-c's spaced
// form followed by its zero byte (mode 0644 for a new file). Prints
// nothing; *atomicResult gets QorReplaceFileAtomically's result (errno set)
// or 1 when the document could not be serialised. 0, -400 when the file
// cannot be written, or the serialiser's code.
int WritePolicyFileQuietly(const char* outPath, QorPolicy* qorPolicy, int* atomicResult);

// The same, printing QorTool's console line on failure.
int WritePolicyFile(const char* outPath, QorPolicy* qorPolicy);
