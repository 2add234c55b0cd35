// qorutil's elf-add-section and elf-patch, run as a user runs them: what
// they print, their exit status, and the programs they write.
#include <elf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "elf_test_support.h"
#include "process_runner.h"

namespace {

// These tests start qorutil as a child process on prebuilt programs and check its exit status, its
// output text and the files it leaves behind. Helpers write the input data and look up addresses
// through readelf, so the expected values do not come from the tool under test. A successful edit
// is confirmed by running the edited program and having it print its own memory. A refused edit
// must give the right status and message and leave no output file. The suite runs once for the 64
// fixture and once for the 32 one.
ProcessResult qorutil(const std::vector<std::string>& args)
{
    return RunProcess(QORUTIL_PATH, args, ScratchDir());
}

// The file name is fixed, so a second call with the same dir replaces the earlier bytes and
// returns the same path.
std::string writeData(const std::string& dir, const std::vector<unsigned char>& bytes)
{
    std::string path = dir + "/data.bin";
    WriteBytes(path, bytes);
    return path;
}

// Gives 0 when the name is absent, so a caller has to rule out 0 before using the result as an
// address. Entries of other tables, such as .dynsym, are passed over.
uint64_t symbolValue(const std::string& path, const std::string& name)
{
    for (const ReadelfSymbol& s : ReadelfSymbols(path)) {
        if (s.table == ".symtab" && s.name == name) return s.value;
    }
    return 0;
}

std::string peek(const std::string& program, uint64_t addr, size_t n)
{
    // The stream stays in hex once switched, so std::dec is needed before the count: 16 bytes must
    // be passed as 16, not 10.
    std::ostringstream cmd;
    cmd << "'" << program << "' 0x" << std::hex << addr << std::dec << " " << n;
    std::string out = RunCommand(cmd.str());
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

uint64_t sectionAddress(const std::string& path, const std::string& name)
{
    for (const ReadelfSection& s : ReadelfSections(path)) {
        if (s.name == name) return s.addr;
    }
    // The failure is recorded but does not stop the calling test, which goes on with address 0.
    ADD_FAILURE() << "no " << name << " in " << path;
    return 0;
}

std::string hexAddress(uint64_t a)
{
    std::ostringstream out;
    out << "0x" << std::hex << a;
    return out.str();
}

class ElfCommands : public ::testing::TestWithParam<int> {
protected:
    std::string image() const { return FixturePath("static_peek" + std::to_string(GetParam())); }
};

TEST_P(ElfCommands, AddSectionPrintsWhereTheBytesAreAndTheProgramReadsThem)
{
    const std::string dir = ScratchDir();
    const std::string out = dir + "/peek";
    const std::string data = writeData(dir, {'q', 'o', 'r', 0, 0xff});
    ProcessResult r = qorutil({"elf-add-section", image(), data, out});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    ReadelfSection added{};
    for (const ReadelfSection& s : ReadelfSections(out)) {
        if (s.name == ".tlbss") added = s;
    }
    ASSERT_EQ(added.name, ".tlbss");
    std::ostringstream expected;
    expected << ".tlbss address 0x" << std::hex << added.addr << " offset 0x" << added.offset
             << "\n";
    EXPECT_EQ(r.out, expected.str());
    // The static program has an _end (its .bss segment's end), which the
    // new section lies past.
    const uint64_t end = symbolValue(image(), "_end");
    ASSERT_NE(end, 0u);
    EXPECT_EQ(r.err, "qorutil: elf-add-section: warning: .tlbss starts " +
                         hexAddress(added.addr - end) + " bytes past _end (" + hexAddress(end) +
                         "): a running kernel reuses the memory from _end on unless it "
                         "reserves or copies the bytes before its allocator starts (see "
                         "elf-patch for a section reserved in the kernel's link)\n");
    EXPECT_EQ(peek(out, added.addr, 6), "716f7200ff00");

    ProcessResult json = qorutil({"elf-add-section", "--json", image(), data, dir + "/again"});
    ASSERT_EQ(json.exitStatus, 0) << json.err;
    EXPECT_EQ(json.err, "");
    std::ostringstream expectedJson;
    expectedJson << "{\"ok\":true,\"section\":\".tlbss\",\"address\":\"0x" << std::hex << added.addr
                 << "\",\"offset\":\"0x" << added.offset << "\",\"end\":{\"symbol\":\"_end\","
                 << "\"address\":\"0x" << end << "\",\"past\":true}}\n";
    EXPECT_EQ(json.out, expectedJson.str());

    ProcessResult twice = qorutil({"elf-add-section", out, data, dir + "/twice"});
    EXPECT_EQ(twice.exitStatus, 1);
    EXPECT_NE(twice.err.find("New section already created (error 30)"), std::string::npos)
        << twice.err;
    EXPECT_NE(access((dir + "/twice").c_str(), F_OK), 0);
}

TEST_P(ElfCommands, PatchCopiesIntoTheProgramOrRefusesAndWritesNothing)
{
    const std::string dir = ScratchDir();
    const std::string out = dir + "/peek";
    const std::string data = writeData(dir, {0xca, 0xfe, 0xba, 0xbe});
    const uint64_t area = symbolValue(image(), "patch_area");
    ASSERT_NE(area, 0u);
    std::ostringstream addr;
    addr << "0x" << std::hex << area;
    ProcessResult r = qorutil({"elf-patch", image(), addr.str(), data, out});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out, "4 bytes at " + addr.str() + " in .data\n");
    EXPECT_EQ(peek(out, area, 8), "cafebabe05060708");
    ProcessResult json = qorutil({"elf-patch", "--json", image(), addr.str(), data, dir + "/j"});
    ASSERT_EQ(json.exitStatus, 0) << json.err;
    EXPECT_EQ(json.out, "{\"ok\":true,\"section\":\".data\",\"address\":\"" + addr.str() +
                            "\",\"bytes\":4}\n");
    EXPECT_EQ(ReadBytes(dir + "/j"), ReadBytes(out));

    struct Refusal {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    const std::string bss = hexAddress(sectionAddress(image(), ".bss"));
    const std::string object = FixturePath("obj" + std::to_string(GetParam()) + ".o");
    // More than ".data" holds from patch_area on.
    const std::string tooMuch = writeData(dir, std::vector<unsigned char>(1u << 20, 0x5a));
    // The image marked big-endian, which would read as nonsense.
    std::vector<unsigned char> swapped = ReadBytes(image());
    swapped[EI_DATA] = ELFDATA2MSB;
    const std::string bigEndian = dir + "/big-endian";
    WriteBytes(bigEndian, swapped);
    const Refusal refusals[] = {
        {{"elf-patch", image(), "0xfffffff0", data, dir + "/no"},
         1,
         "Address is not found (error 31)"},
        // .bss has no bytes in the file: they would be lost.
        {{"elf-patch", image(), bss, data, dir + "/no"}, 1, "Address is not found (error 31)"},
        // .comment, at address 0, is not loaded.
        {{"elf-patch", image(), "0x10", data, dir + "/no"}, 1, "Address is not found (error 31)"},
        {{"elf-add-section", object, data, dir + "/no"},
         1,
         "cannot add .tlbss: only an executable or a shared object has segments to grow: IO "
         "error: It's not shared library or executable elf file (error 19)"},
        // A refusal says where: the section and the file offset, the
        // header byte and its value.
        {{"elf-patch", image(), addr.str(), tooMuch, dir + "/no"},
         1,
         "cannot copy the data: not enough memory in the section (error 32): bytes 0x100000 in "
         "section \".data\" at byte 0x"},
        {{"elf-patch", bigEndian, addr.str(), data, dir + "/no"},
         2,
         bigEndian + ": IO error: It's not shared library or executable elf file (error 19): "
                     "EI_DATA 2 at byte 0x5"},
        {{"elf-add-section", bigEndian, data, dir + "/no"}, 2, "EI_DATA 2 at byte 0x5"},
        {{"elf-patch", image(), "12ab", data, dir + "/no"}, 2, "'12ab' is not an address"},
        {{"elf-patch", image(), " -1", data, dir + "/no"}, 2, "' -1' is not an address"},
        {{"elf-patch", image(), "+0x10", data, dir + "/no"}, 2, "'+0x10' is not an address"},
        {{"elf-patch", image(), addr.str(), dir + "/missing", dir + "/no"}, 2, "cannot open"},
        {{"elf-patch", data, addr.str(), data, dir + "/no"}, 2, "is not a readable"},
        {{"elf-patch", image(), addr.str(), data}, 2, "Usage: qorutil elf-patch"},
        {{"elf-add-section", image(), data}, 2, "Usage: qorutil elf-add-section"},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.message);
        ProcessResult p = qorutil(refusal.args);
        EXPECT_EQ(p.exitStatus, refusal.status);
        EXPECT_NE(p.err.find(refusal.message), std::string::npos) << p.err;
        EXPECT_NE(access((dir + "/no").c_str(), F_OK), 0);
    }
}

// The ARM test kernel's symbol-table entry of `name`, as readelf finds it:
// the file offset of its st_value (a 32-bit image).
size_t symbolValueOffset(const std::string& path, const std::string& name)
{
    uint64_t table = 0;
    for (const ReadelfSection& s : ReadelfSections(path)) {
        if (s.name == ".symtab") table = s.offset;
    }
    for (const ReadelfSymbol& s : ReadelfSymbols(path)) {
        if (s.table == ".symtab" && s.name == name) return table + s.position * 16 + 4;
    }
    ADD_FAILURE() << "no " << name << " in " << path;
    return 0;
}

// Where the new bytes lie against _end, on the ARM test kernel: past
// init_pg_end = _end as linked; before it once _end is moved beyond the
// next loadable segment (which the symbols after .bss may not claim); and
// nothing without an _end.
TEST(ElfAddSection, SaysWhereTheBytesLieAgainstEnd)
{
    const std::string dir = ScratchDir();
    const std::string data = writeData(dir, std::vector<unsigned char>(40, 0x3c));
    const std::string kernel = FixturePath("arm_kernel32");
    std::vector<unsigned char> bytes = ReadBytes(kernel);
    PutField(bytes, symbolValueOffset(kernel, "_end"), 4, 0xffff8000);
    const std::string movedEnd = dir + "/moved-end";
    WriteBytes(movedEnd, bytes);
    const uint64_t end = symbolValue(kernel, "_end");
    struct Case {
        std::string image;
        std::string out;  // after the address line
        std::string err;
        std::string json;  // the "end" member, or "" for none
    } cases[] = {
        {kernel, "",
         "qorutil: elf-add-section: warning: .tlbss starts 0x4 bytes past _end (" +
             hexAddress(end) + "): a running kernel reuses the memory",
         ",\"end\":{\"symbol\":\"_end\",\"address\":\"" + hexAddress(end) + "\",\"past\":true}"},
        {movedEnd,
         // The 256 bytes at init_pg_end + 4, as linked.
         ".tlbss ends " + hexAddress(0xffff8000 - (end + 4 + 256)) +
             " bytes before _end (0xffff8000), inside the image the kernel keeps\n",
         "", ",\"end\":{\"symbol\":\"_end\",\"address\":\"0xffff8000\",\"past\":false}"},
        {FixturePath("bss_end32"), "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        ProcessResult r = qorutil({"elf-add-section", c.image, data, dir + "/out"});
        ASSERT_EQ(r.exitStatus, 0) << r.err;
        const std::string first = r.out.substr(0, r.out.find('\n') + 1);
        EXPECT_EQ(r.out.substr(first.size()), c.out);
        if (c.err.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
        }
        ProcessResult j = qorutil({"elf-add-section", "--json", c.image, data, dir + "/json"});
        ASSERT_EQ(j.exitStatus, 0) << j.err;
        EXPECT_EQ(j.err, "");
        const size_t offset = j.out.find("\"offset\":");
        ASSERT_NE(offset, std::string::npos) << j.out;
        const size_t afterOffset = j.out.find('"', j.out.find('"', offset + 9) + 1) + 1;
        EXPECT_EQ(j.out.substr(afterOffset), c.json + "}\n");
    }
}

// The ARM test kernel's three vector sections share 0xffff0000; a patch
// there must say which one it means.
TEST(ElfPatch, AnAddressSeveralSectionsHoldNeedsASectionChosen)
{
    const std::string dir = ScratchDir();
    const std::vector<unsigned char> bytes = {0xde, 0xc0, 0xad, 0x0b, 0x5e, 0xc7, 0x10, 0x25};
    const std::string data = writeData(dir, bytes);
    const std::string kernel = FixturePath("arm_kernel32");
    std::string holders;
    std::map<std::string, ReadelfSection> byName;
    for (const ReadelfSection& s : ReadelfSections(kernel)) {
        byName[s.name] = s;
        if (s.type != "NOBITS" && s.flags.find('A') != std::string::npos && s.addr <= 0xffff0000 &&
            0xffff0000 - s.addr < s.size) {
            holders += (holders.empty() ? "" : ", ") + s.name;
        }
    }
    ASSERT_EQ(holders, ".vectors, .vectors.bhb.loop8, .vectors.bhb.bpiall");

    struct Refusal {
        std::vector<std::string> options;
        std::string message;
    } refusals[] = {
        {{},
         "qorutil: elf-patch: 0xffff0000 lies in 3 sections with bytes in the file: " + holders +
             "; choose one with --section NAME\n"},
        {{"--section", ".text"},
         "qorutil: elf-patch: no section named '.text' with bytes in the file holds "
         "0xffff0000; it lies in " +
             holders + "\n"},
    };
    for (const Refusal& refusal : refusals) {
        std::vector<std::string> args = {"elf-patch"};
        args.insert(args.end(), refusal.options.begin(), refusal.options.end());
        args.insert(args.end(), {kernel, "0xffff0000", data, dir + "/no"});
        ProcessResult p = qorutil(args);
        EXPECT_EQ(p.exitStatus, 2);
        EXPECT_EQ(p.err, refusal.message);
        EXPECT_NE(access((dir + "/no").c_str(), F_OK), 0);
    }

    const std::string out = dir + "/patched";
    ProcessResult p =
        qorutil({"elf-patch", "--section", ".vectors.bhb.loop8", kernel, "0xffff0000", data, out});
    ASSERT_EQ(p.exitStatus, 0) << p.err;
    EXPECT_EQ(p.out, "8 bytes at 0xffff0000 in .vectors.bhb.loop8\n");
    const std::vector<unsigned char> was = ReadBytes(kernel);
    const std::vector<unsigned char> now = ReadBytes(out);
    for (const char* name : {".vectors", ".vectors.bhb.loop8", ".vectors.bhb.bpiall"}) {
        SCOPED_TRACE(name);
        const ReadelfSection& s = byName.at(name);
        const std::vector<unsigned char> expected =
            std::string(name) == ".vectors.bhb.loop8"
                ? bytes
                : std::vector<unsigned char>(was.begin() + s.offset, was.begin() + s.offset + 8);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), now.begin() + s.offset));
    }
}

TEST_P(ElfCommands, EveryCommandHasHelp)
{
    for (const char* command : {"elf-add-section", "elf-patch"}) {
        ProcessResult p = qorutil({command, "--help"});
        EXPECT_EQ(p.exitStatus, 0);
        // Requested help is expected on standard output with status 0, whereas the usage rows
        // above expect the same words on standard error with status 2.
        EXPECT_NE(p.out.find(std::string("Usage: qorutil ") + command), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(BothClasses, ElfCommands, ::testing::Values(64, 32),
                         [](const ::testing::TestParamInfo<int>& p) {
                             return "Elf" + std::to_string(p.param);
                         });

}  // namespace
