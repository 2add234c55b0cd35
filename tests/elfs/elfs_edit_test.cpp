// Editing and writing images of both ELF families, judged by the GNU tools
// and by running the edited programs: the new ".tlbss" section, data
// insertion, refusals that must change nothing, and writing itself.
#include <gtest/gtest.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "elf_edit_oracle.h"
#include "elf_test_support.h"
#include "elfs_test_family.h"

namespace {

template <class F>
class ElfsEdit : public ::testing::Test {
};
TYPED_TEST_SUITE(ElfsEdit, ElfsFamilies);

// Owns a handle opened for writing.
template <class F>
struct WritableImage {
    typename F::Handle* h;
    explicit WritableImage(const std::string& path) : h(F::start(path.c_str(), 1)) {}
    ~WritableImage() { F::end(h); }
    WritableImage(const WritableImage&) = delete;
    WritableImage& operator=(const WritableImage&) = delete;
};

std::vector<unsigned char> pattern(size_t n, unsigned seed)
{
    std::vector<unsigned char> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(seed + i * 7 + (i >> 8));
    return bytes;
}

std::string hexOf(const std::vector<unsigned char>& bytes)
{
    std::string out;
    char two[3];
    for (unsigned char b : bytes) {
        snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

std::string hexAddr(uint64_t a)
{
    char buf[32];
    snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(a));
    return buf;
}

// What readelf writes on standard error (its warnings and errors).
std::string readelfComplaints(const std::string& path)
{
    return RunCommand("readelf -a -W '" + path + "' 2>&1 >/dev/null");
}

// What the peek program prints for `n` bytes at `addr`, without the newline.
std::string peek(const std::string& program, uint64_t addr, size_t n)
{
    std::string out = RunCommand("'" + program + "' " + hexAddr(addr) + " " + std::to_string(n));
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::map<std::string, ReadelfSection> sectionsByName(const std::string& path)
{
    std::map<std::string, ReadelfSection> byName;
    for (const ReadelfSection& s : ReadelfSections(path)) {
        if (s.index != 0) byName[s.name] = s;
    }
    return byName;
}

// The flags and alignment columns of a section in `readelf -SW`.
struct ReadelfFlags {
    std::string flags;
    std::string align;
};

ReadelfFlags flagsOf(const std::string& path, const std::string& name)
{
    std::istringstream in(RunCommand("readelf -SW '" + path + "'"));
    std::string line;
    while (std::getline(in, line)) {
        size_t close = line.find(']');
        if (close == std::string::npos) continue;
        std::istringstream words(line.substr(close + 1));
        std::vector<std::string> w;
        std::string word;
        while (words >> word) w.push_back(word);
        // Name Type Address Off Size ES Flg Lk Inf Al
        if (w.size() == 10 && w[0] == name) return {w[6], w[9]};
    }
    return {};
}

// The contents of a section as `readelf -x` dumps them.
std::vector<unsigned char> readelfHexDump(const std::string& path, const std::string& name)
{
    std::istringstream in(RunCommand("readelf -x '" + name + "' '" + path + "'"));
    std::vector<unsigned char> bytes;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("  0x", 0) != 0 || line.size() < 13) continue;
        std::string hex;
        for (char c : line.substr(13, 35)) {
            if (c != ' ') hex += c;
        }
        for (size_t i = 0; i + 1 < hex.size(); i += 2) {
            bytes.push_back(
                static_cast<unsigned char>(strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
        }
    }
    return bytes;
}

uint64_t symbolValue(const std::string& path, const std::string& name)
{
    for (const ReadelfSymbol& s : ReadelfSymbols(path)) {
        if (s.table == ".symtab" && s.name == name) return s.value;
    }
    ADD_FAILURE() << "no symbol " << name << " in " << path;
    return 0;
}

mode_t modeOf(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

mode_t currentUmask()
{
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

uint64_t roundUp256(uint64_t n) { return (n + 255) / 256 * 256; }

// Opens `original` for writing, applies `edit` to the handle, writes
// `edited` and expects readelf to accept it without a word.
template <class F, class Edit>
void editAndWrite(const std::string& original, const std::string& edited, Edit edit)
{
    WritableImage<F> img(original);
    ASSERT_NE(img.h, nullptr);
    edit(img.h);
    ASSERT_EQ(F::write(img.h, edited.c_str()), 1) << F::getErrMsg(errNum);
    EXPECT_EQ(readelfComplaints(edited), "");
}

// The peek program's read-only text reads the same in both programs.
void expectGreetingUnchanged(const std::string& original, const std::string& edited)
{
    uint64_t greeting = symbolValue(original, "greeting");
    EXPECT_EQ(peek(edited, greeting, 26), peek(original, greeting, 26));
}

TYPED_TEST(ElfsEdit, NewSectionInAStaticProgramIsAcceptedLoadedAndRead)
{
    using F = TypeParam;
    const std::string original = FixturePath(F::fixture("static_peek"));
    const std::string edited = ScratchDir() + "/peek";
    const std::vector<unsigned char> data = pattern(300, 0x31);
    typename F::NewSection placed{};
    editAndWrite<F>(original, edited, [&](typename F::Handle* h) {
        placed = F::newScnUndrBss(h, data.data(), data.size());
        ASSERT_NE(placed.addr, 0u) << F::getErrMsg(errNum);
    });
    if (this->HasFatalFailure()) return;
    EXPECT_EQ(modeOf(edited), 0744 & ~currentUmask());

    auto before = sectionsByName(original);
    auto after = sectionsByName(edited);
    const ReadelfSection& bss = before.at(".bss");
    ASSERT_EQ(after.count(".tlbss"), 1u);
    const ReadelfSection& added = after.at(".tlbss");
    EXPECT_EQ(added.type, "PROGBITS");
    EXPECT_EQ(added.index, bss.index + 1);
    // After __libc_freeres_ptrs, the NOBITS section that follows .bss.
    EXPECT_GT(added.addr, before.at("__libc_freeres_ptrs").addr);
    EXPECT_EQ(added.addr, ExpectedNewSectionAddress(original));
    EXPECT_EQ(added.addr, placed.addr);
    EXPECT_EQ(added.offset, placed.offset);
    EXPECT_EQ(added.size, 512u);
    ReadelfFlags flags = flagsOf(edited, ".tlbss");
    EXPECT_EQ(flags.flags, "WA");
    EXPECT_EQ(flags.align, "4");
    for (const auto& [name, s] : before) {
        ASSERT_EQ(after.count(name), 1u) << name;
        EXPECT_EQ(after.at(name).addr, s.addr) << name;
        EXPECT_EQ(after.at(name).type, s.type) << name;
    }

    std::vector<unsigned char> expected = data;
    expected.resize(512, 0);
    EXPECT_EQ(peek(edited, placed.addr, expected.size()), hexOf(expected));
    for (const char* name : {".data", ".rodata", ".got"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(peek(edited, before.at(name).addr, 64), peek(original, before.at(name).addr, 64));
    }
    expectGreetingUnchanged(original, edited);
    ExpectSoundEdit(original, edited, data);
}

TYPED_TEST(ElfsEdit, InsertedDataIsWhatTheProgramReads)
{
    using F = TypeParam;
    const std::string original = FixturePath(F::fixture("static_peek"));
    const std::string edited = ScratchDir() + "/peek";
    const uint64_t area = symbolValue(original, "patch_area");
    const std::vector<unsigned char> data = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x7f, 0x80, 0xff, 0x42};
    editAndWrite<F>(original, edited, [&](typename F::Handle* h) {
        ASSERT_EQ(F::insertData(h, data.data(), data.size(), area + 3), 1) << F::getErrMsg(errNum);
    });
    if (this->HasFatalFailure()) return;
    const std::string was = peek(original, area, 64);
    std::string expected = was;
    expected.replace(6, 2 * data.size(), hexOf(data));
    EXPECT_EQ(peek(edited, area, 64), expected);
    EXPECT_EQ(was.substr(0, 16), "0102030405060708");
    expectGreetingUnchanged(original, edited);
    // No NOBITS section is laid out in the file: it does not grow.
    EXPECT_EQ(ReadBytes(edited).size(), ReadBytes(original).size());
}

// A ".bss" of whole 256-byte blocks after an alignment gap, in the one
// segment a linker script gives: the new section must still fit in the
// file before the sections that follow, and the segment must reach it.
TYPED_TEST(ElfsEdit, BssEndingAtAPageBoundaryPlacesTheSectionAfterIt)
{
    using F = TypeParam;
    const std::string original = FixturePath(F::fixture("bss_end"));
    const std::string edited = ScratchDir() + "/bss_end";
    const std::vector<unsigned char> data = pattern(256, 0x90);
    editAndWrite<F>(original, edited, [&](typename F::Handle* h) {
        EXPECT_EQ(F::newScnUndrBss(h, data.data(), data.size()).addr, 0x1004u);
    });
    if (this->HasFatalFailure()) return;
    EXPECT_EQ(readelfHexDump(edited, ".tlbss"), data);
    EXPECT_EQ(readelfHexDump(edited, ".data"), readelfHexDump(original, ".data"));
    EXPECT_EQ(sectionsByName(edited).at(".data").addr, 0xdf0u);
    // The load segment (it starts at address 0) covers .data and .tlbss.
    std::string segments = RunCommand("readelf -lW '" + edited + "'");
    std::string mapping = segments.substr(segments.find("Section to Segment mapping"));
    EXPECT_NE(mapping.find(".data .bss .tlbss"), std::string::npos) << segments;
}

TYPED_TEST(ElfsEdit, NewSectionSizesRoundUpTo256)
{
    using F = TypeParam;
    const std::string path = FixturePath(F::fixture("static_peek"));
    for (size_t count : {size_t{1}, size_t{255}, size_t{256}, size_t{257}}) {
        SCOPED_TRACE(count);
        WritableImage<F> img(path);
        uint32_t bss = F::getScnIndex(img.h, ".bss");
        const std::vector<unsigned char> data = pattern(count, 0xa5);
        ASSERT_NE(F::newScnUndrBss(img.h, data.data(), count).addr, 0u);
        auto* sh = F::getShdrByName(img.h, ".tlbss");
        ASSERT_NE(sh, nullptr);
        EXPECT_EQ(sh->sh_size, roundUp256(count));
        EXPECT_EQ(F::getScnIndex(img.h, ".tlbss"), bss + 1);
        const unsigned char* contents = F::getDataByName(img.h, ".tlbss");
        ASSERT_NE(contents, nullptr);
        std::vector<unsigned char> got(contents, contents + sh->sh_size);
        std::vector<unsigned char> expected = data;
        expected.resize(roundUp256(count), 0);
        EXPECT_EQ(got, expected);
    }
}

// Ways to spoil a fixture for the new section: each makes a refused call.
struct Spoil {
    const char* what;
    void (*apply)(std::vector<unsigned char>& image, int bits);
    uint32_t err;
};

template <class F>
size_t headerAt(const std::vector<unsigned char>& image, uint32_t index)
{
    return GetField(image, offsetof(typename F::Ehdr, e_shoff),
                    sizeof(typename F::Ehdr{}.e_shoff)) +
           index * sizeof(typename F::Shdr);
}

template <class F>
uint32_t indexNamed(const std::vector<unsigned char>& image, const std::string& name)
{
    const std::string path = ScratchDir() + "/probe";
    WriteBytes(path, image);
    for (const ReadelfSection& s : ReadelfSections(path)) {
        if (s.name == name) return s.index;
    }
    ADD_FAILURE() << "no section " << name;
    return 0;
}

template <class F>
void setName(std::vector<unsigned char>& image, uint32_t index, uint64_t nameOffset)
{
    PutField(image, headerAt<F>(image, index), 4, nameOffset);
}

template <class F>
uint64_t nameOf(const std::vector<unsigned char>& image, uint32_t index)
{
    return GetField(image, headerAt<F>(image, index), 4);
}

template <class F>
void unname(std::vector<unsigned char>& image, const char* name)
{
    setName<F>(image, indexNamed<F>(image, name), 0);
}

// Section 1 takes ".strtab"'s name, which the real one loses.
template <class F>
void strtabFirst(std::vector<unsigned char>& image)
{
    uint32_t strtab = indexNamed<F>(image, ".strtab");
    setName<F>(image, 1, nameOf<F>(image, strtab));
    setName<F>(image, strtab, 0);
}

// The section-name table's header trades places with section 1's.
template <class F>
void namesFirst(std::vector<unsigned char>& image)
{
    size_t shstrndxAt = offsetof(typename F::Ehdr, e_shstrndx);
    uint32_t names = static_cast<uint32_t>(GetField(image, shstrndxAt, 2));
    size_t a = headerAt<F>(image, 1);
    size_t b = headerAt<F>(image, names);
    for (size_t i = 0; i < sizeof(typename F::Shdr); ++i) std::swap(image[a + i], image[b + i]);
    PutField(image, shstrndxAt, 2, 1);
}

template <class F>
std::vector<Spoil> spoils()
{
    return {
        {"no .bss", [](auto& im, int) { unname<F>(im, ".bss"); }, ELFS_ERR_NO_SCN_NAME},
        {"no .data", [](auto& im, int) { unname<F>(im, ".data"); }, ELFS_ERR_NO_SCN_NAME},
        {"no .symtab", [](auto& im, int) { unname<F>(im, ".symtab"); }, ELFS_ERR_NO_SCN_NAME},
        {"no .strtab", [](auto& im, int) { unname<F>(im, ".strtab"); }, ELFS_ERR_NO_SCN_NAME},
        {".strtab before .bss", [](auto& im, int) { strtabFirst<F>(im); }, ELFS_ERR_NO_SCN_NAME},
        {"names before .bss", [](auto& im, int) { namesFirst<F>(im); }, ELFS_ERR_NO_SCN_NAME},
    };
}

// Writes the image, makes a call that must fail with `err`, writes it again
// and expects both files to be the same, byte for byte.
template <class F, class Call>
void expectRefusalChangesNothing(typename F::Handle* h, Call call, uint32_t err)
{
    const std::string dir = ScratchDir();
    ASSERT_EQ(F::write(h, (dir + "/before").c_str()), 1) << F::getErrMsg(errNum);
    errNum = 0;
    typename F::NewSection placed = call(h);
    EXPECT_EQ(placed.addr, 0u);
    EXPECT_EQ(placed.offset, 0u);
    EXPECT_EQ(errNum, err) << F::getErrMsg(errNum);
    ASSERT_EQ(F::write(h, (dir + "/after").c_str()), 1) << F::getErrMsg(errNum);
    EXPECT_TRUE(ReadBytes(dir + "/before") == ReadBytes(dir + "/after"));
}

TYPED_TEST(ElfsEdit, RefusedNewSectionLeavesTheImageAsItWas)
{
    using F = TypeParam;
    const std::string path = FixturePath(F::fixture("static_peek"));
    const std::vector<unsigned char> data = pattern(40, 1);
    auto add = [&](typename F::Handle* h) { return F::newScnUndrBss(h, data.data(), data.size()); };
    {
        SCOPED_TRACE("second call");
        WritableImage<F> img(path);
        ASSERT_NE(add(img.h).addr, 0u);
        expectRefusalChangesNothing<F>(img.h, add, ELFS_ERR_NEW_SCN_EXISTS);
    }
    {
        SCOPED_TRACE("no bytes");
        WritableImage<F> img(path);
        expectRefusalChangesNothing<F>(
            img.h, [](typename F::Handle* h) { return F::newScnUndrBss(h, nullptr, 4); },
            ELFS_ERR_EMPTY_DATA);
        expectRefusalChangesNothing<F>(
            img.h, [&](typename F::Handle* h) { return F::newScnUndrBss(h, data.data(), 0); },
            ELFS_ERR_EMPTY_DATA);
    }
    for (const Spoil& spoil : spoils<F>()) {
        SCOPED_TRACE(spoil.what);
        std::vector<unsigned char> image = ReadBytes(path);
        spoil.apply(image, F::kBits);
        const std::string spoiled = ScratchDir() + "/spoiled";
        WriteBytes(spoiled, image);
        WritableImage<F> img(spoiled);
        ASSERT_NE(img.h, nullptr);
        expectRefusalChangesNothing<F>(img.h, add, spoil.err);
    }
    errNum = 0;
    EXPECT_EQ(F::newScnUndrBss(nullptr, data.data(), data.size()).addr, 0u);
    EXPECT_EQ(errNum, ELFS_ERR_NULL_ELFS);
}

TYPED_TEST(ElfsEdit, InsertDataFillsExactlyTheRoomLeft)
{
    using F = TypeParam;
    WritableImage<F> img(FixturePath(F::fixture("exe")));
    auto* data = F::getShdrByName(img.h, ".data");
    ASSERT_NE(data, nullptr);
    const typename F::Addr last5 = data->sh_addr + data->sh_size - 5;
    EXPECT_EQ(F::getAvlblSpaceInScn(img.h, last5), 5u);
    EXPECT_EQ(F::getAvlblSpaceInScn(img.h, data->sh_addr), data->sh_size);

    const unsigned char* at = F::getPtrByAddr(img.h, last5);
    ASSERT_NE(at, nullptr);
    const std::vector<unsigned char> was(at, at + 5);
    const std::vector<unsigned char> six = {9, 8, 7, 6, 5, 4};
    errNum = 0;
    EXPECT_EQ(F::insertData(img.h, six.data(), 6, last5), 0);
    EXPECT_EQ(errNum, ELFS_ERR_NO_ROOM);
    EXPECT_EQ(std::vector<unsigned char>(at, at + 5), was) << "nothing may be copied";
    EXPECT_EQ(F::insertData(img.h, six.data(), 5, last5), 1);
    EXPECT_EQ(std::vector<unsigned char>(at, at + 5),
              std::vector<unsigned char>(six.begin(), six.begin() + 5));

    struct Refusal {
        const char* what;
        const void* bytes;
        typename F::Addr count;
        typename F::Addr addr;
        uint32_t err;
    };
    const Refusal refusals[] = {
        {"null bytes", nullptr, 1, last5, ELFS_ERR_EMPTY_DATA},
        {"no bytes", six.data(), 0, last5, ELFS_ERR_EMPTY_DATA},
        {"address in no section", six.data(), 1, static_cast<typename F::Addr>(-16),
         ELFS_ERR_ADDR_NOT_FOUND},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        errNum = 0;
        EXPECT_EQ(F::insertData(img.h, r.bytes, r.count, r.addr), 0);
        EXPECT_EQ(errNum, r.err);
    }
    errNum = 0;
    EXPECT_EQ(F::getAvlblSpaceInScn(img.h, static_cast<typename F::Addr>(-16)), 0u);
    EXPECT_EQ(errNum, ELFS_ERR_ADDR_NOT_FOUND);
    EXPECT_EQ(F::insertData(nullptr, six.data(), 1, last5), 0);
    EXPECT_EQ(errNum, ELFS_ERR_NULL_ELFS);
}

// A read-only handle reads its string table from the file mapping; an
// insertion must go to a copy of its own, never to the file.
TYPED_TEST(ElfsEdit, EditsOfAReadOnlyImageStayInTheHandle)
{
    using F = TypeParam;
    const std::string path = FixturePath(F::fixture("exe"));
    const std::vector<unsigned char> file = ReadBytes(path);
    OpenImage<F> img(path);
    auto* strtab = F::getShdrByName(img.h, ".strtab");
    ASSERT_NE(strtab, nullptr);
    ASSERT_NE(F::getSymByName(img.h, "main"), nullptr);
    const unsigned char bytes[] = "XYZ";
    // .strtab has no address of its own and is not loaded: make it
    // addressable in the handle, at an address nothing else has.
    strtab->sh_addr = 0x7fff0000;
    strtab->sh_flags |= SHF_ALLOC;
    ASSERT_EQ(F::insertData(img.h, bytes, 3, 0x7fff0001), 1) << F::getErrMsg(errNum);
    EXPECT_EQ(memcmp(F::getDataByName(img.h, ".strtab") + 1, "XYZ", 3), 0);
    EXPECT_TRUE(ReadBytes(path) == file);
    OpenImage<F> again(path);
    EXPECT_NE(memcmp(F::getDataByName(again.h, ".strtab") + 1, "XYZ", 3), 0);

    const std::string out = ScratchDir() + "/never";
    errNum = 0;
    EXPECT_EQ(F::write(img.h, out.c_str()), 0);
    EXPECT_EQ(errNum, ELFS_ERR_WRITE_DENIED);
    EXPECT_NE(access(out.c_str(), F_OK), 0) << "a refused write creates no file";
}

TYPED_TEST(ElfsEdit, WriteRefusalsCreateNoFile)
{
    using F = TypeParam;
    WritableImage<F> img(FixturePath(F::fixture("exe")));
    const std::string dir = ScratchDir();
    errNum = 0;
    EXPECT_EQ(F::write(img.h, nullptr), 0);
    EXPECT_EQ(errNum, ELFS_ERR_NULL_CHAR);
    errNum = 0;
    EXPECT_EQ(F::write(img.h, (dir + "/missing/out").c_str()), 0);
    EXPECT_EQ(errNum, ELFS_ERR_OPEN_FILE);
    errNum = 0;
    EXPECT_EQ(F::write(nullptr, (dir + "/out").c_str()), 0);
    EXPECT_EQ(errNum, ELFS_ERR_NULL_ELFS);
    EXPECT_NE(access((dir + "/out").c_str(), F_OK), 0);
}

// Offsets and sizes no file position can take are refused with the error
// number of the first piece, in layout order, that cannot be placed; no
// file is left behind.
TEST(ElfsWrite, PlacesNoFileCanHoldAreRefusedInLayoutOrder)
{
    using F = Family64;
    const uint64_t past = uint64_t{INT64_MAX} + 1;
    struct Row {
        const char* what;
        std::function<void(Elf64_Ehdr&, Elf64_Shdr&)> spoil;
        uint32_t err;
    };
    const Row rows[] = {
        {"program headers", [&](Elf64_Ehdr& e, Elf64_Shdr&) { e.e_phoff = past; },
         ELFS_ERR_SEEK_PHDR},
        {"section offset", [&](Elf64_Ehdr&, Elf64_Shdr& s) { s.sh_offset = past; },
         ELFS_ERR_SEEK_SCN},
        {"section end", [&](Elf64_Ehdr&, Elf64_Shdr& s) { s.sh_size = INT64_MAX; },
         ELFS_ERR_WRITE_SCN},
        {"section headers", [&](Elf64_Ehdr& e, Elf64_Shdr&) { e.e_shoff = past; },
         ELFS_ERR_SEEK_SHDR},
        {"a section before the section headers",
         [&](Elf64_Ehdr& e, Elf64_Shdr& s) {
             e.e_shoff = past;
             s.sh_offset = past;
         },
         ELFS_ERR_SEEK_SCN},
    };
    const std::string out = ScratchDir() + "/never";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        WritableImage<F> img(FixturePath("exe64"));
        ASSERT_NE(img.h, nullptr);
        row.spoil(*F::getEhdr(img.h), *F::getShdrByName(img.h, ".comment"));
        errNum = 0;
        EXPECT_EQ(F::write(img.h, out.c_str()), 0);
        EXPECT_EQ(errNum, row.err) << F::getErrMsg(errNum);
        EXPECT_NE(access(out.c_str(), F_OK), 0);
    }
}

// Every fixture comes back byte for byte, also when written over the file
// it was loaded from: NOBITS sections (the kernel's .bss and .brk claim
// more bytes than the file has after them) are laid out nowhere.
TYPED_TEST(ElfsEdit, WritingAnUnchangedImageReproducesIt)
{
    using F = TypeParam;
    for (std::string name : {"exeNN", "exeNN-stripped", "static_addrNN", "static_peekNN", "objNN.o",
                             "libNN.so", "boot_kernelNN"}) {
        name.replace(name.find("NN"), 2, std::to_string(F::kBits));
        SCOPED_TRACE(name);
        const std::vector<unsigned char> original = ReadBytes(FixturePath(name));
        const std::string copy = ScratchDir() + "/copy";
        WriteBytes(copy, original);
        WritableImage<F> img(copy);
        ASSERT_NE(img.h, nullptr);
        ASSERT_EQ(F::write(img.h, copy.c_str()), 1) << F::getErrMsg(errNum);
        EXPECT_TRUE(ReadBytes(copy) == original);
        EXPECT_NE(F::getDataByName(img.h, ".text"), nullptr) << "the handle outlives the old file";
    }
}

// Bytes this process has handed to write calls so far.
uint64_t bytesWrittenByProcess()
{
    std::ifstream in("/proc/self/io");
    std::string key;
    uint64_t value = 0;
    while (in >> key >> value) {
        if (key == "wchar:") return value;
    }
    ADD_FAILURE() << "no wchar in /proc/self/io";
    return 0;
}

// An image of `count` sections that all span the whole file: the ELF
// header, a payload of non-zero bytes, then the section headers. Section i
// is at address i << 20, so an address picks the section.
template <class F>
std::vector<unsigned char> overlappingSections(uint32_t count, size_t payload)
{
    const size_t headers = sizeof(typename F::Ehdr) + payload;
    std::vector<unsigned char> image(headers + count * sizeof(typename F::Shdr));
    typename F::Ehdr e{};
    memcpy(e.e_ident, ELFMAG, SELFMAG);
    e.e_ident[EI_CLASS] = F::kBits == 64 ? ELFCLASS64 : ELFCLASS32;
    e.e_ident[EI_DATA] = ELFDATA2LSB;
    e.e_type = ET_EXEC;
    e.e_shoff = headers;
    e.e_ehsize = sizeof e;
    e.e_shentsize = sizeof(typename F::Shdr);
    e.e_shnum = static_cast<uint16_t>(count);
    memcpy(image.data(), &e, sizeof e);
    for (size_t i = sizeof e; i < headers; ++i) image[i] = static_cast<unsigned char>(i % 251 + 1);
    for (uint32_t i = 1; i < count; ++i) {
        typename F::Shdr sh{};
        sh.sh_type = SHT_PROGBITS;
        sh.sh_flags = SHF_ALLOC;
        sh.sh_addr = static_cast<typename F::Addr>(uint64_t{i} << 20);
        sh.sh_size = image.size();
        memcpy(image.data() + headers + i * sizeof sh, &sh, sizeof sh);
    }
    return image;
}

// Where headers make sections overlap, the later one wins, and its zeros
// hide what earlier ones hold there; each byte is written once, however
// many sections claim it. The last section covers only the middle of the
// payload, the others all of the file.
TYPED_TEST(ElfsEdit, OverlappingSectionsAreWrittenOnceAndTheLastOneWins)
{
    using F = TypeParam;
    const uint32_t count = 2000;
    std::vector<unsigned char> image = overlappingSections<F>(count, 64 * 1024);
    const size_t lastFrom = 1500, lastTo = 3500;
    const size_t lastHeader = image.size() - sizeof(typename F::Shdr);
    PutField(image, lastHeader + offsetof(typename F::Shdr, sh_offset),
             sizeof(typename F::Shdr{}.sh_offset), lastFrom);
    PutField(image, lastHeader + offsetof(typename F::Shdr, sh_size),
             sizeof(typename F::Shdr{}.sh_size), lastTo - lastFrom);
    const std::string path = ScratchDir() + "/overlapping";
    WriteBytes(path, image);
    WritableImage<F> img(path);
    ASSERT_NE(img.h, nullptr) << F::getErrMsg(errNum);

    const unsigned char mark[] = {0xee, 0xee, 0xee, 0xee};
    const unsigned char zeros[4] = {};
    // Section `index` at file offset `at`.
    auto put = [&](uint32_t index, size_t at, const unsigned char* bytes) {
        const size_t start = index == count - 1 ? lastFrom : 0;
        const auto addr = static_cast<typename F::Addr>((uint64_t{index} << 20) + at - start);
        return F::insertData(img.h, bytes, 4, addr);
    };
    ASSERT_EQ(put(1, 1000, mark), 1);          // under every later section
    ASSERT_EQ(put(count - 2, 500, mark), 1);   // beside the last one: shown
    ASSERT_EQ(put(count - 2, 2100, mark), 1);  // under the last one
    ASSERT_EQ(put(count - 1, 2000, mark), 1);
    ASSERT_EQ(put(count - 1, 3000, zeros), 1);

    const std::string out = ScratchDir() + "/written";
    const uint64_t before = bytesWrittenByProcess();
    ASSERT_EQ(F::write(img.h, out.c_str()), 1) << F::getErrMsg(errNum);
    const uint64_t spent = bytesWrittenByProcess() - before;

    std::vector<unsigned char> expected = image;
    memcpy(expected.data() + 500, mark, 4);
    memcpy(expected.data() + 2000, mark, 4);
    memcpy(expected.data() + 3000, zeros, 4);
    EXPECT_TRUE(ReadBytes(out) == expected);
    EXPECT_LT(spent, 2 * image.size()) << "every section's bytes were written again";
}

// The written file ends where its furthest piece ends, also when that
// piece ends in bytes never written: a section reaching past the end of
// the input reads zeros there, and the zeros, though not written, still
// give the file its length. readelf reads the result as the input.
TYPED_TEST(ElfsEdit, ASectionReachingPastTheInputGivesTheFileItsLength)
{
    using F = TypeParam;
    using S = typename F::Shdr;
    struct Row {
        const char* what;
        uint64_t backFromEnd;  // sh_offset = the input's size - this + pastEnd
        uint64_t pastEnd;
        uint64_t size;
    } rows[] = {
        {"runs past the end", 16, 0, 4096},
        {"starts past the end", 0, 8192, 64},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Section 1 keeps the whole input; section 2, the last, reaches past.
        std::vector<unsigned char> image = overlappingSections<F>(3, 256);
        const uint64_t inputEnd = image.size();
        const uint64_t sectionOff = inputEnd - r.backFromEnd + r.pastEnd;
        const size_t lastHeader = image.size() - sizeof(S);
        PutField(image, lastHeader + offsetof(S, sh_offset), sizeof(S{}.sh_offset), sectionOff);
        PutField(image, lastHeader + offsetof(S, sh_size), sizeof(S{}.sh_size), r.size);
        const std::string path = ScratchDir() + "/reaching";
        WriteBytes(path, image);
        WritableImage<F> img(path);
        ASSERT_NE(img.h, nullptr) << F::getErrMsg(errNum);
        const std::string out = ScratchDir() + "/written";
        ASSERT_EQ(F::write(img.h, out.c_str()), 1) << F::getErrMsg(errNum);

        const std::vector<unsigned char> written = ReadBytes(out);
        ASSERT_EQ(written.size(), sectionOff + r.size);
        EXPECT_TRUE(std::equal(image.begin(), image.end(), written.begin()));
        EXPECT_TRUE(std::all_of(written.begin() + static_cast<ptrdiff_t>(inputEnd), written.end(),
                                [](unsigned char c) { return c == 0; }));
        EXPECT_EQ(RunCommand("readelf -W -S " + path + " | grep -v '^File:'"),
                  RunCommand("readelf -W -S " + out + " | grep -v '^File:'"));
    }
}

// ".bss" turns into zeros of the file; a pointer to its contents taken
// before stays valid and reads those zeros.
TYPED_TEST(ElfsEdit, BssContentsTakenBeforeTheNewSectionReadZeros)
{
    using F = TypeParam;
    WritableImage<F> img(FixturePath(F::fixture("static_peek")));
    auto* bss = F::getShdrByName(img.h, ".bss");
    ASSERT_NE(bss, nullptr);
    const size_t size = static_cast<size_t>(bss->sh_size);
    const unsigned char* contents = F::getDataByName(img.h, ".bss");
    ASSERT_NE(contents, nullptr);
    const unsigned char one = 1;
    ASSERT_NE(F::newScnUndrBss(img.h, &one, 1).addr, 0u) << F::getErrMsg(errNum);
    // Read before anything is allocated again: a released buffer would not
    // read as zeros (or, under AddressSanitizer, not be readable at all).
    size_t nonZero = 0;
    for (size_t i = 0; i < size; ++i) nonZero += contents[i] != 0;
    EXPECT_EQ(nonZero, 0u);
    EXPECT_EQ(F::getDataByName(img.h, ".bss"), contents);
}

// Images with the layout traits of real kernels and programs: relocation
// sections with low indices after the debug sections in the file, .bss in
// a later writable segment than the first, NOBITS and file-backed sections
// after .bss in its segment, a writable .rodata, a per-CPU segment at
// address 0, addresses after .bss that only symbols claim (the ARM
// kernels' early page tables, up to _end) with absolute symbols beyond,
// NOBITS sections after .bss in a static program, shared objects and
// position-independent programs. Each edit must be sound by readelf's
// account and by the bytes of both files.
TYPED_TEST(ElfsEdit, NewSectionInImagesWithKernelTraitsIsSound)
{
    using F = TypeParam;
    for (const char* stem :
         {"boot_kernel", "arm_kernel", "static_peek", "bss_end", "exe", "lib", "static_addr"}) {
        std::string name = F::fixture(stem);
        if (std::string(stem) == "lib") name += ".so";
        SCOPED_TRACE(name);
        const std::string original = FixturePath(name);
        const std::string edited = ScratchDir() + "/edited";
        const std::vector<unsigned char> data = pattern(300, 0x17);
        typename F::NewSection placed{};
        {
            WritableImage<F> img(original);
            ASSERT_NE(img.h, nullptr);
            placed = F::newScnUndrBss(img.h, data.data(), data.size());
            ASSERT_NE(placed.addr, 0u) << F::getErrMsg(errNum) << ": " << elfs_getEditRefusal();
            ASSERT_EQ(F::write(img.h, edited.c_str()), 1) << F::getErrMsg(errNum);
        }
        ExpectSoundEdit(original, edited, data);
        auto after = sectionsByName(edited);
        EXPECT_EQ(after.at(".tlbss").addr, placed.addr);
        EXPECT_EQ(after.at(".tlbss").offset, placed.offset);
    }
}

// A hostile image lays ".rodata" over the ELF header (offset 0x20, where
// e_shoff and e_shnum are). The written file must carry the edited header,
// not the old header's bytes that the section holds.
TYPED_TEST(ElfsEdit, ASectionLaidOverTheHeaderDoesNotBringTheOldHeaderBack)
{
    using F = TypeParam;
    std::vector<unsigned char> image = ReadBytes(FixturePath(F::fixture("static_peek")));
    const uint32_t rodata = indexNamed<F>(image, ".rodata");
    PutField(image, headerAt<F>(image, rodata) + offsetof(typename F::Shdr, sh_offset),
             sizeof(typename F::Shdr{}.sh_offset), 0x20);
    const std::string original = ScratchDir() + "/over_header";
    const std::string edited = ScratchDir() + "/over_header_edited";
    WriteBytes(original, image);
    const std::vector<unsigned char> data = pattern(300, 0x29);
    uint32_t sections = 0;
    {
        WritableImage<F> img(original);
        ASSERT_NE(img.h, nullptr);
        ASSERT_NE(F::newScnUndrBss(img.h, data.data(), data.size()).addr, 0u)
            << F::getErrMsg(errNum) << ": " << elfs_getEditRefusal();
        sections = F::getEhdr(img.h)->e_shnum;
        ASSERT_EQ(F::write(img.h, edited.c_str()), 1) << F::getErrMsg(errNum);
    }
    auto after = sectionsByName(edited);
    ASSERT_EQ(after.count(".tlbss"), 1u) << "readelf finds no new section";
    EXPECT_EQ(ReadelfSections(edited).size(), sections);
    std::vector<unsigned char> dump = readelfHexDump(edited, ".tlbss");
    ASSERT_EQ(dump.size(), roundUp256(data.size()));
    dump.resize(data.size());
    EXPECT_EQ(dump, data);
}

template <class F>
size_t phdrAt(const std::vector<unsigned char>& image, uint32_t index)
{
    return GetField(image, offsetof(typename F::Ehdr, e_phoff),
                    sizeof(typename F::Ehdr{}.e_phoff)) +
           index * sizeof(typename F::Phdr);
}

template <class F>
uint64_t phdrField(const std::vector<unsigned char>& image, uint32_t index, size_t at, size_t w)
{
    return GetField(image, phdrAt<F>(image, index) + at, w);
}

// The boot kernel's segments: 2 is the per-CPU one at address 0, 3 the
// one that holds .bss.
template <class F>
void moveSegment2To(std::vector<unsigned char>& image, size_t field)
{
    using P = typename F::Phdr;
    const size_t w = sizeof(typename F::Addr);
    const uint64_t base = phdrField<F>(image, 3, field, w);
    const uint64_t memsz = phdrField<F>(image, 3, offsetof(P, p_memsz), w);
    // Just past the segment's end, where the new section would go.
    PutField(image, phdrAt<F>(image, 2) + field, w, base + memsz + 8);
}

// Section `index` claims `size` file bytes from `offset`.
template <class F>
void claimBytes(std::vector<unsigned char>& image, uint32_t index, uint64_t offset, uint64_t size)
{
    using S = typename F::Shdr;
    PutField(image, headerAt<F>(image, index) + offsetof(S, sh_offset), sizeof(S{}.sh_offset),
             offset);
    PutField(image, headerAt<F>(image, index) + offsetof(S, sh_size), sizeof(S{}.sh_size), size);
}

// Section `index` claims the file bytes that section `other` has.
template <class F>
void claimBytesOf(std::vector<unsigned char>& image, uint32_t index, uint32_t other)
{
    using S = typename F::Shdr;
    const size_t at = headerAt<F>(image, other);
    claimBytes<F>(image, index, GetField(image, at + offsetof(S, sh_offset), sizeof(S{}.sh_offset)),
                  GetField(image, at + offsetof(S, sh_size), sizeof(S{}.sh_size)));
}

struct Refusal {
    const char* what;
    const char* fixture;  // stem; "NN" for the width
    std::function<void(std::vector<unsigned char>&)> spoil;
    uint32_t err;
    const char* reason;  // part of elfs_getEditRefusal()
};

// An edit that cannot be made soundly is refused with its number and a
// reason, and leaves the image as it was.
TYPED_TEST(ElfsEdit, NewSectionThatCannotBeSoundIsRefused)
{
    using F = TypeParam;
    using P = typename F::Phdr;
    const std::vector<Refusal> refusals = {
        {"relocatable object", "objNN.o", [](auto&) {}, ELFS_ERR_NOT_ELF, "executable"},
        {".bss in no LOAD segment", "boot_kernelNN",
         [](auto& im) {
             uint32_t bss = indexNamed<F>(im, ".bss");
             PutField(im, headerAt<F>(im, bss) + offsetof(typename F::Shdr, sh_addr),
                      sizeof(typename F::Addr), 0x7000000);
         },
         ELFS_ERR_SEG_INDEX, "no loadable segment"},
        {"growth over another segment's addresses", "boot_kernelNN",
         [](auto& im) { moveSegment2To<F>(im, offsetof(P, p_vaddr)); }, ELFS_ERR_SEG_INDEX,
         "another segment's addresses"},
        {"growth over another segment's physical addresses", "boot_kernelNN",
         [](auto& im) { moveSegment2To<F>(im, offsetof(P, p_paddr)); }, ELFS_ERR_SEG_INDEX,
         "physical addresses"},
        // The writer lays out header entry 0's bytes as any section's; over
        // the whole file they straddle the growth, and no layout is sound.
        {"header entry 0 claiming the whole file", "boot_kernelNN",
         [](auto& im) { claimBytes<F>(im, 0, 0, im.size()); }, ELFS_ERR_SEG_INDEX, "straddle"},
    };
    const std::vector<unsigned char> data = pattern(40, 3);
    auto add = [&](typename F::Handle* h) { return F::newScnUndrBss(h, data.data(), data.size()); };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        std::string name = r.fixture;
        name.replace(name.find("NN"), 2, std::to_string(F::kBits));
        std::vector<unsigned char> image = ReadBytes(FixturePath(name));
        r.spoil(image);
        const std::string spoiled = ScratchDir() + "/spoiled";
        WriteBytes(spoiled, image);
        WritableImage<F> img(spoiled);
        ASSERT_NE(img.h, nullptr);
        expectRefusalChangesNothing<F>(img.h, add, r.err);
        EXPECT_NE(std::string(elfs_getEditRefusal()).find(r.reason), std::string::npos)
            << elfs_getEditRefusal();
    }
}

// Pairs of sections (by index before the edit, entry 0 and unnamed ones
// included) whose file bytes overlap, by readelf's account. `inserted` is
// the index of the new section in `path`, whose later indices are one up;
// 0 for an unedited file.
std::set<std::pair<uint32_t, uint32_t>> fileOverlapsByIndex(const std::string& path,
                                                            uint32_t inserted)
{
    std::vector<ReadelfSection> all = ReadelfSections(path);
    std::vector<std::pair<uint32_t, ReadelfSection>> old;
    for (const ReadelfSection& s : all) {
        if (inserted != 0 && s.index == inserted) continue;
        old.push_back({inserted != 0 && s.index > inserted ? s.index - 1 : s.index, s});
    }
    std::set<std::pair<uint32_t, uint32_t>> pairs;
    auto bytes = [](const ReadelfSection& s) { return s.type == "NOBITS" ? 0 : s.size; };
    for (size_t i = 0; i < old.size(); ++i) {
        for (size_t j = i + 1; j < old.size(); ++j) {
            const ReadelfSection& a = old[i].second;
            const ReadelfSection& b = old[j].second;
            if (bytes(a) > 0 && bytes(b) > 0 && a.offset < b.offset + bytes(b) &&
                b.offset < a.offset + bytes(a)) {
                pairs.insert(std::minmax(old[i].first, old[j].first));
            }
        }
    }
    return pairs;
}

struct HostileLayout {
    const char* what;
    std::function<void(std::vector<unsigned char>&)> spoil;
};

// Headers that no linker writes, but that load: the edit must still move
// every stretch the writer lays out, so that no two sections' file bytes
// meet that did not before and the new section meets none.
TYPED_TEST(ElfsEdit, NewSectionInHostileLayoutsMeetsNothingNew)
{
    using F = TypeParam;
    const std::vector<HostileLayout> layouts = {
        {"header entry 0 claiming bytes after the growth",
         [](auto& im) { claimBytesOf<F>(im, 0, indexNamed<F>(im, ".symtab")); }},
    };
    const std::vector<unsigned char> data = pattern(300, 0x5c);
    for (const HostileLayout& l : layouts) {
        SCOPED_TRACE(l.what);
        std::vector<unsigned char> image = ReadBytes(FixturePath(F::fixture("boot_kernel")));
        l.spoil(image);
        const std::string original = ScratchDir() + "/hostile";
        const std::string edited = ScratchDir() + "/hostile_edited";
        WriteBytes(original, image);
        uint32_t inserted = 0;
        {
            WritableImage<F> img(original);
            ASSERT_NE(img.h, nullptr);
            ASSERT_NE(F::newScnUndrBss(img.h, data.data(), data.size()).addr, 0u)
                << F::getErrMsg(errNum) << ": " << elfs_getEditRefusal();
            inserted = F::getScnIndex(img.h, ".tlbss");
            ASSERT_EQ(F::write(img.h, edited.c_str()), 1) << F::getErrMsg(errNum);
        }
        EXPECT_EQ(fileOverlapsByIndex(edited, inserted), fileOverlapsByIndex(original, 0));
        const ReadelfSection added = sectionsByName(edited).at(".tlbss");
        std::vector<unsigned char> padded = data;
        padded.resize(roundUp256(data.size()), 0);
        const std::vector<unsigned char> file = ReadBytes(edited);
        ASSERT_LE(added.offset + added.size, file.size());
        EXPECT_TRUE(std::equal(padded.begin(), padded.end(), file.begin() + added.offset));
        for (const ReadelfSection& s : ReadelfSections(edited)) {
            if (s.index == inserted || s.type == "NOBITS") continue;
            EXPECT_FALSE(s.size > 0 && s.offset < added.offset + added.size &&
                         added.offset < s.offset + s.size)
                << ".tlbss meets the file bytes of section " << s.index;
        }
    }
}

// insertData and getAvlblSpaceInScn reach only bytes a loaded program
// has: where .tbss shares its addresses with .init_array, .init_array
// takes them; NOBITS and non-allocated sections are refused.
TYPED_TEST(ElfsEdit, InsertDataOnlyIntoAllocatedSectionsWithFileBytes)
{
    using F = TypeParam;
    const std::string original = FixturePath(F::fixture("static_peek"));
    auto before = sectionsByName(original);
    const ReadelfSection& initArray = before.at(".init_array");
    ASSERT_EQ(before.at(".tbss").addr, initArray.addr) << "the fixture lost its trait";
    WritableImage<F> img(original);
    const std::vector<unsigned char> mark = {0xa1, 0xb2, 0xc3, 0xd4};
    struct Row {
        const char* what;
        uint64_t addr;
    };
    const Row refused[] = {
        {".bss", before.at(".bss").addr},
        {"__libc_freeres_ptrs", before.at("__libc_freeres_ptrs").addr + 4},
        {".comment at address 0", 0x10},
    };
    for (const Row& r : refused) {
        SCOPED_TRACE(r.what);
        errNum = 0;
        EXPECT_EQ(F::insertData(img.h, mark.data(), mark.size(), r.addr), 0);
        EXPECT_EQ(errNum, ELFS_ERR_ADDR_NOT_FOUND);
        errNum = 0;
        EXPECT_EQ(F::getAvlblSpaceInScn(img.h, r.addr), 0u);
        EXPECT_EQ(errNum, ELFS_ERR_ADDR_NOT_FOUND);
    }
    EXPECT_EQ(F::getAvlblSpaceInScn(img.h, initArray.addr), initArray.size);
    ASSERT_EQ(F::insertData(img.h, mark.data(), mark.size(), initArray.addr), 1);
    const std::string edited = ScratchDir() + "/patched";
    ASSERT_EQ(F::write(img.h, edited.c_str()), 1) << F::getErrMsg(errNum);
    std::vector<unsigned char> expected = readelfHexDump(original, ".init_array");
    std::copy(mark.begin(), mark.end(), expected.begin());
    EXPECT_EQ(readelfHexDump(edited, ".init_array"), expected);
    EXPECT_EQ(readelfHexDump(edited, ".comment"), readelfHexDump(original, ".comment"));
}

// insertDataInScn writes into the section chosen, among several that hold
// the address (the ARM kernels' three vector sections at 0xffff0000), and
// refuses a section that cannot take the edit there.
TYPED_TEST(ElfsEdit, InsertDataInAChosenSection)
{
    using F = TypeParam;
    const std::string original = FixturePath(F::fixture("arm_kernel"));
    const std::vector<ReadelfSection> sections = ReadelfSections(original);
    auto indexOf = [&](const std::string& name) {
        for (const ReadelfSection& s : sections) {
            if (s.name == name) return s.index;
        }
        ADD_FAILURE() << "no " << name;
        return 0u;
    };
    WritableImage<F> img(original);
    const std::vector<unsigned char> mark = {0xa1, 0xb2, 0xc3, 0xd4};
    struct Row {
        const char* what;
        uint32_t index;
        uint64_t addr;
        uint32_t err;
    };
    const Row refused[] = {
        {"index 0", 0, 0xffff0000, ELFS_ERR_SCN_INDEX},
        {"past the last section", static_cast<uint32_t>(sections.size()), 0xffff0000,
         ELFS_ERR_SCN_INDEX},
        {"a section that does not hold the address", indexOf(".text"), 0xffff0000,
         ELFS_ERR_ADDR_NOT_FOUND},
        {"NOBITS", indexOf(".bss"), sectionsByName(original).at(".bss").addr,
         ELFS_ERR_ADDR_NOT_FOUND},
        {"not allocated", indexOf(".symtab"), 0, ELFS_ERR_ADDR_NOT_FOUND},
        {"one past the end", indexOf(".vectors"), 0xffff0008, ELFS_ERR_ADDR_NOT_FOUND},
        {"more than the room", indexOf(".vectors"), 0xffff0006, ELFS_ERR_NO_ROOM},
    };
    for (const Row& r : refused) {
        SCOPED_TRACE(r.what);
        errNum = 0;
        EXPECT_EQ(F::insertDataInScn(img.h, r.index, mark.data(), mark.size(), r.addr), 0);
        EXPECT_EQ(errNum, r.err);
    }
    ASSERT_EQ(F::insertDataInScn(img.h, indexOf(".vectors.bhb.bpiall"), mark.data(), mark.size(),
                                 0xffff0004),
              1);
    const std::string edited = ScratchDir() + "/patched";
    ASSERT_EQ(F::write(img.h, edited.c_str()), 1) << F::getErrMsg(errNum);
    for (const char* name : {".vectors", ".vectors.bhb.loop8", ".vectors.bhb.bpiall"}) {
        SCOPED_TRACE(name);
        std::vector<unsigned char> expected = readelfHexDump(original, name);
        if (std::string(name) == ".vectors.bhb.bpiall") {
            std::copy(mark.begin(), mark.end(), expected.begin() + 4);
        }
        EXPECT_EQ(readelfHexDump(edited, name), expected);
    }
}

struct RelWidth {
    unsigned char type;
    uint16_t machine;
    int width;  // -1: refused with err
    uint32_t err;
};

// The examples and the first and last type of every row of each machine.
const RelWidth kRelWidths[] = {
    {0, EM_386, 0, 0},       {5, EM_386, 0, 0},       {22, EM_386, 8, 0},
    {23, EM_386, 8, 0},      {20, EM_386, 16, 0},     {21, EM_386, 16, 0},
    {1, EM_386, 32, 0},      {4, EM_386, 32, 0},      {6, EM_386, 32, 0},
    {19, EM_386, 32, 0},     {24, EM_386, 32, 0},     {32, EM_386, 32, 0},
    {38, EM_386, 32, 0},     {25, EM_386, -1, 36},    {26, EM_386, -1, 36},
    {31, EM_386, -1, 36},    {39, EM_386, -1, 36},    {43, EM_386, -1, 36},
    {44, EM_386, -1, 37},    {255, EM_386, -1, 37},   {0, EM_X86_64, 0, 0},
    {5, EM_X86_64, 0, 0},    {14, EM_X86_64, 8, 0},   {15, EM_X86_64, 8, 0},
    {12, EM_X86_64, 16, 0},  {13, EM_X86_64, 16, 0},  {2, EM_X86_64, 32, 0},
    {4, EM_X86_64, 32, 0},   {9, EM_X86_64, 32, 0},   {11, EM_X86_64, 32, 0},
    {19, EM_X86_64, 32, 0},  {23, EM_X86_64, 32, 0},  {26, EM_X86_64, 32, 0},
    {32, EM_X86_64, 32, 0},  {1, EM_X86_64, 64, 0},   {6, EM_X86_64, 64, 0},
    {8, EM_X86_64, 64, 0},   {16, EM_X86_64, 64, 0},  {18, EM_X86_64, 64, 0},
    {24, EM_X86_64, 64, 0},  {25, EM_X86_64, 64, 0},  {27, EM_X86_64, 64, 0},
    {31, EM_X86_64, 64, 0},  {33, EM_X86_64, 64, 0},  {34, EM_X86_64, -1, 36},
    {38, EM_X86_64, -1, 36}, {39, EM_X86_64, -1, 37}, {0, EM_ARM, 0, 0},
    {7, EM_ARM, 16, 0},      {11, EM_ARM, 16, 0},     {52, EM_ARM, 16, 0},
    {102, EM_ARM, 16, 0},    {103, EM_ARM, 16, 0},    {129, EM_ARM, 16, 0},
    {1, EM_ARM, 32, 0},      {6, EM_ARM, 32, 0},      {8, EM_ARM, 32, 0},
    {10, EM_ARM, 32, 0},     {12, EM_ARM, 32, 0},     {51, EM_ARM, 32, 0},
    {53, EM_ARM, 32, 0},     {101, EM_ARM, 32, 0},    {104, EM_ARM, 32, 0},
    {128, EM_ARM, 32, 0},    {130, EM_ARM, 32, 0},    {131, EM_ARM, 32, 0},
    {132, EM_ARM, -1, 37},   {200, EM_ARM, -1, 37},   {1, 8, -1, 38},
    {0, EM_AARCH64, -1, 38},
};

TEST(ElfsRelSize, WidthsByMachineAndType)
{
    for (const RelWidth& r : kRelWidths) {
        SCOPED_TRACE(testing::Message() << "type " << int{r.type} << " machine " << r.machine);
        errNum = 0;
        EXPECT_EQ(getRelSize(r.type, r.machine), r.width);
        EXPECT_EQ(errNum, r.err);
    }
}

}  // namespace
