// policy_resolve: resolving one entry of a policy's "Symbol" object to the
// start and end address of the section or symbol it names in a kernel
// image, without printing anything. QorTool's policyGen prints its console
// lines from the result and qorutil its own messages, so both resolve
// through this one path and cannot drift apart. A document is resolved
// against one image, opened by its first kernel entry and handed to every
// other; qorutil's strict rules (which of several entries of one name, and
// refusals of entries that describe no memory the kernel keeps) are
// options of the same path.
#pragma once

#include <string>
#include <vector>

#include "elf_parse.h"
#include "qor_policy.h"

// What an entry is, by its "SymbolType" and "KSymbolType".
enum PolicyEntryKind {
    POLICY_ENTRY_FILE,     // "SymbolType" "File": never resolved
    POLICY_ENTRY_SECTION,  // a kernel entry of kind "Section"
    POLICY_ENTRY_SYMBOL,   // a kernel entry of kind "Symbol"
    POLICY_ENTRY_OTHER,    // a kernel entry of any other kind: passed through
};

// The step that failed; POLICY_RESOLVE_OK when none did.
enum PolicyResolveStep {
    POLICY_RESOLVE_OK = 0,
    POLICY_RESOLVE_NO_SYMBOL_TYPE,   // "SymbolType" missing or not a string
    POLICY_RESOLVE_NO_KSYMBOL_TYPE,  // "KSymbolType" missing or not a string
    POLICY_RESOLVE_NO_ARGUMENT,      // no image name, or an empty entry name
    POLICY_RESOLVE_OPEN_IMAGE,       // InitElf failed; the code says how
    POLICY_RESOLVE_NO_TEXT,          // "static_memory": the image has no ".text"
    POLICY_RESOLVE_NO_RODATA,        // "static_memory": the image has no ".rodata"
    POLICY_RESOLVE_NO_SECTION,       // no section of the entry's name
    POLICY_RESOLVE_NO_SYMBOL,        // no symbol of the entry's name
    POLICY_RESOLVE_STORE,            // the addresses could not be written
    // Refusals of the strict rules (PolicyResolveRules):
    POLICY_RESOLVE_AMBIGUOUS,       // several entries, not exactly one GLOBAL or WEAK
    POLICY_RESOLVE_MAPPING_SYMBOL,  // "$a", "$d", "$t", "$x", perhaps with ".N"
    POLICY_RESOLVE_NOT_ALLOCATED,   // a section without SHF_ALLOC
    POLICY_RESOLVE_ABSOLUTE,        // a symbol of SHN_ABS: a number, no address
    POLICY_RESOLVE_ZERO_SIZE,       // a symbol of no bytes
};

// How strictly a name is resolved. QorTool's rules are all false: the
// first entry of a name, whatever it describes.
typedef struct PolicyResolveRules {
    // Of several symbol entries of one name, the one GLOBAL or WEAK entry
    // when there is exactly one; otherwise the name is refused.
    bool uniqueGlobal;
    // Refuse entries that describe no memory the kernel keeps.
    bool keptMemoryOnly;
} PolicyResolveRules;

typedef struct PolicyEntryResult {
    PolicyEntryKind kind;
    PolicyResolveStep failed;
    KernelAddress start;  // meaningful for sections and symbols that resolved
    KernelAddress end;
    ElfsSectionInfo section;  // the section found
    ElfsSymbolInfo symbol;    // the symbol entry taken
    // Several entries share the symbol's name (with uniqueGlobal): all of
    // them, and whether the one GLOBAL or WEAK entry was taken.
    std::vector<ElfsSymbolInfo> sameNamed;
    bool tookGlobal;
    bool tookOtherThanFirst;  // ...and it is not the first entry
    // A zero-size symbol: a sized one at the same address, if any.
    bool hasSizedNeighbour;
    ElfsSymbolInfo sizedNeighbour;
} PolicyEntryResult;

// The name that gives "static_memory" its meaning: from the start of
// ".text" to the end of ".rodata".
extern const char kPolicyStaticMemory[];

// Classifies entry `name` of the document's "Symbol" object without
// touching an image. 0, or -1 with result->failed set when "SymbolType" or
// (for a kernel entry) "KSymbolType" is not a string.
int PolicyClassifyEntry(QorPolicy* policy, const char* name, PolicyEntryResult* result);

// Resolves entry `name` in the image at imagePath, held in *image: a file
// entry is left as it is; a kernel entry has the image opened into *image
// when it is closed (an entry of another kind too, so that an unreadable
// image fails the run whatever the entries are), and the image stays open
// for the next entry: the caller closes it with FinalizeElf. A section or
// symbol entry is looked up by `rules` (null: QorTool's) and, when `store`
// is set, gets "StartAddress" and "EndAddress" as 16 (64-bit image) or 8
// (32-bit image) upper-case hex digits. 0, or the failing step's code (-1,
// -5 for a missing argument, or InitElf's code).
int PolicyResolveEntry(QorPolicy* policy, const char* imagePath, ElfsImage* image, const char* name,
                       bool store, const PolicyResolveRules* rules, PolicyEntryResult* result);

// True for an ARM mapping symbol's name.
bool PolicyIsMappingSymbol(const char* name);

// The address as the policy stores it (16 or 8 upper-case hex digits).
std::string PolicyAddressText(const KernelAddress& address);

// What an image offers to a name that was not found, for messages.
typedef struct PolicyImageNames {
    bool opened;                       // the image could be read as ELF
    bool hasSymbolTable;               // it has a ".symtab" (a stripped image has none)
    std::vector<std::string> nearest;  // closest names, best first
} PolicyImageNames;

// The section names (wantSections) or symbol names of the image nearest to
// `name` by edit distance: those at the smallest distance found, at most
// maxNames of them, alphabetically, none farther than a third of the
// name's length (at least 1, at most 3 edits).
PolicyImageNames PolicyNearestNames(const ElfsImage* image, const char* name, bool wantSections,
                                    size_t maxNames);

// The candidates nearest to `name` by the same rule, for messages about
// misspelt kinds and the like.
std::vector<std::string> PolicyNearestOf(const char* name,
                                         const std::vector<std::string>& candidates,
                                         size_t maxNames);
