// elf_commands: the image-editing sub-commands of qorutil.
//
//   elf-add-section IMAGE DATA OUT        adds ".tlbss" holding DATA after
//                                         ".bss" and writes OUT
//   elf-patch IMAGE ADDRESS DATA OUT      copies DATA into IMAGE at ADDRESS
//                                         and writes OUT
//
// The family (32- or 64-bit) follows the image's class byte. What the ELF
// library refuses is reported with its message and number, and nothing is
// written then.
#include "elf_commands.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "elfs32_funcs.h"
#include "elfs64_funcs.h"
#include "qorutil.h"

namespace {

// DATA files larger than this are refused rather than read.
constexpr long kMaxDataBytes = 256L << 20;

bool readData(const char* path, std::vector<unsigned char>* bytes)
{
    FILE* f = fopen(path, "rb");
    if (f == nullptr) {
        QuError("cannot open %s: %s", path, strerror(errno));
        return false;
    }
    bytes->clear();
    unsigned char chunk[65536];
    size_t got;
    bool ok = true;
    while ((got = fread(chunk, 1, sizeof chunk, f)) > 0) {
        if (bytes->size() + got > static_cast<size_t>(kMaxDataBytes)) {
            QuError("%s is larger than %ld bytes", path, kMaxDataBytes);
            ok = false;
            break;
        }
        bytes->insert(bytes->end(), chunk, chunk + got);
    }
    if (ok && ferror(f)) {
        QuError("cannot read %s", path);
        ok = false;
    }
    fclose(f);
    return ok;
}

// The two families behind one shape, so each command is written once.
struct Family32 {
    using Handle = Elfs32Handle;
    using Addr = uint32_t;
    static Handle* start(const char* p) { return elfs32_start(p, 1); }
    static void end(Handle* h) { elfs32_end(h); }
    static Elfs32NewSection add(Handle* h, const void* b, Addr n)
    {
        return elfs32_newScnUndrBss(h, b, n);
    }
    static int insert(Handle* h, const void* b, Addr n, Addr a)
    {
        return elfs32_insertData(h, b, n, a);
    }
    static int write(Handle* h, const char* p) { return elfs32_write(h, p); }
    static uint32_t err() { return elfs32_getErrNum(); }
};

struct Family64 {
    using Handle = Elfs64Handle;
    using Addr = uint64_t;
    static Handle* start(const char* p) { return elfs64_start(p, 1); }
    static void end(Handle* h) { elfs64_end(h); }
    static Elfs64NewSection add(Handle* h, const void* b, Addr n)
    {
        return elfs64_newScnUndrBss(h, b, n);
    }
    static int insert(Handle* h, const void* b, Addr n, Addr a)
    {
        return elfs64_insertData(h, b, n, a);
    }
    static int write(Handle* h, const char* p) { return elfs64_write(h, p); }
    static uint32_t err() { return elfs_getErrNum(); }
};

void reportRefusal(const char* command, const char* what, uint32_t number)
{
    QuError("%s: %s: %s (error %u)", command, what, elfs64_getErrMsg(number), number);
}

// 0 for a 32-bit image, 1 for a 64-bit one, -1 (reported) otherwise.
int imageClass(const char* command, const char* path)
{
    int bits64 = check_bit64(path);
    if (bits64 < 0) QuError("%s: %s is not a readable 32- or 64-bit ELF file", command, path);
    return bits64;
}

template <class F>
typename F::Handle* openImage(const char* command, const char* path)
{
    typename F::Handle* h = F::start(path);
    if (h == nullptr) reportRefusal(command, path, F::err());
    return h;
}

template <class F>
int writeImage(const char* command, typename F::Handle* h, const char* out)
{
    if (F::write(h, out) == 1) return QU_EXIT_OK;
    reportRefusal(command, out, F::err());
    return QU_EXIT_CHECK_FAILED;
}

template <class F>
int addSection(const char* image, const std::vector<unsigned char>& data, const char* out,
               bool json)
{
    const char* command = "elf-add-section";
    if (data.size() > static_cast<uint64_t>(static_cast<typename F::Addr>(-1))) {
        QuError("%s: the data does not fit the image's address width", command);
        return QU_EXIT_USAGE;
    }
    typename F::Handle* h = openImage<F>(command, image);
    if (h == nullptr) return QU_EXIT_USAGE;
    auto placed = F::add(h, data.data(), static_cast<typename F::Addr>(data.size()));
    int rc = QU_EXIT_CHECK_FAILED;
    if (placed.addr == 0 && placed.offset == 0) {
        reportRefusal(command, "cannot add .tlbss", F::err());
    } else {
        rc = writeImage<F>(command, h, out);
    }
    F::end(h);
    if (rc != QU_EXIT_OK) return rc;
    unsigned long long addr = placed.addr;
    unsigned long long offset = placed.offset;
    if (json) {
        printf("{\"section\":\".tlbss\",\"address\":\"0x%llx\",\"offset\":\"0x%llx\"}\n", addr,
               offset);
    } else {
        printf(".tlbss address 0x%llx offset 0x%llx\n", addr, offset);
    }
    return QU_EXIT_OK;
}

template <class F>
int patch(const char* image, uint64_t address, const std::vector<unsigned char>& data,
          const char* out)
{
    const char* command = "elf-patch";
    const uint64_t widest = static_cast<typename F::Addr>(-1);
    if (address > widest || data.size() > widest) {
        QuError("%s: the address or data does not fit the image's address width", command);
        return QU_EXIT_USAGE;
    }
    typename F::Handle* h = openImage<F>(command, image);
    if (h == nullptr) return QU_EXIT_USAGE;
    int rc = QU_EXIT_CHECK_FAILED;
    if (F::insert(h, data.data(), static_cast<typename F::Addr>(data.size()),
                  static_cast<typename F::Addr>(address)) != 1) {
        reportRefusal(command, "cannot copy the data", F::err());
    } else {
        rc = writeImage<F>(command, h, out);
    }
    F::end(h);
    if (rc == QU_EXIT_OK) {
        printf("%zu bytes at 0x%llx\n", data.size(), static_cast<unsigned long long>(address));
    }
    return rc;
}

bool parseAddress(const char* text, uint64_t* address)
{
    if (text[0] == '\0' || text[0] == '-') return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(text, &end, 0);
    if (errno != 0 || *end != '\0') return false;
    *address = v;
    return true;
}

// The positional words of argv[1..], and whether --json was among them.
std::vector<const char*> positionals(int argc, char** argv, bool* json)
{
    std::vector<const char*> words;
    *json = false;
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        if (options && strcmp(argv[i], "--") == 0) {
            options = false;
        } else if (options && strcmp(argv[i], "--json") == 0) {
            *json = true;
        } else {
            words.push_back(argv[i]);
        }
    }
    return words;
}

