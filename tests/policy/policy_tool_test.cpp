// Address resolution (the GenSymbols phase of policyGen) and the kernel
// image access beneath it, over configurations generated from readelf/nm
// listings of toolchain-built images.
#include <dirent.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <sstream>

#include "elf_parse.h"
#include "elf_test_support.h"
#include "log_capture.h"
#include "option_table.h"
#include "policy_tool.h"

namespace {

// Owns a parsed policy for the length of a test. Hand it on by reference, as genSymbols does: a
// copy would hold the same pointers and finalize them a second time.
struct Doc {
    QorPolicy p = {nullptr, nullptr, nullptr};
    explicit Doc(const std::string& text)
    {
        EXPECT_EQ(QorPolicyInit(text.data(), static_cast<uint32_t>(text.size()), &p), 0) << text;
    }
    ~Doc()
    {
        // The root stays null when parsing failed in the constructor, and then there is nothing to
        // finalize.
        if (p.root != nullptr) QorPolicyFinalize(&p);
    }
    // Returns the text of one field of a symbol entry, or "(none)" when the lookup fails, so a
    // missing field appears as a readable mismatch. The result is a copy and does not depend on
    // the document's later changes.
    std::string field(const std::string& entry, const char* name)
    {
        const char* v = nullptr;
        if (QorPolicyGetSymbolString(&p, entry.c_str(), name, &v) != 0) return "(none)";
        return v;
    }
    // Serialises "Content" alone. The buffer is the caller's to free, and a failed call yields an
    // empty string besides the failed expectation.
    std::string content()
    {
        char* out = nullptr;
        uint32_t len = 0;
        EXPECT_EQ(QorPolicyJsonContentString(&p, &out, &len), 0);
        std::string s = out != nullptr ? out : "";
        free(out);
        return s;
    }
};

struct Outcome {
    int rc;
    std::string console;
};

// Runs the resolution phase alone and changes doc in place; the caller reads the addresses from
// doc afterwards. The crypto context is empty, so this phase has to work without a storage.
Outcome genSymbols(Doc& doc, const std::string& image, const std::string& type = "kernel")
{
    Options opt;
    opt.set('t', type);
    opt.set('v', image);
    SSCryptoContext ctx = {nullptr, nullptr, 0, 0};
    testing::internal::CaptureStdout();
    int rc = GenSymbols(opt.get(), &ctx, &doc.p);
    return Outcome{rc, testing::internal::GetCapturedStdout()};
}

// Formats an address as the policy stores it: upper-case hex, padded with zeros to the full width,
// which is one digit for every 4 bits. For example, 0xc0de at 32 bits gives "0000C0DE", and at 64
// bits it gets 16 digits.
std::string hexAddress(uint64_t value, int bits)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%0*llX", bits / 4, static_cast<unsigned long long>(value));
    return buf;
}

// The name is inserted as it stands, so it must not contain characters that JSON would need
// escaped.
std::string entry(const std::string& name, const std::string& kind)
{
    return "\"" + name + "\":{\"SymbolType\":\"Kernel\",\"KSymbolType\":\"" + kind + "\"}";
}

// Joins the entries with commas, with none before the first, and adds an empty "Integrity" object.
std::string config(const std::vector<std::string>& entries)
{
    std::string text = R"({"Content":{"Symbol":{)";
    for (size_t i = 0; i < entries.size(); ++i) text += (i ? "," : "") + entries[i];
    return text + R"(}},"Integrity":{}})";
}

// nm's view of the defined symbols: name -> (value, size).
std::map<std::string, std::pair<uint64_t, uint64_t>> nmSymbols(const std::string& path)
{
    std::map<std::string, std::pair<uint64_t, uint64_t>> out;
    // With -S nm prints the size after the value, and with -a it includes debugger symbols, so the
    // map covers section and file symbols as well.
    std::istringstream in(RunCommand("nm -S -a --defined-only '" + path + "'"));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::vector<std::string> w;
        std::string x;
        while (words >> x) w.push_back(x);
        // Four words are value, size, type and name. nm leaves the size out when it has none to
        // show, so a line of three words is stored with size 0. A repeated name keeps its last
        // line, which is why lookups are limited to unique names.
        if (w.size() == 4)
            out[w[3]] = {std::stoull(w[0], nullptr, 16), std::stoull(w[1], nullptr, 16)};
        if (w.size() == 3) out[w[2]] = {std::stoull(w[0], nullptr, 16), 0};
    }
    return out;
}

