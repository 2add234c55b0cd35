// policy_storage_sign: the signer over a secure storage's model key, which
// QorTool policyGen and qorutil sign --storage use, and QorTool's signing
// phase with it. The key is read from the open storage, set in the crypto
// manager only while it signs, and its bytes are wiped as soon as it is set.
#pragma once

#include "policy_sign.h"
#include "ss_crypto_manager.h"

// The signer QorTool uses: "QOR_Model_key" (n then d, 256 bytes each) and
// "QOR_Model_cert" of the open storage, the key set in the crypto manager
// only while it signs and its bytes wiped as soon as it is set.
PolicySigner PolicyStorageSigner(SSCryptoContext* ssCryptoCtx);

// QorTool's phase: SignPolicyWith over the storage signer, printing the
// failing step's console line; the caller prints the SignPolicy line.
int SignPolicy(SSCryptoContext* ssCryptoCtx, QorPolicy* qorPolicy);
