// policy_resolution: see policy_resolution.h.
#include "policy_resolution.h"

#include <errno.h>
#include <fcntl.h>
#include <json-c/json.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "command_options.h"
#include "elfs_any.h"
#include "qorutil.h"

namespace {

// Resolves the entries of a policy against a kernel image and puts failures into words.
// QuStrictRefusal judges the entries' kinds without the image, QuResolveDocument resolves entries
// in order and stops at the first failure, and QuCompareWithImage carries on past failures and
// reports them beside the moved entries. The last two share QuResolveFailure, which turns a result
// into a message and an exit status. It goes back to the image for open failures and name
// suggestions, so the path must still lead to the same file.
constexpr size_t kMaxSuggestions = 3;

// The length is stored because the byte patterns are not zero-terminated, and one of them contains
// a zero.
struct Magic {
    const unsigned char* bytes;
    size_t len;
    const char* what;
};

// Compressed or boot forms a kernel comes in, told apart from ELF.
std::string packedForm(const unsigned char* head, size_t len)
{
    static const unsigned char gz[] = {0x1f, 0x8b};
    static const unsigned char xz[] = {0xfd, '7', 'z', 'X', 'Z', 0};
    static const unsigned char zst[] = {0x28, 0xb5, 0x2f, 0xfd};
    static const unsigned char bz[] = {'B', 'Z', 'h'};
    static const unsigned char lz4[] = {0x04, 0x22, 0x4d, 0x18};
    static const unsigned char mz[] = {'M', 'Z'};
    static const Magic forms[] = {
        {gz, sizeof gz, "gzip-compressed data: decompress it to the vmlinux ELF file"},
        {xz, sizeof xz, "xz-compressed data: decompress it to the vmlinux ELF file"},
        {zst, sizeof zst, "zstd-compressed data: decompress it to the vmlinux ELF file"},
        {bz, sizeof bz, "bzip2-compressed data: decompress it to the vmlinux ELF file"},
        {lz4, sizeof lz4, "lz4-compressed data: decompress it to the vmlinux ELF file"},
        {mz, sizeof mz, "a boot image (bzImage or EFI); give the uncompressed vmlinux"},
    };
    for (const Magic& m : forms) {
        // The length test comes first, so a file shorter than a pattern is not matched against the
        // zero padding of head. The longest pattern, xz, takes 6 of the 8 bytes the caller reads.
        if (len >= m.len && memcmp(head, m.bytes, m.len) == 0) return m.what;
    }
    return "";
}

const char* kindOfEntry(PolicyEntryKind kind)
{
    // Whatever is not a section reads as "Symbol"; QuCompareWithImage skips files and other kinds
    // before calling this.
    return kind == POLICY_ENTRY_SECTION ? "Section" : "Symbol";
}

// The reader's own words for an image it refused, with the error number
// and where in the file it happened.
std::string readerRefusal()
{
    char why[512];
    // Takes no image argument: it reports the error state the reader holds, so it belongs right
    // after the failed resolve, before the reader is used again.
    elfs_formatError(why, sizeof why);
    return why;
}

// On success *out points into the JSON value and lasts only as long as that does; on failure *out
// is left as it was. A member that is not a string counts as absent.
bool stringMember(json_object* entry, const char* name, const char** out)
{
    json_object* v = nullptr;
    if (!json_object_object_get_ex(entry, name, &v) || !json_object_is_type(v, json_type_string))
        return false;
    *out = json_object_get_string(v);
    return true;
}

std::string unknownKind(const char* config, const char* entry, const char* member,
                        const char* value, const std::vector<std::string>& known)
{
    std::string list;
    for (const std::string& k : known) list += (list.empty() ? "" : ", ") + k;
    return std::string(config) + ": entry \"" + entry + "\": unknown \"" + member + "\" \"" +
           value + "\" (known: " + list + ")" + QuDidYouMean(PolicyNearestOf(value, known, 3));
}

// Empty when the entry's kinds are known, else the message.
std::string entryRefusal(const char* config, const char* name, json_object* entry, bool* resolves)
{
    static const std::vector<std::string> symbolTypes = {"Kernel", "File", "LKM"};
    static const std::vector<std::string> kernelKinds = {"Section", "Symbol"};
    static const std::vector<std::string> moduleKinds = {"LKM"};
    const char* type = nullptr;
    const char* kind = nullptr;
    if (!json_object_is_type(entry, json_type_object))
        return std::string(config) + ": entry \"" + name + "\" is not an object";
    if (!stringMember(entry, "SymbolType", &type))
        return std::string(config) + ": entry \"" + name + "\" has no \"SymbolType\" text";
    // A file entry needs no "KSymbolType", so it is accepted before that member is looked up.
    if (strcmp(type, "File") == 0) return "";
    const std::vector<std::string>* kinds = nullptr;
    // The type chooses which kinds are allowed: "Kernel" with "Section" passes, while "Kernel"
    // with "LKM" is refused and the message lists Section and Symbol. kinds stays null for an
    // unknown type.
    if (strcmp(type, "Kernel") == 0) kinds = &kernelKinds;
    if (strcmp(type, "LKM") == 0) kinds = &moduleKinds;
    if (kinds == nullptr) return unknownKind(config, name, "SymbolType", type, symbolTypes);
    if (!stringMember(entry, "KSymbolType", &kind))
        return std::string(config) + ": entry \"" + name + "\" has no \"KSymbolType\" text";
    for (const std::string& k : *kinds) {
        // *resolves is only ever raised, so one kernel entry anywhere in the document is enough. A
        // module entry is valid but does not raise it.
        if (k == kind) {
            *resolves = *resolves || kinds == &kernelKinds;
            return "";
        }
    }
    return unknownKind(config, name, "KSymbolType", kind, *kinds);
}

}  // namespace