class Resolution : public ::testing::TestWithParam<std::string> {};

// Asks for the addresses of all uniquely named sections and symbols in one configuration, then
// compares the document and the console with what readelf and nm say about the same image.
TEST_P(Resolution, EveryUniquelyNamedSectionAndSymbolMatchesReadelfAndNm)
{
    const std::string path = FixturePath(GetParam());
    const int bits = check_bit64(path.c_str()) == 1 ? 64 : 32;
    std::vector<ReadelfSection> sections = UniquelyNamedSections(path);
    std::vector<ReadelfSymbol> symbols = UniquelyNamedSymbols(path, ".symtab");
    std::map<std::string, std::pair<uint64_t, uint64_t>> nm = nmSymbols(path);
    // Entries are members of one JSON object, so a name may be used once. The special name
    // static_memory is reserved first, then the section names, and a symbol that shares one of
    // them is skipped below.
    std::map<std::string, bool> taken = {{"static_memory", true}};
    std::vector<std::string> entries = {entry("static_memory", "Section")};
    for (const auto& s : sections) {
        entries.push_back(entry(s.name, "Section"));
        taken[s.name] = true;
    }
    std::vector<ReadelfSymbol> used;
    for (const auto& s : symbols) {
        if (taken.count(s.name) != 0) continue;
        entries.push_back(entry(s.name, "Symbol"));
        used.push_back(s);
    }
    // Guards against a listing that came back nearly empty, with which the loops below would pass
    // without checking much.
    ASSERT_GT(used.size(), 20u);
    Doc doc(config(entries));
    Outcome out = genSymbols(doc, path);
    ASSERT_EQ(out.rc, 0) << out.console;

    std::map<std::string, ReadelfSection> byName;
    for (const auto& s : ReadelfSections(path)) byName[s.name] = s;
    // Both references stay valid although the second lookup could insert an element, because
    // std::map does not move its elements.
    const ReadelfSection& text = byName[".text"];
    const ReadelfSection& rodata = byName[".rodata"];
    // static_memory is not a section of the image: it runs from the start of .text to the end of
    // .rodata. With .text at 0x1000 and .rodata at 0x3000 with size 0x200, a 32-bit image gives
    // "00001000" and "00003200".
    EXPECT_EQ(doc.field("static_memory", "StartAddress"), hexAddress(text.addr, bits));
    EXPECT_EQ(doc.field("static_memory", "EndAddress"),
              hexAddress(rodata.addr + rodata.size, bits));
    for (const auto& s : sections) {
        EXPECT_EQ(doc.field(s.name, "StartAddress"), hexAddress(s.addr, bits)) << s.name;
        EXPECT_EQ(doc.field(s.name, "EndAddress"), hexAddress(s.addr + s.size, bits)) << s.name;
    }
    for (const auto& s : used) {
        // The name is checked first because nm[s.name] would quietly insert a zero entry for a
        // missing one.
        ASSERT_EQ(nm.count(s.name), 1u) << s.name;
        EXPECT_EQ(nm[s.name], std::make_pair(s.value, s.size))
            << "readelf and nm differ: " << s.name;
        EXPECT_EQ(doc.field(s.name, "StartAddress"), hexAddress(s.value, bits)) << s.name;
        EXPECT_EQ(doc.field(s.name, "EndAddress"), hexAddress(s.value + s.size, bits)) << s.name;
        char line[512];
        // The console form differs from the stored one: lower case in both classes, with no
        // padding for 64-bit images and 8 padded digits for 32-bit ones.
        if (bits == 64) {
            snprintf(line, sizeof line, "[QOR-TOOL] ParseSymbol [%s] : [%llx]~[%llx]\n",
                     s.name.c_str(), static_cast<unsigned long long>(s.value),
                     static_cast<unsigned long long>(s.value + s.size));
        } else {
            snprintf(line, sizeof line, "[QOR-TOOL] ParseSymbol [%s] : [%08x]~[%08x]\n",
                     s.name.c_str(), static_cast<unsigned>(s.value),
                     static_cast<unsigned>(s.value + s.size));
        }
        EXPECT_NE(out.console.find(line), std::string::npos) << line;
    }
    // The tail-merged names are among them.
    for (const char* name : {"init_task", "start_kernel", "prepare_creds"}) {
        // The loops above check only what the unique-name listing returned, so these three are
        // asked for by name in case the listing dropped them.
        EXPECT_NE(doc.field(name, "StartAddress"), "(none)") << name;
    }
}

