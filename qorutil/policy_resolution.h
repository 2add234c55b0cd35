// policy_resolution: resolving a policy document against a kernel image
// for qorutil, through the policy code QorTool uses, with messages that
// name the file and say the cause: a file that is no ELF image, a stripped
// image, a misspelt section or symbol (with the nearest names the image
// holds), an entry of an unknown kind.
#pragma once

#include <string>
#include <vector>

#include "policy_resolve.h"
#include "qor_policy.h"

// Why the file at path cannot be a kernel image, or empty when it looks
// like an uncompressed ELF file. Reads only its first bytes and never
// blocks on a FIFO.
std::string QuImageProblem(const char* path);

// The message for an entry that did not resolve in the image at imagePath
// (open in *image, or closed when it could not be read); *status gets the
// exit status (2 when the image cannot be read, else 1).
std::string QuResolveFailure(const char* config, const char* imagePath, const ElfsImage* image,
                             const char* name, const PolicyEntryResult& result, int* status);

// The strict check of a configuration before it is resolved: every
// "SymbolType" is "Kernel", "File" or "LKM", every kernel entry's
// "KSymbolType" is "Section" or "Symbol" (an "LKM" entry's is "LKM"), and
// at least one entry is a section or symbol. Empty, or the message.
std::string QuStrictRefusal(QorPolicy* doc, const char* config);

// Counts of a resolved document's entries by kind.
struct QuEntryCounts {
    int sections = 0;
    int symbols = 0;
    int files = 0;
    int others = 0;
    // Names of several symbol entries that took their one GLOBAL or WEAK
    // entry, and those of them where that is not the first entry.
    int tookGlobal = 0;
    std::vector<std::string> tookOtherThanFirst;
};

// Resolves and stores every entry, as policyGen does with QorTool's rules
// (lenient) or with the strict ones, against the image opened once,
// stopping at the first failure. QU_EXIT_OK, or the status with the message
// printed.
int QuResolveDocument(const char* command, QorPolicy* doc, const char* config, const char* image,
                      bool lenient, QuEntryCounts* counts);

// An entry that carries "StartAddress" or "EndAddress" although it is never
// resolved in an image (a file entry, an "LKM" entry, a kernel entry of a
// kind other than "Section" and "Symbol", one of no kind at all): those
// addresses are the configuration's own, which QorTool signs as they are
// and no image can check.
struct QuUncheckedEntry {
    std::string name;
    std::string kind;        // its "KSymbolType", or "File"; "(none)" when absent
    std::string start, end;  // as written; empty when absent or not text
};

std::vector<QuUncheckedEntry> QuUncheckedAddresses(QorPolicy* doc);

// One entry whose addresses in the image differ from the document's.
struct QuMovedEntry {
    std::string name;
    std::string kind;  // "Section" or "Symbol"
    std::string oldStart, oldEnd;
    std::string newStart, newEnd;  // empty when the image has no such name
    std::string why;               // for one the image lacks
};

// Looks every section and symbol entry up again in the image without
// changing the document, of several entries of a name taking the one
// GLOBAL or WEAK one as strict signing does, and lists those whose
// addresses differ. The image must be readable (QuImageProblem); checked
// counts the entries looked at.
std::vector<QuMovedEntry> QuCompareWithImage(QorPolicy* doc, const char* image, int* checked);
