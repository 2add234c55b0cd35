// policy_sign: the second phase of policy generation: signing the resolved
// "Content" with the model key of the secure storage, storing the model
// certificate and the signature in "Integrity", and writing the signed
// policy file.
#pragma once

#include "qor_policy.h"
#include "ss_crypto_manager.h"

// Signs the plain serialisation of "Content" (with its terminating zero
// byte) with "QOR_Model_key" (RSASSA-PSS, SHA-256) and sets "Integrity"
// "Cert" and "Sign". Prints the failing step's console line; the caller
// prints the SignPolicy line. The key bytes are wiped as soon as the key is
// set and the key handle is deleted on every path. 0, or the step's code.
int SignPolicy(SSCryptoContext* ssCryptoCtx, QorPolicy* qorPolicy);

// Replaces outPath, atomically, with the whole document in json-c's spaced
// form followed by its zero byte. A failed write leaves no file or the old
// one. 0, -400 when the file cannot be written, or the serialiser's code.
int WritePolicyFile(const char* outPath, QorPolicy* qorPolicy);