// The fixture name doubles as the test name suffix, so it may contain only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Images, Resolution,
                         ::testing::Values("static_addr64", "static_addr32", "exe64", "exe32"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

TEST(ResolutionEntries, PassThroughUnknownKindsAndReplaceInPlace)
{
    // Two entries must come through unchanged: a file entry, and a kernel entry whose kind is
    // "symbol" in lower case, since kinds are matched with regard to case. The third already has
    // addresses, which must be overwritten.
    const std::string text =
        R"({"Content":{"Symbol":{)"
        R"("etc_passwd":{"SymbolType":"File","Path":"/etc/passwd"},)"
        R"("init_task":{"SymbolType":"Kernel","KSymbolType":"symbol"},)"
        R"("start_kernel":{"SymbolType":"Kernel","StartAddress":"old","EndAddress":"old",)"
        R"("KSymbolType":"Symbol"}}}})";
    Doc doc(text);
    Outcome out = genSymbols(doc, FixturePath("static_addr64"));
    ASSERT_EQ(out.rc, 0) << out.console;
    std::string start, end;
    for (const auto& s : ReadelfSymbols(FixturePath("static_addr64"))) {
        if (s.table == ".symtab" && s.name == "start_kernel") {
            start = hexAddress(s.value, 64);
            end = hexAddress(s.value + s.size, 64);
        }
    }
    // Comparing the whole text also checks the order of members: the new addresses stand where the
    // old ones stood, before "KSymbolType". Slashes appear as \/ because the serialiser escapes
    // them.
    EXPECT_EQ(doc.content(),
              R"({"Symbol":{"etc_passwd":{"SymbolType":"File","Path":"\/etc\/passwd"},)"
              R"("init_task":{"SymbolType":"Kernel","KSymbolType":"symbol"},)"
              R"("start_kernel":{"SymbolType":"Kernel","StartAddress":")" +
                  start + R"(","EndAddress":")" + end + R"(","KSymbolType":"Symbol"}}})");
}

// With no entries to resolve, the image is not opened, so even a path that does not exist gives
// success and no output.
TEST(ResolutionEntries, EmptySymbolObjectNeedsNoImage)
{
    Doc doc(R"({"Content":{"Symbol":{}}})");
    Outcome out = genSymbols(doc, "/nonexistent/vmlinux");
    EXPECT_EQ(out.rc, 0);
    EXPECT_EQ(out.console, "");
}

// Runs the whole sub-command over a configuration file written here.
Outcome runTool(const std::string* configText, const std::string& type, const std::string& image)
{
    std::string dir = ScratchDir();
    Options opt;
    opt.set('c', dir + "/policy.conf");
    opt.set('t', type);
    opt.set('v', image);
    opt.set('o', dir + "/policy.dat");
    // A null configText leaves the file unwritten, which is how the missing-configuration case is
    // made.
    if (configText != nullptr) {
        WriteBytes(dir + "/policy.conf",
                   std::vector<unsigned char>(configText->begin(), configText->end()));
    }
    SSCryptoContext ctx = {nullptr, nullptr, 0, 0};
    testing::internal::CaptureStdout();
    int rc = RunPolicyTool(opt.get(), &ctx);
    Outcome out{rc, testing::internal::GetCapturedStdout()};
    // This helper is for runs that must fail: it expects that no output file exists afterwards.
    // The empty context is enough because these runs end before signing.
    EXPECT_NE(access((dir + "/policy.dat").c_str(), F_OK), 0) << "an output file was written";
    return out;
}

