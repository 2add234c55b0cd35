// elf_commands: the image-editing sub-commands of qorutil.
//
//   elf-add-section IMAGE DATA OUT        adds ".tlbss" holding DATA after
//                                         ".bss" (and whatever follows it in
//                                         its segment) and writes OUT
//   elf-patch IMAGE ADDRESS DATA OUT      copies DATA into IMAGE at ADDRESS
//                                         and writes OUT
//
// The family (32- or 64-bit) follows the image's class byte. What the ELF
// library refuses is reported with its message and number, and nothing is
// written then.
#include <errno.h>
#include <json-c/json.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "command_options.h"
#include "elfs32_funcs.h"
#include "elfs64_funcs.h"
#include "input_files.h"
#include "json_output.h"
#include "qorutil.h"
#include "qorutil_commands.h"

namespace {

// DATA files larger than this are refused rather than read.
constexpr size_t kMaxDataBytes = 256u << 20;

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

std::string hexText(unsigned long long v)
{
    char text[24];
    snprintf(text, sizeof text, "0x%llx", v);
    return text;
}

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
int addSection(const char* image, const ByteBuf& data, const char* out, bool json)
{
    const char* command = "elf-add-section";
    typename F::Handle* h = openImage<F>(command, image);
    if (h == nullptr) return QU_EXIT_USAGE;
    auto placed = F::add(h, data.data, static_cast<typename F::Addr>(data.sz));
    int rc = QU_EXIT_CHECK_FAILED;
    if (placed.addr == 0 && placed.offset == 0) {
        const char* why = elfs_getEditRefusal();
        if (why[0] != '\0') {
            QuError("%s: cannot add .tlbss: %s: %s (error %u)", command, why,
                    elfs64_getErrMsg(F::err()), F::err());
        } else {
            reportRefusal(command, "cannot add .tlbss", F::err());
        }
    } else {
        rc = writeImage<F>(command, h, out);
    }
    F::end(h);
    if (rc != QU_EXIT_OK) return rc;
    unsigned long long addr = placed.addr;
    unsigned long long offset = placed.offset;
    if (json) {
        json_object* o = json_object_new_object();
        json_object_object_add(o, "section", json_object_new_string(".tlbss"));
        json_object_object_add(o, "address", json_object_new_string(hexText(addr).c_str()));
        json_object_object_add(o, "offset", json_object_new_string(hexText(offset).c_str()));
        QuPrintJson(o);
    } else {
        printf(".tlbss address 0x%llx offset 0x%llx\n", addr, offset);
    }
    return QU_EXIT_OK;
}

template <class F>
int patch(const char* image, uint64_t address, const ByteBuf& data, const char* out)
{
    const char* command = "elf-patch";
    const uint64_t widest = static_cast<typename F::Addr>(-1);
    if (address > widest) {
        QuError("%s: the address does not fit the image's address width", command);
        return QU_EXIT_USAGE;
    }
    typename F::Handle* h = openImage<F>(command, image);
    if (h == nullptr) return QU_EXIT_USAGE;
    int rc = QU_EXIT_CHECK_FAILED;
    if (F::insert(h, data.data, static_cast<typename F::Addr>(data.sz),
                  static_cast<typename F::Addr>(address)) != 1) {
        reportRefusal(command, "cannot copy the data", F::err());
    } else {
        rc = writeImage<F>(command, h, out);
    }
    F::end(h);
    if (rc == QU_EXIT_OK) {
        printf("%u bytes at 0x%llx\n", data.sz, static_cast<unsigned long long>(address));
    }
    return rc;
}

bool parseAddress(const char* text, uint64_t* address)
{
    // strtoull would also take leading blanks and a sign, " -1" among them.
    if (text[0] < '0' || text[0] > '9') return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(text, &end, 0);
    if (errno != 0 || *end != '\0') return false;
    *address = v;
    return true;
}

const char kAddSectionUsage[] =
    "Usage: qorutil elf-add-section [--json] IMAGE DATA OUT\n"
    "\n"
    "Adds the writable section \".tlbss\" to the ELF image IMAGE (an executable or\n"
    "shared object), holding the bytes of the file DATA (padded with zeros to a\n"
    "multiple of 256), and writes the result to OUT. The section follows \".bss\"\n"
    "and everything after it in the loadable segment that holds \".bss\", which\n"
    "grows over it. Prints the new section's address and file offset.\n";

const char kPatchUsage[] =
    "Usage: qorutil elf-patch IMAGE ADDRESS DATA OUT\n"
    "\n"
    "Copies the bytes of the file DATA into the ELF image IMAGE at ADDRESS (decimal,\n"
    "or hexadecimal with 0x), which with all of DATA must lie inside one loaded\n"
    "section that has bytes in the file (not \".bss\" or another NOBITS section),\n"
    "and writes the result to OUT.\n";

// Reads DATA, runs `run` for the image's family and releases DATA.
template <class Run>
int withData(const char* command, const char* image, const char* dataPath, Run run)
{
    ByteBuf data = {nullptr, 0};
    if (!QuReadFile(command, "DATA", dataPath, kMaxDataBytes, &data)) return QU_EXIT_USAGE;
    int bits64 = imageClass(command, image);
    int rc = bits64 < 0 ? QU_EXIT_USAGE : run(bits64 == 1, data);
    ByteBufWipe(&data);
    return rc;
}

}  // namespace

int QuElfAddSectionCommand(int argc, char** argv)
{
    const char* command = "elf-add-section";
    if (QuWantsHelp(argc, argv)) {
        fputs(kAddSectionUsage, stdout);
        return QU_EXIT_OK;
    }
    bool json = false;
    const QuOption options[] = {{"json", 0, nullptr, &json}};
    std::vector<const char*> w;
    if (!QuParseOptions(command, argc, argv, options, 1, &w)) return QU_EXIT_USAGE;
    if (w.size() != 3) {
        fputs(kAddSectionUsage, stderr);
        return QU_EXIT_USAGE;
    }
    return withData(command, w[0], w[1], [&](bool bits64, ByteBuf& data) {
        return bits64 ? addSection<Family64>(w[0], data, w[2], json)
                      : addSection<Family32>(w[0], data, w[2], json);
    });
}

int QuElfPatchCommand(int argc, char** argv)
{
    const char* command = "elf-patch";
    if (QuWantsHelp(argc, argv)) {
        fputs(kPatchUsage, stdout);
        return QU_EXIT_OK;
    }
    std::vector<const char*> w;
    if (!QuParseOptions(command, argc, argv, nullptr, 0, &w)) return QU_EXIT_USAGE;
    if (w.size() != 4) {
        fputs(kPatchUsage, stderr);
        return QU_EXIT_USAGE;
    }
    uint64_t address = 0;
    if (!parseAddress(w[1], &address)) {
        QuError("%s: '%s' is not an address", command, w[1]);
        return QU_EXIT_USAGE;
    }
    return withData(command, w[0], w[2], [&](bool bits64, ByteBuf& data) {
        return bits64 ? patch<Family64>(w[0], address, data, w[3])
                      : patch<Family32>(w[0], address, data, w[3]);
    });
}
