// policy_tool: policy generation, the policyGen sub-command.
#pragma once

#include "ss_crypto_manager.h"

// Resolves the policy configuration -c against the kernel image -v, signs it
// with the model key of the storage and writes the signed policy to -o.
int RunPolicyTool(char** inputBuffers, SSCryptoContext* ssCryptoCtx);