std::string QuImageProblem(const char* path)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. The type is checked afterwards on the open
    // descriptor, so it concerns the very file that is read.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::string(path) + ": cannot open: " + strerror(errno);
    struct stat st;
    std::string problem;
    unsigned char head[8] = {0};
    ssize_t got = 0;
    if (fstat(fd, &st) != 0) {
        problem = std::string(path) + ": cannot read: " + strerror(errno);
    } else if (S_ISDIR(st.st_mode)) {
        problem = std::string(path) + ": a directory, not a kernel image";
    } else if (!S_ISREG(st.st_mode)) {
        // pread is reached only for a regular file, and errno is put into words before close can
        // change it.
        problem = std::string(path) + ": not a regular file";
    } else if ((got = pread(fd, head, sizeof head, 0)) < 0) {
        problem = std::string(path) + ": cannot read: " + strerror(errno);
    }
    close(fd);
    if (!problem.empty()) return problem;
    size_t len = static_cast<size_t>(got);
    // Five bytes are needed because the class byte follows the four magic bytes. The magic is
    // split into two literals since E is a hex digit and would be taken into the \x7f escape. An
    // empty file has length 0 and ends here with no packed form named.
    if (len < 5 || memcmp(head,
                          "\x7f"
                          "ELF",
                          4) != 0) {
        std::string form = packedForm(head, len);
        return std::string(path) + ": not an ELF file" + (form.empty() ? "" : " (" + form + ")");
    }
    // 1 marks a 32-bit and 2 a 64-bit ELF file. An empty return vouches for these first five bytes
    // and no more.
    if (head[4] != 1 && head[4] != 2)
        return std::string(path) + ": not an ELF file (class byte " + std::to_string(head[4]) +
               " is neither 32- nor 64-bit)";
    return "";
}