// Writes a copy of a fixture with one byte changed and leaves the shared fixture alone. An offset
// past the end makes at() throw instead of writing outside the buffer.
std::string corruptCopy(const std::string& fixture, size_t offset, unsigned char value)
{
    std::vector<unsigned char> bytes = ReadBytes(FixturePath(fixture));
    bytes.at(offset) = value;
    std::string path = ScratchDir() + "/" + fixture + "-corrupt";
    WriteBytes(path, bytes);
    return path;
}

TEST(ResolutionFailures, ConsoleLinesAndCodes)
{
    const std::string gen =
        "[QOR-TOOL] GenSymbols(inputBuffers, ssCryptoCtx, &qorPolicy) returned ";
    const std::string sym = config({entry("start_kernel", "Symbol")});
    const std::string staticMem = config({entry("static_memory", "Section")});
    const std::string missingSection = config({entry(".no_such_section", "Section")});
    const std::string missingSymbol = config({entry("no_such_symbol", "Symbol")});
    const std::string noKind = R"({"Content":{"Symbol":{"init_task":{"SymbolType":"Kernel"}}}})";
    const std::string noType = R"({"Content":{"Symbol":{"init_task":{"KSymbolType":"Symbol"}}}})";
    const std::string notJson = "{\"Content\":";
    const std::string exe64 = FixturePath("static_addr64");
    // The class byte of an ELF file is 1 for 32-bit and 2 for 64-bit, so 3 is neither.
    const std::string class3 = corruptCopy("static_addr64", EI_CLASS, 3);
    // Offset 16 is where e_type begins in both classes, right after the 16 bytes of e_ident. The
    // class byte stays valid, so the failure comes from opening the image under its class, with a
    // different code for each.
    const std::string core64 = corruptCopy("static_addr64", 16, ET_CORE);
    const std::string core32 = corruptCopy("static_addr32", 16, ET_CORE);
    struct Row {
        const char* what;
        const std::string* config;
        std::string type;
        std::string image;
        int rc;
        std::vector<std::string> lines;  // in this order, the last one last
    };
    // The first two rows stop before address resolution, so they lack the GenSymbols line. The
    // others end with it, after the line of the inner step where that step prints one.
    const std::vector<Row> rows = {
        {"no configuration file",
         nullptr,
         "kernel",
         exe64,
         -1,
         {"[QOR-TOOL] ReadFileToBuff(inputBuffers['c'], &policyBuf) returned -1\n"}},
        {"configuration not JSON",
         &notJson,
         "kernel",
         exe64,
         -1,
         {"[QOR-TOOL] QorPolicyInit((char*)policyBuf.data, policyBuf.sz, &qorPolicy) returned "
          "-1\n"}},
        {"type fim", &sym, "fim", exe64, -1, {"[QOR-TOOL] Unknown type\n", gen + "-1\n"}},
        {"no image option",
         &sym,
         "kernel",
         "",
         -5,
         {"[QOR-TOOL] [ERROR] The argument is not sufficient : -5\n", gen + "-5\n"}},
        {"image missing",
         &sym,
         "kernel",
         "/nonexistent/vmlinux",
         -302,
         {"[QOR-TOOL] InitElf(vmLinuxFName) returned -302\n", gen + "-302\n"}},
        {"image of unknown class",
         &sym,
         "kernel",
         class3,
         -302,
         {"[QOR-TOOL] InitElf(vmLinuxFName) returned -302\n", gen + "-302\n"}},
        {"64-bit core file",
         &sym,
         "kernel",
         core64,
         -304,
         {"[QOR-TOOL] InitElf(vmLinuxFName) returned -304\n", gen + "-304\n"}},
        {"32-bit core file",
         &sym,
         "kernel",
         core32,
         -303,
         {"[QOR-TOOL] InitElf(vmLinuxFName) returned -303\n", gen + "-303\n"}},
        {"section not in the image",
         &missingSection,
         "kernel",
         exe64,
         -1,
         {"[QOR-TOOL] ParseSection(symbolName, startAddress, endAddress) returned -1\n",
          gen + "-1\n"}},
        {"static_memory without .rodata",
         &staticMem,
         "kernel",
         FixturePath("twice64.o"),
         -1,
         {"[QOR-TOOL] ParseSection(\".rodata\", &tmpAddr, endAddress) returned -1\n",
          gen + "-1\n"}},
        {"symbol not in the image",
         &missingSymbol,
         "kernel",
         exe64,
         -1,
         {"[QOR-TOOL] ParseSymbol error : no_such_symbol\n", gen + "-1\n"}},
        {"kernel entry without KSymbolType", &noKind, "kernel", exe64, -1, {gen + "-1\n"}},
        {"entry without SymbolType", &noType, "kernel", exe64, -1, {gen + "-1\n"}},
    };
    for (const Row& r : rows) {
        Outcome out = runTool(r.config, r.type, r.image);
        EXPECT_EQ(out.rc, r.rc) << r.what << "\n" << out.console;
        // The search for each line starts where the previous match ended, which enforces the order
        // but allows other output in between. After the loop, at must equal the console's length,
        // so the last expected line is also the last one printed.
        size_t at = 0;
        for (const std::string& line : r.lines) {
            size_t found = out.console.find(line, at);
            ASSERT_NE(found, std::string::npos) << r.what << ": " << line << "in\n" << out.console;
            at = found + line.size();
        }
        EXPECT_EQ(at, out.console.size()) << r.what << ": lines after the last\n" << out.console;
    }
}

