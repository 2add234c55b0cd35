// qorutil's elf-add-section and elf-patch, run as a user runs them: what
// they print, their exit status, and the programs they write.
#include <elf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "elf_test_support.h"
#include "process_runner.h"

namespace {

ProcessResult qorutil(const std::vector<std::string>& args)
{
    return RunProcess(QORUTIL_PATH, args, ScratchDir());
}

std::string writeData(const std::string& dir, const std::vector<unsigned char>& bytes)
{
    std::string path = dir + "/data.bin";
    WriteBytes(path, bytes);
    return path;
}

uint64_t symbolValue(const std::string& path, const std::string& name)
{
    for (const ReadelfSymbol& s : ReadelfSymbols(path)) {
        if (s.table == ".symtab" && s.name == name) return s.value;
    }
    return 0;
}

std::string peek(const std::string& program, uint64_t addr, size_t n)
{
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
    EXPECT_EQ(r.err, "");
    ReadelfSection added{};
    for (const ReadelfSection& s : ReadelfSections(out)) {
        if (s.name == ".tlbss") added = s;
    }
    ASSERT_EQ(added.name, ".tlbss");
    std::ostringstream expected;
    expected << ".tlbss address 0x" << std::hex << added.addr << " offset 0x" << added.offset
             << "\n";
    EXPECT_EQ(r.out, expected.str());
    EXPECT_EQ(peek(out, added.addr, 6), "716f7200ff00");

    ProcessResult json = qorutil({"elf-add-section", "--json", image(), data, dir + "/again"});
    ASSERT_EQ(json.exitStatus, 0) << json.err;
    std::ostringstream expectedJson;
    expectedJson << "{\"section\":\".tlbss\",\"address\":\"0x" << std::hex << added.addr
                 << "\",\"offset\":\"0x" << added.offset << "\"}\n";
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
    EXPECT_EQ(r.out, "4 bytes at " + addr.str() + "\n");
    EXPECT_EQ(peek(out, area, 8), "cafebabe05060708");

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

TEST_P(ElfCommands, EveryCommandHasHelp)
{
    for (const char* command : {"elf-add-section", "elf-patch"}) {
        ProcessResult p = qorutil({command, "--help"});
        EXPECT_EQ(p.exitStatus, 0);
        EXPECT_NE(p.out.find(std::string("Usage: qorutil ") + command), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(BothClasses, ElfCommands, ::testing::Values(64, 32),
                         [](const ::testing::TestParamInfo<int>& p) {
                             return "Elf" + std::to_string(p.param);
                         });

}  // namespace
