// elf_commands: the image-editing sub-commands of qorutil.
//
//   elf-add-section IMAGE DATA OUT        adds ".tlbss" holding DATA after
//                                         ".bss" (and whatever follows it in
//                                         its segment) and writes OUT
//   elf-patch IMAGE ADDRESS DATA OUT      copies DATA into IMAGE at ADDRESS
//                                         (in the section --section names
//                                         where several hold it) and writes
//                                         OUT
//
// elf-add-section also says where the new bytes lie against the image's
// end symbol "_end": a kernel keeps its image only up to there, and hands
// the memory after it to its allocator.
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

// Where the new section lies against the image's "_end", found before the
// image is closed.
struct EndSymbol {
    bool present = false;
    uint64_t value = 0;
};

EndSymbol findEnd(const ElfsImage* image)
{
    EndSymbol end;
    ElfsSymbolInfo sym;
    if (elfs_symbolNamed(image, "_end", &sym) == 1 && sym.shndx != 0) {
        end.present = true;
        end.value = sym.value;
    }
    return end;
}

// The line about "_end": on standard output while the bytes lie before it,
// a warning on standard error once any of them lie at or past it.
void reportEnd(const char* command, const ElfsPlacement& placed, uint64_t size,
               const EndSymbol& end)
{
    unsigned long long e = end.value;
    if (placed.addr + size <= end.value) {
        printf(".tlbss ends 0x%llx bytes before _end (0x%llx), inside the image the kernel keeps\n",
               static_cast<unsigned long long>(end.value - placed.addr - size), e);
        return;
    }
    const bool starts = placed.addr >= end.value;
    const unsigned long long past =
        starts ? placed.addr - end.value : placed.addr + size - end.value;
    fprintf(stderr,
            "qorutil: %s: warning: .tlbss %s 0x%llx bytes past _end (0x%llx): a running kernel "
            "reuses the memory from _end on unless it reserves or copies the bytes before its "
            "allocator starts (see elf-patch for a section reserved in the kernel's link)\n",
            command, starts ? "starts" : "runs", past, e);
}

int addSection(const char* image, const ByteBuf& data, const char* out, bool json)
{
    const char* command = "elf-add-section";
    ElfsImage img;
    if (!openImage(command, image, &img)) return QU_EXIT_USAGE;
    ElfsPlacement placed;
    ElfsSectionInfo added = {};
    EndSymbol end;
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
        elfs_sectionNamed(&img, ".tlbss", &added);
        end = findEnd(&img);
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
        if (end.present) {
            json_object* e = json_object_new_object();
            json_object_object_add(e, "symbol", json_object_new_string("_end"));
            json_object_object_add(e, "address",
                                   json_object_new_string(hexText(end.value).c_str()));
            json_object_object_add(e, "past",
                                   json_object_new_boolean(addr + added.size > end.value));
            json_object_object_add(o, "end", e);
        }
        QuPrintJson(o);
    } else {
        printf(".tlbss address 0x%llx offset 0x%llx\n", addr, offset);
        if (end.present) reportEnd(command, placed, added.size, end);
    }
    return QU_EXIT_OK;
}

// The sections an edit may write to at `address`: allocated, with bytes in
// the file, holding it (as the library chooses among them).
std::vector<ElfsSectionInfo> sectionsHolding(const ElfsImage* image, uint64_t address)
{
    std::vector<ElfsSectionInfo> found;
    const uint32_t n = elfs_sectionCount(image);
    for (uint32_t i = 1; i < n; ++i) {
        ElfsSectionInfo s;
        if (elfs_sectionAt(image, i, &s) != 1) continue;
        if ((s.flags & SHF_ALLOC) == 0 || s.type == SHT_NOBITS) continue;
        if (s.addr <= address && address - s.addr < s.size) found.push_back(s);
    }
    return found;
}

std::string sectionName(const ElfsSectionInfo& s)
{
    return s.name != nullptr ? s.name : "[" + std::to_string(s.index) + "]";
}

std::string namesOf(const std::vector<ElfsSectionInfo>& sections)
{
    std::string names;
    for (const ElfsSectionInfo& s : sections) {
        if (!names.empty()) names += ", ";
        names += sectionName(s);
    }
    return names;
}

