// policy_resolve: see policy_resolve.h.
#include "policy_resolve.h"

#include <json-c/json.h>
#include <string.h>

#include <algorithm>
#include <vector>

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

// Up to this many entries, the image indexes only the document's own names
// (one pass, a small table) instead of scanning per name or indexing all.
constexpr size_t kChosenNamesAtMost = 4096;

// From `fewest` entries: a single name is found sooner by a scan, unless
// every entry of it is wanted (the strict rules), which the whole index
// would give at a far greater cost.
void chooseDocumentNames(QorPolicy* policy, ElfsImage* image, size_t fewest)
{
    if (policy->symbol == nullptr || !json_object_is_type(policy->symbol, json_type_object)) return;
    const size_t count = static_cast<size_t>(json_object_object_length(policy->symbol));
    if (count < fewest || count > kChosenNamesAtMost) return;
    std::vector<const char*> names;
    names.reserve(count);
    json_object_object_foreach(policy->symbol, name, entry)
    {
        (void)entry;
        names.push_back(name);
    }
    const uint32_t saved = errNum;
    elfs_chooseNames(image, names.data(), names.size());
    errNum = saved;
}

PolicyResolveStep lookupSection(const ElfsImage* image, const char* name,
                                const PolicyResolveRules& rules, PolicyEntryResult* r)
{
    if (strcmp(name, kPolicyStaticMemory) == 0) {
        KernelAddress scratch;
        if (ParseSection(image, ".text", &r->start, &scratch) != 0) return POLICY_RESOLVE_NO_TEXT;
        if (ParseSection(image, ".rodata", &scratch, &r->end) != 0) return POLICY_RESOLVE_NO_RODATA;
        return POLICY_RESOLVE_OK;
    }
    if (ParseSection(image, name, &r->start, &r->end, &r->section) != 0)
        return POLICY_RESOLVE_NO_SECTION;
    if (rules.keptMemoryOnly && (r->section.flags & SHF_ALLOC) == 0)
        return POLICY_RESOLVE_NOT_ALLOCATED;
    return POLICY_RESOLVE_OK;
}

bool isGlobal(const ElfsSymbolInfo& s)
{
    const unsigned bind = ELF32_ST_BIND(s.info);
    return bind == STB_GLOBAL || bind == STB_WEAK;
}

// Of several entries of the symbol's name, the one GLOBAL or WEAK entry;
// false when there is not exactly one.
bool takeUniqueGlobal(const ElfsImage* image, PolicyEntryResult* r)
{
    const uint64_t count = elfs_symbolsSharingName(image, &r->symbol, nullptr, 0);
    if (count < 2) return true;
    r->sameNamed.resize(count);
    elfs_symbolsSharingName(image, &r->symbol, r->sameNamed.data(), count);
    const ElfsSymbolInfo* global = nullptr;
    for (const ElfsSymbolInfo& s : r->sameNamed) {
        if (!isGlobal(s)) continue;
        if (global != nullptr) return false;
        global = &s;
    }
    if (global == nullptr) return false;
    r->tookGlobal = true;
    r->tookOtherThanFirst = global->position != r->symbol.position;
    r->symbol = *global;
    return true;
}

// A symbol of no bytes may sit at the address of one that has them (a
// variable's alias from the linker script, as jiffies of jiffies_64).
void findSizedNeighbour(const ElfsImage* image, PolicyEntryResult* r)
{
    const uint64_t count = elfs_symbolCount(image, r->symbol.table);
    ElfsSymbolInfo s;
    for (uint64_t i = 1; i < count; ++i) {
        if (elfs_symbolAt(image, r->symbol.table, i, &s) != 1 || s.size == 0 ||
            s.value != r->symbol.value || s.name == nullptr || s.nameLength == 0 ||
            s.shndx != r->symbol.shndx)
            continue;
        // A GLOBAL one is the likelier meaning; otherwise the first.
        if (!r->hasSizedNeighbour || (isGlobal(s) && !isGlobal(r->sizedNeighbour))) {
            r->sizedNeighbour = s;
            r->hasSizedNeighbour = true;
        }
    }
}

