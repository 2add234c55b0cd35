// policy_tool: see policy_tool.h.
#include "policy_tool.h"

// PENDING: policy generation is not built yet; it fails until it is.
int RunPolicyTool(char** inputBuffers, SSCryptoContext* ssCryptoCtx)
{
    (void)inputBuffers;
    (void)ssCryptoCtx;
    return -1;
}
