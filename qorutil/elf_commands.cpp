// elf_commands: the image-editing sub-commands of qorutil.
//
//   elf-add-section IMAGE DATA OUT        adds ".tlbss" holding DATA after
//                                         ".bss" (and whatever follows it in
//                                         its segment) and writes OUT
//   elf-patch IMAGE ADDRESS DATA OUT      copies DATA into IMAGE at ADDRESS
//                                         and writes OUT
//
// The image is opened through the ELF library's one face, whose family
// follows its class byte. What the library refuses is reported with its
// message, number and where it happened, and nothing is written then.
#include <errno.h>
#include <json-c/json.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "command_options.h"
#include "elfs_any.h"
#include "input_files.h"
#include "json_output.h"
#include "qorutil.h"
#include "qorutil_commands.h"

namespace {

// DATA files larger than this are refused rather than read.
constexpr size_t kMaxDataBytes = 256u << 20;

std::string hexText(unsigned long long v)
{
    char text[24];
    snprintf(text, sizeof text, "0x%llx", v);
    return text;
}

// The library's refusal with its number and where it happened.
std::string refusalText()
{
    char text[512];
    elfs_formatError(text, sizeof text);
    return text;
}

void reportRefusal(const char* command, const char* what)
{
    QuError("%s: %s: %s", command, what, refusalText().c_str());
}

// Opens the image with the family its class byte names. An image that is
// no readable 32- or 64-bit ELF file (by its class byte) is reported as
// such; one its family refuses with the library's reason.
bool openImage(const char* command, const char* path, ElfsImage* image)
{
    if (elfs_open(path, 1, image) == 1) return true;
    if (image->is64 < 0) {
        QuError("%s: %s is not a readable 32- or 64-bit ELF file (%s)", command, path,
                refusalText().c_str());
    } else {
        reportRefusal(command, path);
    }
    return false;
}

int writeImage(const char* command, const ElfsImage* image, const char* out)
{
    if (elfs_write(image, out) == 1) return QU_EXIT_OK;
    reportRefusal(command, out);
    return QU_EXIT_CHECK_FAILED;
}

int addSection(const char* image, const ByteBuf& data, const char* out, bool json)
{
    const char* command = "elf-add-section";
    ElfsImage img;
    if (!openImage(command, image, &img)) return QU_EXIT_USAGE;
    ElfsPlacement placed;
    int rc = QU_EXIT_CHECK_FAILED;
    if (elfs_addSection(&img, data.data, data.sz, &placed) != 1) {
        const char* why = elfs_getEditRefusal();
        if (why[0] != '\0') {
            QuError("%s: cannot add .tlbss: %s: %s", command, why, refusalText().c_str());
        } else {
            reportRefusal(command, "cannot add .tlbss");
        }
    } else {
        rc = writeImage(command, &img, out);
    }
    elfs_close(&img);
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

int patch(const char* image, uint64_t address, const ByteBuf& data, const char* out)
{
    const char* command = "elf-patch";
    ElfsImage img;
    if (!openImage(command, image, &img)) return QU_EXIT_USAGE;
    int rc = QU_EXIT_CHECK_FAILED;
    if (address > elfs_addressTop(&img)) {
        QuError("%s: the address does not fit the image's address width", command);
        rc = QU_EXIT_USAGE;
    } else if (elfs_insert(&img, data.data, data.sz, address) != 1) {
        reportRefusal(command, "cannot copy the data");
    } else {
        rc = writeImage(command, &img, out);
    }
    elfs_close(&img);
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

// Reads DATA, runs `run` with it and releases DATA.
template <class Run>
int withData(const char* command, const char* dataPath, Run run)
{
    ByteBuf data = {nullptr, 0};
    if (!QuReadFile(command, "DATA", dataPath, kMaxDataBytes, &data)) return QU_EXIT_USAGE;
    int rc = run(data);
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
    return withData(command, w[1],
                    [&](ByteBuf& data) { return addSection(w[0], data, w[2], json); });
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
    return withData(command, w[2], [&](ByteBuf& data) { return patch(w[0], address, data, w[3]); });
}
