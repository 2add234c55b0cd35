// Feeds arbitrary bytes to the strict reader as a whole signed policy file.
// No input may crash, read past its buffer, recurse without bound or leak;
// and whatever the reader accepts must be one reading: json-c's lenient
// parse of the same text yields the same document, member for member.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <json-c/json.h>

#include "policy_strict.h"
#include "qor_policy.h"

namespace {

// The plain serialisation, which is what a signature covers.
bool samePlainText(json_object* a, json_object* b)
{
    const char* ta = json_object_to_json_string_ext(a, JSON_C_TO_STRING_PLAIN);
    const char* tb = json_object_to_json_string_ext(b, JSON_C_TO_STRING_PLAIN);
    return ta != nullptr && tb != nullptr && strcmp(ta, tb) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536) return 0;
    // A buffer of exactly the input's size, so that reading past it shows.
    char* file = static_cast<char*>(malloc(size > 0 ? size : 1));
    if (file == nullptr) return 0;
    if (size > 0) memcpy(file, data, size);
    const char* why = nullptr;
    QorPolicy strict = {nullptr, nullptr, nullptr};
    if (QorPolicyReadSigned(file, size, &strict, &why) == 0) {
        if (why != nullptr) abort();
        // Accepted: the lenient configuration reader must see the same.
        QorPolicy lenient = {nullptr, nullptr, nullptr};
        if (QorPolicyInit(file, static_cast<uint32_t>(size), &lenient) != 0) abort();
        if (!samePlainText(strict.root, lenient.root)) abort();
        char* content = nullptr;
        uint32_t len = 0;
        if (QorPolicyJsonContentString(&strict, &content, &len) == 0) free(content);
        QorPolicyFinalize(&lenient);
        QorPolicyFinalize(&strict);
    } else if (why == nullptr) {
        abort();  // a refusal always says why
    }
    free(file);
    return 0;
}
