// policy_tool: policy generation, the policyGen sub-command.
#pragma once

#include "qor_policy.h"
#include "ss_crypto_manager.h"

// Resolves the policy configuration -c against the kernel image -v, signs it
// with the model key of the storage and writes the signed policy to -o.
int RunPolicyTool(char** inputBuffers, SSCryptoContext* ssCryptoCtx);

// The first phase on its own: writes "StartAddress" and "EndAddress" into
// every kernel entry of the document's "Symbol" object, looked up in the
// kernel image inputBuffers['v'] (type inputBuffers['t'] must be "kernel").
// Prints its console lines except the final GenSymbols failure line, which
// RunPolicyTool prints. 0, or the failing step's code.
int GenSymbols(char** inputBuffers, SSCryptoContext* ssCryptoCtx, QorPolicy* qorPolicy);