// Missing arguments are reported by the return code alone, whichever of the two is null.
TEST(ResolutionFailures, NullArgumentsPrintNothing)
{
    Options opt;
    SSCryptoContext ctx = {nullptr, nullptr, 0, 0};
    testing::internal::CaptureStdout();
    EXPECT_EQ(RunPolicyTool(nullptr, &ctx), -5);
    EXPECT_EQ(RunPolicyTool(opt.get(), nullptr), -5);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// How the process holds the file at `path` now: descriptors open on it
// and mappings of it (by /proc/self).
struct HeldFile {
    int descriptors = 0;
    int mappings = 0;
};

HeldFile heldFile(const std::string& path)
{
    HeldFile held;
    char real[PATH_MAX];
    // The links and mappings under /proc show resolved absolute paths, so the given path is
    // resolved before comparing. If that fails, both counts stay 0.
    if (realpath(path.c_str(), real) == nullptr) return held;
    DIR* fds = opendir("/proc/self/fd");
    while (fds != nullptr) {
        dirent* e = readdir(fds);
        if (e == nullptr) break;
        char target[PATH_MAX] = {0};
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        // readlink does not terminate its result; the zeroed buffer and the byte held back from
        // the size do. For "." and ".." it fails, and the n > 0 test skips them.
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && strcmp(target, real) == 0) ++held.descriptors;
    }
    if (fds != nullptr) closedir(fds);
    FILE* maps = fopen("/proc/self/maps", "r");
    char line[PATH_MAX + 128];
    while (maps != nullptr && fgets(line, sizeof line, maps) != nullptr) {
        line[strcspn(line, "\n")] = '\0';
        // The columns before the path contain no slash, so the first one starts the file name.
        // Anonymous mappings have none and are skipped. One line is counted as one mapping.
        const char* name = strchr(line, '/');
        if (name != nullptr && strcmp(name, real) == 0) ++held.mappings;
    }
    if (maps != nullptr) fclose(maps);
    return held;
}

// The image is read one way: one mapping, and no descriptor or stream left
// open beside it while the lookups run.
TEST(KernelImageAccess, TheImageIsMappedOnceAndNoDescriptorIsHeld)
{
    ElfsImage image = kNoKernelImage;
    for (const char* fixture : {"static_addr64", "static_addr32"}) {
        SCOPED_TRACE(fixture);
        const std::string path = FixturePath(fixture);
        ASSERT_EQ(InitElf(path.c_str(), &image), 0);
        // Measured while the image is open, between InitElf and the lookup. The lookup that
        // follows then shows that the mapping alone is enough to read symbols.
        HeldFile held = heldFile(path);
        EXPECT_EQ(held.descriptors, 0);
        EXPECT_EQ(held.mappings, 1);
        KernelAddress start, end;
        EXPECT_EQ(ParseSymbol(&image, "init_task", &start, &end), 0);
        FinalizeElf(&image);
        // Closing the image must also remove its mapping, or the next fixture would be opened with
        // this one still held.
        EXPECT_EQ(heldFile(path).mappings, 0);
    }
}

