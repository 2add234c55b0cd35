// Feeds arbitrary bytes to the policy document as a configuration and runs
// what policy generation does with one: for every "Symbol" member read its
// kinds and write its two addresses, write the "Integrity" fields, serialise
// "Content" and the whole document, print it, and merge the same bytes as a
// period update. No input may crash, read past its buffer or leak.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <json-c/json.h>

#include "qor_policy.h"

namespace {

// What resolution does per entry, on every member whatever its shape.
void resolveEntries(QorPolicy* policy)
{
    json_object_object_foreach(policy->symbol, name, value)
    {
        (void)value;
        const char* symbolType = nullptr;
        const char* kSymbolType = nullptr;
        int32_t period = 0;
        (void)QorPolicyGetSymbolString(policy, name, "SymbolType", &symbolType);
        (void)QorPolicyGetSymbolString(policy, name, "KSymbolType", &kSymbolType);
        (void)QorPolicyGetSymbolInt(policy, name, "Period", &period);
        (void)QorPolicySetSymbolString(policy, name, "StartAddress", "ffffffff81000000");
        (void)QorPolicySetSymbolString(policy, name, "EndAddress", "ffffffff81001000");
    }
}

void serialise(QorPolicy* policy)
{
    char* out = nullptr;
    uint32_t outLen = 0;
    if (QorPolicyJsonContentString(policy, &out, &outLen) == 0) free(out);
    out = nullptr;
    if (QorPolicyJsonString(policy, &out, &outLen) == 0) free(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536) return 0;
    // A buffer of exactly the input's size, without a terminating zero, so
    // that reading past the given length shows.
    char* text = static_cast<char*>(malloc(size > 0 ? size : 1));
    if (text == nullptr) return 0;
    if (size > 0) memcpy(text, data, size);
    QorPolicy policy = {nullptr, nullptr, nullptr};
    if (QorPolicyInit(text, static_cast<uint32_t>(size), &policy) == 0) {
        resolveEntries(&policy);
        (void)QorPolicySetString(&policy, "Integrity", "Cert", "3082");
        (void)QorPolicySetString(&policy, "Integrity", "Sign", "00ff");
        serialise(&policy);
        (void)QorPolicyPrint(&policy);
        (void)QorPolicyUpdate(&policy, text, static_cast<uint32_t>(size));
        serialise(&policy);
        QorPolicyFinalize(&policy);
    }
    free(text);
    return 0;
}
