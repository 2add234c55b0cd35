// policy_resolve: see policy_resolve.h.
#include "policy_resolve.h"

#include <string.h>

#include <algorithm>

#include "qor_convert.h"
#include "qor_errors.h"

// Turns one policy entry into a start and end address: PolicyResolveEntry classifies it, opens the
// image, looks the name up, closes the image and, if asked, writes both addresses back as text.
// The lookups use the process-wide image state of elf_parse, so InitElf must come before them and
// FinalizeElf after, and two resolutions must not overlap. The failed step in the result separates
// failures that share a return code.
const char kPolicyStaticMemory[] = "static_memory";

namespace {

bool isEmpty(const char* text) { return text == nullptr || text[0] == '\0'; }

PolicyResolveStep lookupSection(const char* name, KernelAddress* start, KernelAddress* end)
{
    // ParseSection also returns -1 for a range too large for the address width, so that case is
    // reported as POLICY_RESOLVE_NO_SECTION too.
    if (strcmp(name, kPolicyStaticMemory) != 0)
        return ParseSection(name, start, end) == 0 ? POLICY_RESOLVE_OK : POLICY_RESOLVE_NO_SECTION;
    // Takes the unwanted half of each range: .text at 0x1000-0x3000 and .rodata at 0x4000-0x5000
    // give 0x1000-0x5000, the gap included.
    KernelAddress scratch;
    if (ParseSection(".text", start, &scratch) != 0) return POLICY_RESOLVE_NO_TEXT;
    if (ParseSection(".rodata", &scratch, end) != 0) return POLICY_RESOLVE_NO_RODATA;
    return POLICY_RESOLVE_OK;
}

int storeAddresses(QorPolicy* policy, const char* name, const KernelAddress& start,
                   const KernelAddress& end)
{
    std::string startText = PolicyAddressText(start);
    std::string endText = PolicyAddressText(end);
    // Both are attempted, as a failure of the first says nothing of the second.
    int rcStart = QorPolicySetSymbolString(policy, name, "StartAddress", startText.c_str());
    int rcEnd = QorPolicySetSymbolString(policy, name, "EndAddress", endText.c_str());
    return rcStart == 0 && rcEnd == 0 ? 0 : QOR_ERROR;
}

}  // namespace

int PolicyClassifyEntry(QorPolicy* policy, const char* name, PolicyEntryResult* result)
{
    *result = PolicyEntryResult{POLICY_ENTRY_OTHER, POLICY_RESOLVE_OK, {0, 0, 0}, {0, 0, 0}};
    const char* symbolType = nullptr;
    if (QorPolicyGetSymbolString(policy, name, "SymbolType", &symbolType) != 0) {
        result->failed = POLICY_RESOLVE_NO_SYMBOL_TYPE;
        return QOR_ERROR;
    }
    if (strcmp(symbolType, "File") == 0) {
        result->kind = POLICY_ENTRY_FILE;
        return 0;
    }
    const char* kSymbolType = nullptr;
    if (QorPolicyGetSymbolString(policy, name, "KSymbolType", &kSymbolType) != 0) {
        result->failed = POLICY_RESOLVE_NO_KSYMBOL_TYPE;
        return QOR_ERROR;
    }
    // Any other string keeps POLICY_ENTRY_OTHER from the initial result and still returns 0.
    if (strcmp(kSymbolType, "Section") == 0) result->kind = POLICY_ENTRY_SECTION;
    if (strcmp(kSymbolType, "Symbol") == 0) result->kind = POLICY_ENTRY_SYMBOL;
    return 0;
}

int PolicyResolveEntry(QorPolicy* policy, const char* imagePath, const char* name, bool store,
                       PolicyEntryResult* result)
{
    int rc = PolicyClassifyEntry(policy, name, result);
    if (rc != 0 || result->kind == POLICY_ENTRY_FILE) return rc;
    // Checked after classification, so a file entry succeeds even without an image path.
    if (isEmpty(imagePath) || isEmpty(name)) {
        result->failed = POLICY_RESOLVE_NO_ARGUMENT;
        return QOR_ERROR_INVALID_ARGUMENT;
    }
    // The image is opened for every kernel entry, even one of a kind that is
    // passed through, as policyGen has always done: an unreadable image
    // fails the run the same way whatever the entries are.
    rc = InitElf(imagePath);
    if (rc != 0) {
        FinalizeElf();
        result->failed = POLICY_RESOLVE_OPEN_IMAGE;
        return rc;
    }
    if (result->kind == POLICY_ENTRY_SECTION) {
        result->failed = lookupSection(name, &result->start, &result->end);
    } else if (result->kind == POLICY_ENTRY_SYMBOL) {
        if (ParseSymbol(name, &result->start, &result->end) != 0)
            result->failed = POLICY_RESOLVE_NO_SYMBOL;
    }
    // Closing before the store is fine because start and end are plain values that do not point
    // into the image.
    FinalizeElf();
    if (result->failed != POLICY_RESOLVE_OK) return QOR_ERROR;
    // An entry of kind OTHER still has zeroed addresses here; storing them would put false values
    // in the policy.
    if (result->kind == POLICY_ENTRY_OTHER || !store) return 0;
    if (storeAddresses(policy, name, result->start, result->end) != 0) {
        result->failed = POLICY_RESOLVE_STORE;
        return QOR_ERROR;
    }
    return 0;
}

std::string PolicyAddressText(const KernelAddress& address)
{
    // Room for sixteen digits and the terminator.
    char text[17] = {0};
    if (address.is64 == 1) {
        VirtAddr64ToHexString(address.addr64, text);
    } else {
        VirtAddr32ToHexString(address.addr32, text);
    }
    return text;
}