// Follows one ElfsImage variable through opening, lookups, closing and a failed opening, for both
// classes, and checks its fields at each stage.
TEST(KernelImageAccess, OpenLookUpAndClose)
{
    ElfsImage image = kNoKernelImage;
    KernelAddress start, end;
    struct Row {
        const char* fixture;
        int bits;
    } rows[] = {{"static_addr64", 64}, {"static_addr32", 32}};
    for (const Row& r : rows) {
        std::string path = FixturePath(r.fixture);
        ASSERT_EQ(InitElf(path.c_str(), &image), 0) << r.fixture;
        EXPECT_EQ(image.is64, r.bits == 64 ? 1 : 0);
        EXPECT_NE(r.bits == 64 ? static_cast<void*>(image.h64) : static_cast<void*>(image.h32),
                  nullptr);
        ASSERT_EQ(ParseSymbol(&image, "init_task", &start, &end), 0);
        EXPECT_EQ(start.is64, image.is64);
        // An address fills the field of its own width and leaves the other at 0, so a caller that
        // reads the wrong field gets 0 and not a truncated address.
        EXPECT_EQ(r.bits == 64 ? start.addr32 : static_cast<uint32_t>(start.addr64), 0u);
        EXPECT_EQ(r.bits == 64 ? end.addr32 : static_cast<uint32_t>(end.addr64), 0u);
        uint64_t s = r.bits == 64 ? start.addr64 : start.addr32;
        uint64_t e = r.bits == 64 ? end.addr64 : end.addr32;
        // The size of init_task in the fixtures is that of an int, so the end address lies just
        // past its last byte.
        EXPECT_EQ(e - s, sizeof(int));
        // A symbol of size 0 starts and ends at the same address.
        ASSERT_EQ(ParseSymbol(&image, "_end", &start, &end), 0);
        EXPECT_EQ(start.addr64, end.addr64);
        EXPECT_EQ(start.addr32, end.addr32);
        EXPECT_EQ(ParseSymbol(&image, "no_such_symbol", &start, &end), -1);
        // The lookup of _end filled the addresses just before, so zeros here show that a failed
        // lookup clears them.
        EXPECT_EQ(start.addr32 | start.addr64 | end.addr32 | end.addr64, 0u);
        EXPECT_EQ(ParseSection(&image, ".no_such", &start, &end), -1);
        FinalizeElf(&image);
        // The second call checks that closing an image already closed does no harm, which requires
        // the first to reset the handles to null.
        FinalizeElf(&image);
        EXPECT_EQ(image.h32, nullptr);
        EXPECT_EQ(image.h64, nullptr);
    }
    // After a failed opening the image is marked with is64 = -1 and has no handles, and
    // FinalizeElf must still accept it.
    EXPECT_EQ(InitElf("/nonexistent/vmlinux", &image), -302);
    EXPECT_EQ(image.is64, -1);
    EXPECT_EQ(image.h32, nullptr);
    EXPECT_EQ(image.h64, nullptr);
    FinalizeElf(&image);
}

