// Boots the tiny PVH test kernels (tests/elfs/fixtures/boot_kernel.s)
// under qemu with TCG, unedited and after qorutil elf-add-section, and
// reads what they print over the serial port: a word of .data, a word of
// .init.data, and the 16 bytes at the place after the last section of
// the .bss segment where ".tlbss" goes. The loader must load the edited
// image (no overlapping regions), the kernel must find the new bytes
// there, and the rest of what it prints must not change.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "elf_edit_oracle.h"
#include "elf_test_support.h"
#include "process_runner.h"

namespace {

struct BootCase {
    int bits;
    const char* qemu;
};

// What the kernel printed, split up.
struct Report {
    std::string data;
    std::string init;
    uint64_t tlbssPhys = 0;
    std::string tlbssBytes;
};

// isa-debug-exit's status for the value the kernel writes (0x10).
constexpr int kKernelDone = (0x10 << 1) | 1;

Report boot(const BootCase& c, const std::string& image)
{
    // A hang (or a loader that waits for input) ends after a minute.
    ProcessResult r = RunProcess("/usr/bin/timeout",
                                 {"60", c.qemu, "-accel", "tcg", "-nodefaults", "-display", "none",
                                  "-serial", "stdio", "-no-reboot", "-m", "64", "-device",
                                  "isa-debug-exit,iobase=0xf4,iosize=4", "-kernel", image},
                                 ScratchDir());
    EXPECT_EQ(r.exitStatus, kKernelDone) << "qemu did not run the kernel to its end:\n"
                                         << r.out << r.err;
    static const std::regex line(
        "data=([0-9a-f]{8}) init=([0-9a-f]{8}) tlbss@([0-9a-f]{8})=([0-9a-f]{32})\n");
    std::smatch m;
    Report rep;
    if (!std::regex_search(r.out, m, line)) {
        ADD_FAILURE() << "no report from the kernel in:\n" << r.out << r.err;
        return rep;
    }
    rep.data = m[1];
    rep.init = m[2];
    rep.tlbssPhys = std::stoull(m[3], nullptr, 16);
    rep.tlbssBytes = m[4];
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

class Boot : public ::testing::TestWithParam<BootCase> {};

TEST_P(Boot, EditedKernelFindsTheNewBytesWhereTheSectionWasAdded)
{
    const BootCase& c = GetParam();
    const std::string original = FixturePath("boot_kernel" + std::to_string(c.bits));
    const std::string dir = ScratchDir();
    const std::string edited = dir + "/vmlinux";
    std::vector<unsigned char> data;
    for (int i = 0; i < 40; ++i) data.push_back(static_cast<unsigned char>(0xf1 - 3 * i));
    WriteBytes(dir + "/data.bin", data);

    const Report before = boot(c, original);
    EXPECT_EQ(before.data, "600df00d");
    EXPECT_EQ(before.init, "1a1751de");

    ProcessResult add =
        RunProcess(QORUTIL_PATH, {"elf-add-section", original, dir + "/data.bin", edited}, dir);
    ASSERT_EQ(add.exitStatus, 0) << add.err;
    ExpectSoundEdit(original, edited, data);
    const uint64_t addr = ExpectedNewSectionAddress(original);

    const Report after = boot(c, edited);
    EXPECT_EQ(after.data, before.data);
    EXPECT_EQ(after.init, before.init);
    EXPECT_EQ(after.tlbssPhys, before.tlbssPhys) << "the kernel reads where it did";
    EXPECT_EQ(after.tlbssPhys, physicalOf(edited, addr));
    EXPECT_EQ(after.tlbssBytes, hexOf({data.begin(), data.begin() + 16}));
}

INSTANTIATE_TEST_SUITE_P(Families, Boot,
                         ::testing::Values(BootCase{64, "qemu-system-x86_64"},
                                           BootCase{32, "qemu-system-i386"}),
                         [](const ::testing::TestParamInfo<BootCase>& param) {
                             return "Elf" + std::to_string(param.param.bits);
                         });

}  // namespace