// The section to write: the one holding the address, or the one of those
// named `wanted`. 0 when the library is to find none and say so; false
// when the choice is the user's to make (reported).
bool chooseSection(const char* command, const std::vector<ElfsSectionInfo>& holding,
                   uint64_t address, const char* wanted, uint32_t* index)
{
    *index = 0;
    unsigned long long a = address;
    if (wanted == nullptr) {
        if (holding.size() == 1) *index = holding[0].index;
        if (holding.size() <= 1) return true;
        QuError(
            "%s: 0x%llx lies in %zu sections with bytes in the file: %s; choose one with "
            "--section NAME",
            command, a, holding.size(), namesOf(holding).c_str());
        return false;
    }
    for (const ElfsSectionInfo& s : holding) {
        if (s.name != nullptr && strcmp(s.name, wanted) == 0) {
            *index = s.index;
            return true;
        }
    }
    if (holding.empty()) return true;  // the library's refusal says it
    QuError("%s: no section named '%s' with bytes in the file holds 0x%llx; it lies in %s", command,
            wanted, a, namesOf(holding).c_str());
    return false;
}

int patch(const char* image, uint64_t address, const ByteBuf& data, const char* out,
          const char* wanted, bool json)
{
    const char* command = "elf-patch";
    ElfsImage img;
    if (!openImage(command, image, &img)) return QU_EXIT_USAGE;
    int rc = QU_EXIT_CHECK_FAILED;
    uint32_t index = 0;
    std::string written;
    if (address > elfs_addressTop(&img)) {
        QuError("%s: the address does not fit the image's address width", command);
        rc = QU_EXIT_USAGE;
    } else if (!chooseSection(command, sectionsHolding(&img, address), address, wanted, &index)) {
        rc = QU_EXIT_USAGE;
    } else if ((index == 0 ? elfs_insert(&img, data.data, data.sz, address)
                           : elfs_insertInto(&img, index, data.data, data.sz, address)) != 1) {
        reportRefusal(command, "cannot copy the data");
    } else {
        ElfsSectionInfo s;
        if (elfs_sectionAt(&img, index, &s) == 1) written = sectionName(s);
        rc = writeImage(command, &img, out);
    }
    elfs_close(&img);
    if (rc != QU_EXIT_OK) return rc;
    if (json) {
        json_object* o = json_object_new_object();
        json_object_object_add(o, "section", json_object_new_string(written.c_str()));
        json_object_object_add(o, "address", json_object_new_string(hexText(address).c_str()));
        json_object_object_add(o, "bytes", json_object_new_int64(data.sz));
        QuPrintJson(o);
    } else {
        printf("%u bytes at 0x%llx in %s\n", data.sz, static_cast<unsigned long long>(address),
               written.c_str());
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
    "multiple of 256), and writes the result to OUT. The section follows \".bss\",\n"
    "everything after it in the loadable segment that holds \".bss\", which grows\n"
    "over it, and every address the image's symbols name after \".bss\" up to the\n"
    "next loadable segment. Prints the new section's address and file offset, and\n"
    "where it lies against the symbol _end when the image has one: a kernel keeps\n"
    "its image only up to _end, so bytes past it are lost once its allocator\n"
    "reuses that memory (a warning says so).\n";

const char kPatchUsage[] =
    "Usage: qorutil elf-patch [--json] [--section NAME] IMAGE ADDRESS DATA OUT\n"
    "\n"
    "Copies the bytes of the file DATA into the ELF image IMAGE at ADDRESS (decimal,\n"
    "or hexadecimal with 0x), which with all of DATA must lie inside one loaded\n"
    "section that has bytes in the file (not \".bss\" or another NOBITS section),\n"
    "and writes the result to OUT. Prints the section written (with --json, an\n"
    "object of \"section\", \"address\" and \"bytes\"). An address that several\n"
    "such sections hold is refused unless --section NAME chooses one.\n";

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
    const char* section = nullptr;
    bool json = false;
    const QuOption options[] = {{"section", 0, &section, nullptr}, {"json", 0, nullptr, &json}};
    std::vector<const char*> w;
    if (!QuParseOptions(command, argc, argv, options, 2, &w)) return QU_EXIT_USAGE;
    if (w.size() != 4) {
        fputs(kPatchUsage, stderr);
        return QU_EXIT_USAGE;
    }
    uint64_t address = 0;
    if (!parseAddress(w[1], &address)) {
        QuError("%s: '%s' is not an address", command, w[1]);
        return QU_EXIT_USAGE;
    }
    return withData(command, w[2],
                    [&](ByteBuf& data) { return patch(w[0], address, data, w[3], section, json); });
}