TEST(KernelImageAccess, FailureMessagesOfEachClass)
{
    ElfsImage image = kNoKernelImage;
    const std::string core32 = corruptCopy("static_addr32", 16, ET_CORE);
    const std::string core64 = corruptCopy("static_addr64", 16, ET_CORE);
    // The capture has to be in place before the first call whose message is checked below.
    LogCapture log;
    KernelAddress start, end;
    EXPECT_EQ(InitElf("/nonexistent/vmlinux", &image), -302);
    EXPECT_EQ(InitElf(core32.c_str(), &image), -303);
    // An image rejected for its type is still finalized before the variable is used for the next
    // one.
    FinalizeElf(&image);
    EXPECT_EQ(InitElf(core64.c_str(), &image), -304);
    FinalizeElf(&image);
    for (const char* fixture : {"static_addr32", "static_addr64"}) {
        ASSERT_EQ(InitElf(FixturePath(fixture).c_str(), &image), 0);
        EXPECT_EQ(ParseSection(&image, ".none", &start, &end), -1);
        EXPECT_EQ(ParseSymbol(&image, "none", &start, &end), -1);
        FinalizeElf(&image);
    }
    // The texts differ between the classes in more than the number, for example "= -303" against
    // ": -304", so they are compared in full.
    EXPECT_TRUE(log.has("ERROR", "InitElf", "[ERROR] Check_bit64 is FAIL : -302"));
    EXPECT_TRUE(log.has("ERROR", "InitElf", "[ERROR] elfs32_start is FAIL = -303"));
    EXPECT_TRUE(log.has("ERROR", "InitElf", "[ERROR] elfs64_start is FAIL : -304"));
    EXPECT_TRUE(log.has("ERROR", "ParseSection", "elfs32_getShdrByName is NULL : -1"));
    EXPECT_TRUE(log.has("ERROR", "ParseSection", "elfs64_getShdrByName is NULL : -1"));
    EXPECT_TRUE(log.has("ERROR", "ParseSymbol", "[ERROR] elfs32_getSymByName is fail : -1"));
    EXPECT_TRUE(log.has("ERROR", "ParseSymbol", "[ERROR] elfs64_getSymByName is fail : -1"))
        << log.text();
}

TEST(KernelImageAccess, RepeatedSectionNameUsesTheLowerIndex)
{
    ElfsImage image = kNoKernelImage;
    std::string path = FixturePath("twice64.o");
    ASSERT_EQ(InitElf(path.c_str(), &image), 0);
    KernelAddress start, end;
    ASSERT_EQ(ParseSection(&image, ".dup", &start, &end), 0);
    EXPECT_EQ(end.addr64 - start.addr64, 4u);  // the first .dup holds 4 bytes, the second 6
    FinalizeElf(&image);
}

TEST(KernelImageAccess, RangePastTheTopOfTheAddressSpaceFails)
{
    ElfsImage image = kNoKernelImage;
    // A section whose end does not fit the address width has no true end.
    std::vector<unsigned char> bytes = ReadBytes(FixturePath("static_addr32"));
    // Index 0 is the reserved empty section header, so it serves as the value for not found.
    uint32_t comment = 0;
    for (const auto& s : ReadelfSections(FixturePath("static_addr32"))) {
        if (s.name == ".comment") comment = s.index;
    }
    Elf32_Ehdr e;
    // The header is copied out because the byte vector is not an Elf32_Ehdr object and should not
    // be read through a cast pointer.
    memcpy(&e, bytes.data(), sizeof e);
    // Section headers form an array at e_shoff, and an Elf32_Shdr is 40 bytes. With e_shoff 0x2000
    // and index 5, the header starts at 0x2000 + 200 = 0x20c8.
    size_t at = e.e_shoff + comment * sizeof(Elf32_Shdr);
    // The start and size are each valid 32-bit values, but 0xfffff000 + 0x1000 is 0x100000000,
    // which would wrap to 0 in 32 bits and put the end before the start.
    PutField(bytes, at + offsetof(Elf32_Shdr, sh_addr), 4, 0xfffff000u);
    PutField(bytes, at + offsetof(Elf32_Shdr, sh_size), 4, 0x1000u);
    std::string path = ScratchDir() + "/top32";
    WriteBytes(path, bytes);
    // Opening still succeeds, so the range is refused by ParseSection, which must leave both
    // addresses at 0.
    ASSERT_EQ(InitElf(path.c_str(), &image), 0);
    KernelAddress start, end;
    EXPECT_EQ(ParseSection(&image, ".comment", &start, &end), -1);
    EXPECT_EQ(start.addr32, 0u);
    EXPECT_EQ(end.addr32, 0u);
    FinalizeElf(&image);
}

}  // namespace
