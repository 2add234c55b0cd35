// Boots the tiny test kernels of tests/elfs/fixtures under qemu with TCG:
// the x86 PVH ones (boot_kernel.s, 64- and 32-bit ELF files) and the ARM
// ones (arm_kernel.s, aarch64_kernel.s) on qemu's virt machine, unedited,
// after qorutil elf-add-section and after qorutil elf-patch into their
// ".kept" section, a section reserved in the link and filled with zeros.
// Each kernel prints, at entry and again late (after it has cleared .bss,
// written its early page tables and handed the memory from _end on to
// its allocator), the 16 bytes at the place after _end where ".tlbss"
// goes and the first 16 of ".kept". The loader must load the edited image
// (no overlapping regions), the kernel must find the new bytes there, the
// rest of what it prints must not change, and what survives its set-up
// must be what elf-add-section's warning says.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "elf_edit_oracle.h"
#include "elf_test_support.h"
#include "process_runner.h"

namespace {

struct BootCase {
    const char* name;
    const char* fixture;
    std::vector<std::string> qemu;  // the program and the machine's options
    int doneStatus;                 // qemu's exit status once the kernel has ended the run
    bool hasInit;                   // the kernel prints a word of .init.data too
};

// gtest names a case by its name, not its bytes.
void PrintTo(const BootCase& c, std::ostream* os) { *os << c.name; }

// What the kernel printed, split up: at entry and late.
struct Report {
    std::string data;
    std::string init;
    uint64_t tlbssPhys = 0;
    std::string tlbssBytes;
    std::string keptBytes;
    std::string lateTlbssBytes;
    std::string lateKeptBytes;
};

// isa-debug-exit's status for the value the x86 kernel writes (0x10); the
// ARM kernels power off through PSCI, which ends qemu with 0.
constexpr int kX86KernelDone = (0x10 << 1) | 1;

const BootCase kCases[] = {
    {"X86Elf64",
     "boot_kernel64",
     {"qemu-system-x86_64", "-device", "isa-debug-exit,iobase=0xf4,iosize=4"},
     kX86KernelDone,
     true},
    {"X86Elf32",
     "boot_kernel32",
     {"qemu-system-i386", "-device", "isa-debug-exit,iobase=0xf4,iosize=4"},
     kX86KernelDone,
     true},
    {"Arm", "arm_kernel32", {"qemu-system-arm", "-M", "virt", "-cpu", "cortex-a15"}, 0, false},
    {"AArch64",
     "arm_kernel64",
     {"qemu-system-aarch64", "-M", "virt", "-cpu", "cortex-a57"},
     0,
     false},
};

Report boot(const BootCase& c, const std::string& image)
{
    // A hang (or a loader that waits for input) ends after a minute. A
    // missing qemu fails here: timeout cannot run it.
    std::vector<std::string> args = {"60"};
    args.insert(args.end(), c.qemu.begin(), c.qemu.end());
    for (const char* a : {"-accel", "tcg", "-nodefaults", "-display", "none", "-serial", "stdio",
                          "-no-reboot", "-m", "64", "-kernel"}) {
        args.push_back(a);
    }
    args.push_back(image);
    ProcessResult r = RunProcess("/usr/bin/timeout", args, ScratchDir());
    EXPECT_EQ(r.exitStatus, c.doneStatus) << "qemu did not run the kernel to its end:\n"
                                          << r.out << r.err;
    static const std::regex lines(
        "data=([0-9a-f]{8})(?: init=([0-9a-f]{8}))? tlbss@([0-9a-f]{8,16})=([0-9a-f]{32}) "
        "kept=([0-9a-f]{32})\nlate tlbss@\\3=([0-9a-f]{32}) kept=([0-9a-f]{32})\n");
    std::smatch m;
    Report rep;
    if (!std::regex_search(r.out, m, lines)) {
        ADD_FAILURE() << "no report from the kernel in:\n" << r.out << r.err;
        return rep;
    }
    rep.data = m[1];
    rep.init = m[2];
    rep.tlbssPhys = std::stoull(m[3], nullptr, 16);
    rep.tlbssBytes = m[4];
    rep.keptBytes = m[5];
    rep.lateTlbssBytes = m[6];
    rep.lateKeptBytes = m[7];
    return rep;
}

std::string hexOf(const std::vector<unsigned char>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The physical address the loader put a virtual address at.
uint64_t physicalOf(const std::string& image, uint64_t vaddr)
{
    for (const ReadelfSegment& s : ReadelfSegments(image)) {
        if (s.type == "LOAD" && vaddr >= s.vaddr && vaddr < s.vaddr + s.memsz) {
            return s.paddr + (vaddr - s.vaddr);
        }
    }
    ADD_FAILURE() << "no LOAD segment holds 0x" << std::hex << vaddr;
    return 0;
}

uint64_t symbolValue(const std::string& image, const std::string& name)
{
    for (const ReadelfSymbol& s : ReadelfSymbols(image)) {
        if (s.table == ".symtab" && s.name == name) return s.value;
    }
    ADD_FAILURE() << "no symbol " << name << " in " << image;
    return 0;
}

ReadelfSection sectionNamed(const std::string& image, const std::string& name)
{
    for (const ReadelfSection& s : ReadelfSections(image)) {
        if (s.name == name) return s;
    }
    ADD_FAILURE() << "no section " << name << " in " << image;
    return {};
}

std::string hexAddress(uint64_t a)
{
    char text[24];
    snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(a));
    return text;
}

class Boot : public ::testing::TestWithParam<BootCase> {
protected:
    std::string original() const { return FixturePath(GetParam().fixture); }
    std::string dir = ScratchDir();
    std::vector<unsigned char> data = [] {
        std::vector<unsigned char> bytes;
        for (int i = 0; i < 40; ++i) bytes.push_back(static_cast<unsigned char>(0xf1 - 3 * i));
        return bytes;
    }();
    std::string first16() const { return hexOf({data.begin(), data.begin() + 16}); }
    std::string dataFile()
    {
        WriteBytes(dir + "/data.bin", data);
        return dir + "/data.bin";
    }
};

const std::string kZeros(32, '0');

TEST_P(Boot, AddedSectionIsLoadedPastEndAndReusedByTheKernelAsTheWarningSays)
{
    const BootCase& c = GetParam();
    const std::string edited = dir + "/vmlinux";
    const Report before = boot(c, original());
    EXPECT_EQ(before.data, "600df00d");
    if (c.hasInit) {
        EXPECT_EQ(before.init, "1a1751de");
    }
    EXPECT_EQ(before.keptBytes, kZeros);
    EXPECT_EQ(before.lateKeptBytes, kZeros);

    ProcessResult add =
        RunProcess(QORUTIL_PATH, {"elf-add-section", original(), dataFile(), edited}, dir);
    ASSERT_EQ(add.exitStatus, 0) << add.err;
    ExpectSoundEdit(original(), edited, data);
    const uint64_t addr = ExpectedNewSectionAddress(original());
    // Past the addresses the kernel's symbols claim after .bss (on the ARM
    // kernels its early page tables, init_pg_dir to init_pg_end = _end).
    const uint64_t end = symbolValue(original(), "_end");
    EXPECT_GE(addr, end);
    EXPECT_NE(add.err.find("warning: .tlbss starts " + hexAddress(addr - end) +
                           " bytes past _end (" + hexAddress(end) + ")"),
              std::string::npos)
        << add.err;

    const Report after = boot(c, edited);
    EXPECT_EQ(after.data, before.data);
    EXPECT_EQ(after.init, before.init);
    EXPECT_EQ(after.tlbssPhys, before.tlbssPhys) << "the kernel reads where it did";
    EXPECT_EQ(after.tlbssPhys, physicalOf(edited, addr));
    EXPECT_EQ(after.tlbssBytes, first16()) << "the loader put the bytes there";
    // The kernel keeps its image only up to _end: its allocator has the rest.
    EXPECT_NE(after.lateTlbssBytes, first16()) << "past _end the bytes survived the set-up";
    EXPECT_EQ(after.lateTlbssBytes, before.lateTlbssBytes);
    EXPECT_EQ(after.lateKeptBytes, kZeros);
}

TEST_P(Boot, BytesPatchedIntoAReservedSectionSurviveTheKernelsSetUp)
{
    const BootCase& c = GetParam();
    const std::string patched = dir + "/vmlinux";
    const ReadelfSection kept = sectionNamed(original(), ".kept");
    EXPECT_LE(kept.addr + kept.size, symbolValue(original(), "_end"));
    ProcessResult p = RunProcess(
        QORUTIL_PATH, {"elf-patch", original(), hexAddress(kept.addr), dataFile(), patched}, dir);
    ASSERT_EQ(p.exitStatus, 0) << p.err;
    EXPECT_EQ(p.out, "40 bytes at " + hexAddress(kept.addr) + " in .kept\n");

    const Report r = boot(c, patched);
    EXPECT_EQ(r.data, "600df00d");
    EXPECT_EQ(r.keptBytes, first16());
    EXPECT_EQ(r.lateKeptBytes, first16());
}

INSTANTIATE_TEST_SUITE_P(Kernels, Boot, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<BootCase>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