namespace {

const char* bindingText(unsigned char info)
{
    switch (ELF32_ST_BIND(info)) {
        case STB_LOCAL:
            return "LOCAL";
        case STB_GLOBAL:
            return "GLOBAL";
        case STB_WEAK:
            return "WEAK";
        default:
            return "OTHER-BINDING";
    }
}

const char* typeText(unsigned char info)
{
    switch (ELF32_ST_TYPE(info)) {
        case STT_NOTYPE:
            return "NOTYPE";
        case STT_OBJECT:
            return "OBJECT";
        case STT_FUNC:
            return "FUNC";
        case STT_SECTION:
            return "SECTION";
        case STT_FILE:
            return "FILE";
        case STT_TLS:
            return "TLS";
        default:
            return "OTHER-TYPE";
    }
}

std::string hexAddress(uint64_t value)
{
    char text[24];
    snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

std::string bytesText(uint64_t size)
{
    return std::to_string(size) + (size == 1 ? " byte" : " bytes");
}

// "LOCAL OBJECT at 0x... (8 bytes), GLOBAL FUNC at ... (...)".
std::string entryList(const std::vector<ElfsSymbolInfo>& entries)
{
    std::string text;
    for (const ElfsSymbolInfo& e : entries) {
        if (!text.empty()) text += ", ";
        text += std::string(bindingText(e.info)) + " " + typeText(e.info) + " at " +
                hexAddress(e.value) + " (" + bytesText(e.size) + ")";
    }
    return text;
}

std::string ambiguity(const std::string& name, const PolicyEntryResult& r)
{
    size_t globals = 0;
    for (const ElfsSymbolInfo& e : r.sameNamed) {
        unsigned bind = ELF32_ST_BIND(e.info);
        if (bind == STB_GLOBAL || bind == STB_WEAK) ++globals;
    }
    return name + ": " + std::to_string(r.sameNamed.size()) + " symbol entries have this name, " +
           (globals == 0 ? std::string("none of them") : std::to_string(globals) + " of them") +
           " GLOBAL or WEAK, so which is meant is not clear: " + entryList(r.sameNamed);
}

}  // namespace

std::string QuResolveFailure(const char* config, const char* imagePath, const ElfsImage* image,
                             const char* name, const PolicyEntryResult& result, int* status)
{
    const char* path = imagePath;
    if (elfs_imageChanged()) {
        *status = QU_EXIT_USAGE;
        return std::string(path) +
               ": the image changed while it was read (the file was cut short under the "
               "reader)";
    }
    *status = QU_EXIT_CHECK_FAILED;
    std::string entry = std::string(config) + ": entry \"" + name + "\"";
    switch (result.failed) {
        case POLICY_RESOLVE_NO_SYMBOL_TYPE:
            return entry + " has no \"SymbolType\" text";
        case POLICY_RESOLVE_NO_KSYMBOL_TYPE:
            return entry + " has no \"KSymbolType\" text";
        case POLICY_RESOLVE_NO_ARGUMENT:
            return std::string(config) + ": an entry has an empty name";
        case POLICY_RESOLVE_OPEN_IMAGE: {
            *status = QU_EXIT_USAGE;
            std::string problem = QuImageProblem(path);
            return !problem.empty() ? problem
                                    : std::string(path) + ": the ELF reader refuses it (" +
                                          readerRefusal() + ")";
        }
        case POLICY_RESOLVE_NO_TEXT:
        case POLICY_RESOLVE_NO_RODATA: {
            const char* section = result.failed == POLICY_RESOLVE_NO_TEXT ? ".text" : ".rodata";
            return std::string(name) + ": no such section " + section + " in " + path + " (" +
                   kPolicyStaticMemory + " spans .text to .rodata)";
        }
        case POLICY_RESOLVE_NO_SECTION: {
            PolicyImageNames near = PolicyNearestNames(image, name, true, kMaxSuggestions);
            return std::string(name) + ": no such section in " + path + QuDidYouMean(near.nearest);
        }
        case POLICY_RESOLVE_NO_SYMBOL: {
            PolicyImageNames near = PolicyNearestNames(image, name, false, kMaxSuggestions);
            if (near.opened && !near.hasSymbolTable && near.nearest.empty())
                return std::string(path) + ": no symbol table (a stripped image?)";
            return std::string(name) + ": no such symbol in " + path + QuDidYouMean(near.nearest);
        }
        case POLICY_RESOLVE_STORE:
            return entry + ": its addresses cannot be stored";
        case POLICY_RESOLVE_AMBIGUOUS:
            return ambiguity(name, result);
        case POLICY_RESOLVE_MAPPING_SYMBOL:
            return std::string(name) +
                   ": a mapping symbol (it marks where code or data of one kind begins) "
                   "describes no bytes of the kernel";
        case POLICY_RESOLVE_NOT_ALLOCATED:
            return std::string(name) + ": the section is not allocated (no SHF_ALLOC): the " +
                   "running kernel does not keep it in memory";
        case POLICY_RESOLVE_ABSOLUTE:
            return std::string(name) +
                   ": an absolute symbol (SHN_ABS): its value is a number, not an address of "
                   "kernel memory";
        case POLICY_RESOLVE_ZERO_SIZE: {
            std::string why = std::string(name) + ": a symbol of size 0 at " +
                              hexAddress(result.symbol.value) + " describes no bytes";
            if (result.hasSizedNeighbour)
                why += "; did you mean " +
                       std::string(result.sizedNeighbour.name, result.sizedNeighbour.nameLength) +
                       ", " + bytesText(result.sizedNeighbour.size) + " at the same address?";
            return why;
        }
        default:
            return entry + ": cannot be resolved";
    }
}

std::string QuStrictRefusal(QorPolicy* doc, const char* config)
{
    bool resolves = false;
    json_object_object_foreach(doc->symbol, name, entry)
    {
        std::string refusal = entryRefusal(config, name, entry, &resolves);
        // Stops at the first refused entry in document order.
        if (!refusal.empty()) return refusal;
    }
    // Also true for an empty "Symbol" object, where the loop never runs.
    if (!resolves)
        return std::string(config) +
               ": no kernel entry (no entry of \"KSymbolType\" \"Section\" or \"Symbol\"): the "
               "policy would watch no kernel memory";
    return "";
}

int QuResolveDocument(const char* command, QorPolicy* doc, const char* config, const char* image,
                      bool lenient, QuEntryCounts* counts)
{
    const PolicyResolveRules rules = {!lenient, !lenient};
    ElfsImage opened = kNoKernelImage;
    json_object_object_foreach(doc->symbol, name, entry)
    {
        (void)entry;
        PolicyEntryResult result;
        if (PolicyResolveEntry(doc, image, &opened, name, true, &rules, &result) != 0) {
            int status = QU_EXIT_CHECK_FAILED;
            std::string why = QuResolveFailure(config, image, &opened, name, result, &status);
            FinalizeElf(&opened);
            if (status == QU_EXIT_CHECK_FAILED && !lenient &&
                result.failed >= POLICY_RESOLVE_AMBIGUOUS)
                why += " (--lenient resolves it as QorTool does)";
            QuError("%s: %s", command, why.c_str());
            return status;
        }
        if (result.tookGlobal) ++counts->tookGlobal;
        if (result.tookOtherThanFirst) counts->tookOtherThanFirst.push_back(name);
        switch (result.kind) {
            case POLICY_ENTRY_SECTION:
                ++counts->sections;
                break;
            case POLICY_ENTRY_SYMBOL:
                ++counts->symbols;
                break;
            case POLICY_ENTRY_FILE:
                ++counts->files;
                break;
            default:
                ++counts->others;
        }
    }
    FinalizeElf(&opened);
    return QU_EXIT_OK;
}

std::vector<QuUncheckedEntry> QuUncheckedAddresses(QorPolicy* doc)
{
    std::vector<QuUncheckedEntry> unchecked;
    json_object_object_foreach(doc->symbol, name, entry)
    {
        if (!json_object_is_type(entry, json_type_object) ||
            (!json_object_object_get_ex(entry, "StartAddress", nullptr) &&
             !json_object_object_get_ex(entry, "EndAddress", nullptr)))
            continue;
        PolicyEntryResult kind;
        bool resolved = PolicyClassifyEntry(doc, name, &kind) == 0 &&
                        (kind.kind == POLICY_ENTRY_SECTION || kind.kind == POLICY_ENTRY_SYMBOL);
        if (resolved) continue;
        QuUncheckedEntry u;
        u.name = name;
        const char* text = nullptr;
        if (kind.kind == POLICY_ENTRY_FILE) {
            u.kind = "File";
        } else {
            u.kind = stringMember(entry, "KSymbolType", &text) ? text : "(none)";
        }
        if (stringMember(entry, "StartAddress", &text)) u.start = text;
        if (stringMember(entry, "EndAddress", &text)) u.end = text;
        unchecked.push_back(u);
    }
    return unchecked;
}

std::vector<QuMovedEntry> QuCompareWithImage(QorPolicy* doc, const char* image, int* checked)
{
    std::vector<QuMovedEntry> moved;
    *checked = 0;
    const PolicyResolveRules rules = {true, false};
    ElfsImage opened = kNoKernelImage;
    json_object_object_foreach(doc->symbol, name, entry)
    {
        PolicyEntryResult kind;
        if (PolicyClassifyEntry(doc, name, &kind) != 0 || kind.kind == POLICY_ENTRY_FILE ||
            kind.kind == POLICY_ENTRY_OTHER)
            continue;
        ++*checked;
        QuMovedEntry m;
        m.name = name;
        m.kind = kindOfEntry(kind.kind);
        const char* text = nullptr;
        if (stringMember(entry, "StartAddress", &text)) m.oldStart = text;
        if (stringMember(entry, "EndAddress", &text)) m.oldEnd = text;
        PolicyEntryResult now;
        if (PolicyResolveEntry(doc, image, &opened, name, false, &rules, &now) != 0) {
            int status = 0;
            m.why = QuResolveFailure("policy", image, &opened, name, now, &status);
            moved.push_back(m);
            continue;
        }
        m.newStart = PolicyAddressText(now.start);
        m.newEnd = PolicyAddressText(now.end);
        if (m.newStart != m.oldStart || m.newEnd != m.oldEnd) moved.push_back(m);
    }
    FinalizeElf(&opened);
    return moved;
}
