// Loading and the section accessors of both ELF families, checked against
// readelf output of real toolchain files.
#include <gtest/gtest.h>
#include <string.h>

#include <map>

#include "elf_test_support.h"
#include "elfs_test_family.h"

namespace {

// Empty on purpose: it only carries the family record to the typed tests as TypeParam.
template <class F>
class ElfsReader : public ::testing::Test {
};
TYPED_TEST_SUITE(ElfsReader, ElfsFamilies);

// Stems without the bit width; imageFile() puts the width where each kind of file has it.
const char* const kImages[] = {"exe", "lib", "obj", "static_addr", "exe-stripped", "twice"};

// The width is not always at the end: "lib" gives lib64.so, "obj" gives obj64.o and "exe-stripped"
// gives exe64-stripped. Other stems just get the number appended.
std::string imageFile(const std::string& stem, int bits)
{
    if (stem == "lib") return FixturePath("lib" + std::to_string(bits) + ".so");
    if (stem == "obj" || stem == "twice") return FixturePath(stem + std::to_string(bits) + ".o");
    if (stem == "exe-stripped") return FixturePath("exe" + std::to_string(bits) + "-stripped");
    return FixturePath(stem + std::to_string(bits));
}

// Derives the expected kind from the type readelf prints. A position-independent executable has
// type DYN and so counts as ELFS_IMAGE_SHARED; a relocatable object matches neither text and falls
// to ELFS_IMAGE_OTHER.
uint32_t readelfKind(const std::string& path)
{
    std::string header = RunCommand("readelf -hW '" + path + "'");
    if (header.find("EXEC (") != std::string::npos) return ELFS_IMAGE_EXEC;
    if (header.find("DYN (") != std::string::npos) return ELFS_IMAGE_SHARED;
    return ELFS_IMAGE_OTHER;
}

TYPED_TEST(ElfsReader, SectionHeadersNamesAndContentsMatchReadelf)
{
    using F = TypeParam;
    for (const char* stem : kImages) {
        std::string path = imageFile(stem, F::kBits);
        SCOPED_TRACE(path);
        OpenImage<F> img(path);
        ASSERT_NE(img.h, nullptr) << F::getErrMsg(errNum);
        std::vector<unsigned char> file = ReadBytes(path);
        std::vector<ReadelfSection> sections = ReadelfSections(path);
        // Fatal, because the per-section checks below make sense only when both sides have the
        // same number of sections.
        ASSERT_EQ(F::getEhdr(img.h)->e_shnum, sections.size());
        EXPECT_EQ(F::getKind(img.h), readelfKind(path));
        for (const ReadelfSection& s : sections) {
            SCOPED_TRACE(s.name);
            auto* sh = F::getShdr(img.h, s.index);
            ASSERT_NE(sh, nullptr);
            EXPECT_EQ(sh->sh_addr, s.addr);
            EXPECT_EQ(sh->sh_offset, s.offset);
            EXPECT_EQ(sh->sh_size, s.size);
            const char* name = F::getScnName(img.h, s.index);
            ASSERT_NE(name, nullptr);
            EXPECT_EQ(std::string(name), s.name);
            // A NOBITS section such as .bss has a size but no bytes in the file, so there is
            // nothing to compare its contents with.
            if (s.size == 0 || s.type == "NOBITS") continue;
            unsigned char* data = F::getData(img.h, s.index);
            ASSERT_NE(data, nullptr);
            // Keeps the memcmp below inside the bytes read from the file.
            ASSERT_LE(s.offset + s.size, file.size());
            EXPECT_EQ(memcmp(data, file.data() + s.offset, s.size), 0);
        }
        // A repeated name resolves to its lowest index, so the name lookups are checked only for
        // names that occur once.
        for (const ReadelfSection& s : UniquelyNamedSections(path)) {
            EXPECT_EQ(F::getScnIndex(img.h, s.name.c_str()), s.index) << s.name;
            // Compares the pointers, not the fields: both lookups must return the same record.
            EXPECT_EQ(F::getShdrByName(img.h, s.name.c_str()), F::getShdr(img.h, s.index));
        }
        errNum = 0;
        // The section count is the first index out of range, since indexes run from 0 to count -
        // 1.
        EXPECT_EQ(F::getShdr(img.h, static_cast<uint32_t>(sections.size())), nullptr);
        EXPECT_EQ(errNum, ELFS_ERR_SCN_INDEX);
    }
}

// The index of the first section from 1 up whose range holds `addr`, by the
// readelf table; 0 when none does.
uint32_t expectedIndexByAddr(const std::vector<ReadelfSection>& sections, uint64_t addr)
{
    for (const ReadelfSection& s : sections) {
        // Subtracts after checking the start, so the end of the range is never computed and cannot
        // overflow. A size of 0 matches nothing. For a section at 0x1000 of size 0x20, 0x101f is
        // inside and 0x1020 is not.
        if (s.index != 0 && s.addr <= addr && addr - s.addr < s.size) return s.index;
    }
    return 0;
}

TYPED_TEST(ElfsReader, AddressLookupsFollowTheSectionRanges)
{
    using F = TypeParam;
    std::string path = FixturePath("static_addr" + std::to_string(F::kBits));
    OpenImage<F> img(path);
    ASSERT_NE(img.h, nullptr);
    std::vector<ReadelfSection> sections = ReadelfSections(path);
    for (const ReadelfSection& s : sections) {
        // Empty sections hold no address, and those at address 0 have no place in memory to look
        // up.
        if (s.index == 0 || s.size == 0 || s.addr == 0) continue;
        SCOPED_TRACE(s.name);
        // First byte, last byte and the address just past the section.
        for (uint64_t addr : {s.addr, s.addr + s.size - 1, s.addr + s.size}) {
            // The address just past a section may belong to the next one or to none, so the
            // expected answer is worked out for each address instead of being taken from s.
            uint32_t want = expectedIndexByAddr(sections, addr);
            auto a = static_cast<typename F::Addr>(addr);
            errNum = 0;
            EXPECT_EQ(F::getScnIndexByAddr(img.h, a), want) << std::hex << addr;
            // An address in a gap must fail in both lookups, and the remaining checks need an
            // owning section.
            if (want == 0) {
                EXPECT_EQ(errNum, ELFS_ERR_ADDR_NOT_FOUND);
                EXPECT_EQ(F::getPtrByAddr(img.h, a), nullptr);
                continue;
            }
            EXPECT_EQ(F::getShdrByAddr(img.h, a), F::getShdr(img.h, want));
            // Uses the section number as a position in the list, so the readelf list must start at
            // section 0 and have no gaps.
            const ReadelfSection& owner = sections[want];
            unsigned char* ptr = F::getPtrByAddr(img.h, a);
            ASSERT_NE(ptr, nullptr);
            // The pointer must lie as far into the contents as the address lies into the section.
            // The next check goes back from the pointer to the same address.
            EXPECT_EQ(ptr, F::getDataByAddr(img.h, a) + (addr - owner.addr));
            EXPECT_EQ(F::getAddrByPtr(img.h, ptr), a);
        }
    }
}

TYPED_TEST(ElfsReader, AddressOfPointerOutsideOrIntoUnaddressedSections)
{
    using F = TypeParam;
    OpenImage<F> img(FixturePath(F::fixture("static_addr")));
    ASSERT_NE(img.h, nullptr);
    unsigned char* comment = F::getDataByName(img.h, ".comment");
    ASSERT_NE(comment, nullptr);
    errNum = 0;
    // The pointer is inside the section's contents, but the section has address 0, so no address
    // can be given. The result 0 is shared with the other failures here; only errNum tells them
    // apart.
    EXPECT_EQ(F::getAddrByPtr(img.h, comment + 1), 0u);
    EXPECT_EQ(errNum, ELFS_ERR_ADDR_ZERO);
    // A local variable lies in none of the image's section buffers.
    int outside = 0;
    EXPECT_EQ(F::getAddrByPtr(img.h, &outside), 0u);
    EXPECT_EQ(errNum, ELFS_ERR_PTR_NOT_FOUND);
    EXPECT_EQ(F::getAddrByPtr(img.h, nullptr), 0u);
    EXPECT_EQ(errNum, ELFS_ERR_NULL_PTR);
}

TYPED_TEST(ElfsReader, RepeatedSectionNameResolvesToLowerIndex)
{
    using F = TypeParam;
    std::string path = FixturePath("twice" + std::to_string(F::kBits) + ".o");
    uint32_t first = 0;
    for (const ReadelfSection& s : ReadelfSections(path)) {
        // Keeps the first hit only; 0 can stand for "not found yet" because section 0 is never
        // named ".dup".
        if (s.name == ".dup" && first == 0) first = s.index;
    }
    ASSERT_NE(first, 0u);
    OpenImage<F> img(path);
    ASSERT_NE(img.h, nullptr);
    EXPECT_EQ(F::getScnIndex(img.h, ".dup"), first);
    unsigned char* data = F::getDataByName(img.h, ".dup");
    ASSERT_NE(data, nullptr);
    // Checking the contents as well shows that the data lookup settles on the same section as the
    // index lookup.
    const unsigned char firstBytes[] = {1, 2, 3, 4};
    EXPECT_EQ(memcmp(data, firstBytes, sizeof firstBytes), 0);
}

TYPED_TEST(ElfsReader, NameLookupsThatFindNothing)
{
    using F = TypeParam;
    OpenImage<F> img(FixturePath(F::fixture("exe")));
    ASSERT_NE(img.h, nullptr);
    // Near misses of ".text", one letter short, one too long and one without the dot, show that
    // only the whole name matches.
    struct Row {
        const char* name;
        uint32_t err;
    } rows[] = {
        {"", ELFS_ERR_NO_SCN_NAME},  // section 0's empty name is never matched
        {".tex", ELFS_ERR_NO_SCN_NAME},  {".textx", ELFS_ERR_NO_SCN_NAME},
        {"text", ELFS_ERR_NO_SCN_NAME},  // a name tail is not a section name
        {nullptr, ELFS_ERR_NO_SCN_NAME},
    };
    for (const Row& r : rows) {
        errNum = 0;
        // Streaming a null char pointer is undefined, so the null row prints a substitute.
        EXPECT_EQ(F::getScnIndex(img.h, r.name), 0u) << (r.name ? r.name : "(null)");
        EXPECT_EQ(errNum, r.err);
    }
    // A null name has its own code here, while getScnIndex() above reports it as a name not found.
    EXPECT_EQ(F::getShdrByName(img.h, nullptr), nullptr);
    EXPECT_EQ(errNum, ELFS_ERR_NULL_CHAR);
    EXPECT_EQ(F::getDataByName(img.h, ".no-such"), nullptr);
    EXPECT_EQ(errNum, ELFS_ERR_NO_SCN_NAME);
}

TYPED_TEST(ElfsReader, MissingSectionNameTable)
{
    using F = TypeParam;
    std::vector<unsigned char> bytes = ReadBytes(FixturePath(F::fixture("exe")));
    typename F::Ehdr e;
    memcpy(&e, bytes.data(), sizeof e);
    // Index 0 is the reserved undefined section, which in ELF means that the file has no section
    // name table.
    e.e_shstrndx = 0;
    memcpy(bytes.data(), &e, sizeof e);
    std::string path = ScratchDir() + "/no-shstrtab";
    WriteBytes(path, bytes);
    OpenImage<F> img(path);
    ASSERT_NE(img.h, nullptr);
    errNum = 0;
    EXPECT_EQ(F::getScnName(img.h, 1), nullptr);
    EXPECT_EQ(errNum, ELFS_ERR_NO_SHSTRTAB);
    errNum = 0;
    EXPECT_EQ(F::getScnIndex(img.h, ".text"), 0u);
    EXPECT_EQ(errNum, ELFS_ERR_NO_SHSTRTAB);
    // Without names no symbol table can be found.
    EXPECT_EQ(F::getSymByName(img.h, "main"), nullptr);
    EXPECT_EQ(errNum, ELFS_ERR_NO_SYM_SCN);
}

TYPED_TEST(ElfsReader, NullHandleIsRefusedByEveryAccessor)
{
    using F = TypeParam;
    using H = typename F::Handle;
    // Gives getAddrByPtr() a pointer that is not null, so that the null handle is the only thing
    // wrong with the call.
    int probe = 0;
    // Each entry returns true when the accessor gave its failure value. The last two pass a null
    // symbol too and still expect ELFS_ERR_NULL_ELFS, so the handle has to be checked before the
    // other argument.
    std::vector<std::function<bool(H*)>> calls = {
        [](H* h) { return F::getEhdr(h) == nullptr; },
        [](H* h) { return F::getShdr(h, 0) == nullptr; },
        [](H* h) { return F::getData(h, 0) == nullptr; },
        [](H* h) { return F::getKind(h) == 0; },
        [](H* h) { return F::getScnName(h, 0) == nullptr; },
        [](H* h) { return F::getScnIndex(h, ".text") == 0; },
        [](H* h) { return F::getShdrByName(h, ".text") == nullptr; },
        [](H* h) { return F::getDataByName(h, ".text") == nullptr; },
        [](H* h) { return F::getShdrByAddr(h, 1) == nullptr; },
        [](H* h) { return F::getDataByAddr(h, 1) == nullptr; },
        [](H* h) { return F::getScnIndexByAddr(h, 1) == 0; },
        [](H* h) { return F::getPtrByAddr(h, 1) == nullptr; },
        [&probe](H* h) { return F::getAddrByPtr(h, &probe) == 0; },
        [](H* h) { return F::getSymByName(h, "main") == nullptr; },
        [](H* h) { return F::getScnIndexBySymName(h, "main") == 0; },
        [](H* h) { return F::getSymIndexByName(h, "main") == 0; },
        [](H* h) { return F::getSymName(h, 1) == nullptr; },
        [](H* h) { return F::getShdrBySym(h, nullptr) == nullptr; },
        [](H* h) { return F::getNameBySym(h, nullptr) == nullptr; },
    };
    for (size_t i = 0; i < calls.size(); ++i) {
        errNum = 0;
        EXPECT_TRUE(calls[i](nullptr)) << "call " << i;
        EXPECT_EQ(errNum, ELFS_ERR_NULL_ELFS) << "call " << i;
    }
    // A value other than 0 is set first, so that both setting an error and clearing it would be
    // noticed.
    errNum = 7;
    EXPECT_EQ(F::end(nullptr), 0);
    EXPECT_EQ(errNum, 7u);  // end sets no error
}

TEST(ElfsMessages, TableAndFallback)
{
    // Number 43 has the last text and 44 is the first number without one, so the pair marks the
    // table's edge; 1000 lies far past it.
    struct Row {
        uint32_t number;
        const char* text;
    } rows[] = {
        {0, "No error"},
        {19, "IO error: It's not shared library or executable elf file"},
        {33, "not in range of section "},
        {36, "Size of relocation unknown for this type "},
        {43, "Section header not found"},
        {44, "Unknown error number"},
        {1000, "Unknown error number"},
    };
    for (const Row& r : rows) {
        EXPECT_STREQ(elfs32_getErrMsg(r.number), r.text);
        EXPECT_STREQ(elfs64_getErrMsg(r.number), r.text);
    }
    // Set once and read through both getters, which shows that they share a single error number.
    errNum = 21;
    EXPECT_EQ(elfs32_getErrNum(), 21u);
    EXPECT_EQ(elfs_getErrNum(), 21u);
}

TEST(ElfsIdent, ClassAndByteOrderBytes)
{
    std::string dir = ScratchDir();
    // Changes only the class and byte order bytes of a real file, so any difference in the answers
    // comes from those two bytes.
    auto withIdent = [&](const char* name, unsigned char cls, unsigned char data) {
        std::vector<unsigned char> bytes = ReadBytes(FixturePath("exe64"));
        bytes[EI_CLASS] = cls;
        bytes[EI_DATA] = data;
        WriteBytes(dir + "/" + name, bytes);
        return dir + "/" + name;
    };
    // The file has the whole magic but ends just before the class byte at index 4, so neither
    // question can be answered.
    std::string fourBytes = dir + "/four";
    WriteBytes(fourBytes, {0x7f, 'E', 'L', 'F'});
    // The two bytes are judged separately: class 3 is unknown and gives -1, while byte order 2 in
    // the same file still gives 1 for big endian. A file that is too short or missing gives -1 for
    // both.
    struct Row {
        std::string path;
        int bit64;
        int bigEndian;
    } rows[] = {
        {FixturePath("exe64"), 1, 0},
        {FixturePath("exe32"), 0, 0},
        {withIdent("class3-msb", 3, 2), -1, 1},
        {withIdent("class0-data0", 0, 0), -1, -1},
        {fourBytes, -1, -1},
        {dir + "/missing", -1, -1},
    };
    // Set before the loop and checked after it: these functions report failure by returning -1 and
    // leave errNum as it was.
    errNum = 5;
    for (const Row& r : rows) {
        EXPECT_EQ(check_bit64(r.path.c_str()), r.bit64) << r.path;
        EXPECT_EQ(check_bigendian(r.path.c_str()), r.bigEndian) << r.path;
    }
    EXPECT_EQ(check_bit64(nullptr), -1);
    EXPECT_EQ(errNum, 5u);
}

}  // namespace