const char kAddSectionUsage[] =
    "Usage: qorutil elf-add-section [--json] IMAGE DATA OUT\n"
    "\n"
    "Adds the writable section \".tlbss\" right after \".bss\" of the ELF image IMAGE,\n"
    "holding the bytes of the file DATA (padded with zeros to a multiple of 256),\n"
    "and writes the result to OUT. Prints the new section's address and file\n"
    "offset.\n";

const char kPatchUsage[] =
    "Usage: qorutil elf-patch IMAGE ADDRESS DATA OUT\n"
    "\n"
    "Copies the bytes of the file DATA into the ELF image IMAGE at ADDRESS (decimal,\n"
    "or hexadecimal with 0x), which with all of DATA must lie inside one section,\n"
    "and writes the result to OUT.\n";

}  // namespace

int QuElfAddSection(int argc, char** argv)
{
    if (QuWantsHelp(argc, argv)) {
        fputs(kAddSectionUsage, stdout);
        return QU_EXIT_OK;
    }
    bool json = false;
    std::vector<const char*> w = positionals(argc, argv, &json);
    if (w.size() != 3) {
        fputs(kAddSectionUsage, stderr);
        return QU_EXIT_USAGE;
    }
    std::vector<unsigned char> data;
    if (!readData(w[1], &data)) return QU_EXIT_USAGE;
    int bits64 = imageClass("elf-add-section", w[0]);
    if (bits64 < 0) return QU_EXIT_USAGE;
    return bits64 == 1 ? addSection<Family64>(w[0], data, w[2], json)
                       : addSection<Family32>(w[0], data, w[2], json);
}

int QuElfPatch(int argc, char** argv)
{
    if (QuWantsHelp(argc, argv)) {
        fputs(kPatchUsage, stdout);
        return QU_EXIT_OK;
    }
    bool json = false;
    std::vector<const char*> w = positionals(argc, argv, &json);
    uint64_t address = 0;
    if (w.size() != 4 || json) {
        fputs(kPatchUsage, stderr);
        return QU_EXIT_USAGE;
    }
    if (!parseAddress(w[1], &address)) {
        QuError("elf-patch: '%s' is not an address", w[1]);
        return QU_EXIT_USAGE;
    }
    std::vector<unsigned char> data;
    if (!readData(w[2], &data)) return QU_EXIT_USAGE;
    int bits64 = imageClass("elf-patch", w[0]);
    if (bits64 < 0) return QU_EXIT_USAGE;
    return bits64 == 1 ? patch<Family64>(w[0], address, data, w[3])
                       : patch<Family32>(w[0], address, data, w[3]);
}