PolicyResolveStep lookupSymbol(const ElfsImage* image, const char* name,
                               const PolicyResolveRules& rules, PolicyEntryResult* r)
{
    if (rules.keptMemoryOnly && PolicyIsMappingSymbol(name)) return POLICY_RESOLVE_MAPPING_SYMBOL;
    if (ParseSymbol(image, name, &r->start, &r->end, &r->symbol) != 0)
        return POLICY_RESOLVE_NO_SYMBOL;
    if (rules.uniqueGlobal) {
        if (!takeUniqueGlobal(image, r)) return POLICY_RESOLVE_AMBIGUOUS;
        if (r->tookOtherThanFirst && SymbolRange(image, r->symbol, &r->start, &r->end) != 0)
            return POLICY_RESOLVE_NO_SYMBOL;
    }
    if (!rules.keptMemoryOnly) return POLICY_RESOLVE_OK;
    if (r->symbol.shndx == SHN_ABS) return POLICY_RESOLVE_ABSOLUTE;
    if (r->symbol.size == 0) {
        findSizedNeighbour(image, r);
        return POLICY_RESOLVE_ZERO_SIZE;
    }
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

bool PolicyIsMappingSymbol(const char* name)
{
    return name[0] == '$' && strchr("adtx", name[1]) != nullptr && name[1] != '\0' &&
           (name[2] == '\0' || name[2] == '.');
}

int PolicyClassifyEntry(QorPolicy* policy, const char* name, PolicyEntryResult* result)
{
    *result = PolicyEntryResult{};
    result->kind = POLICY_ENTRY_OTHER;
    result->failed = POLICY_RESOLVE_OK;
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
    if (strcmp(kSymbolType, "Section") == 0) result->kind = POLICY_ENTRY_SECTION;
    if (strcmp(kSymbolType, "Symbol") == 0) result->kind = POLICY_ENTRY_SYMBOL;
    return 0;
}

int PolicyResolveEntry(QorPolicy* policy, const char* imagePath, ElfsImage* image, const char* name,
                       bool store, const PolicyResolveRules* rules, PolicyEntryResult* result)
{
    static const PolicyResolveRules kFirstMatch = {false, false};
    const PolicyResolveRules& use = rules != nullptr ? *rules : kFirstMatch;
    int rc = PolicyClassifyEntry(policy, name, result);
    if (rc != 0 || result->kind == POLICY_ENTRY_FILE) return rc;
    if (isEmpty(imagePath) || isEmpty(name)) {
        result->failed = POLICY_RESOLVE_NO_ARGUMENT;
        return QOR_ERROR_INVALID_ARGUMENT;
    }
    // The image is needed by every kernel entry, even one of a kind that is
    // passed through, as policyGen has always done: an unreadable image
    // fails the run the same way whatever the entries are.
    if (image->is64 == ELFS_IDENT_UNKNOWN) {
        // The one GLOBAL or WEAK entry of a name is found among all entries
        // of that name: without the index that is a walk of the whole table
        // for every name.
        rc = InitElf(imagePath, image, use.uniqueGlobal ? 0 : kScansBeforeIndex);
        if (rc != 0) {
            FinalizeElf(image);
            result->failed = POLICY_RESOLVE_OPEN_IMAGE;
            return rc;
        }
        chooseDocumentNames(policy, image, use.uniqueGlobal ? 1 : 2);
    }
    if (result->kind == POLICY_ENTRY_SECTION) {
        result->failed = lookupSection(image, name, use, result);
    } else if (result->kind == POLICY_ENTRY_SYMBOL) {
        result->failed = lookupSymbol(image, name, use, result);
    }
    if (result->failed != POLICY_RESOLVE_OK) return QOR_ERROR;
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
