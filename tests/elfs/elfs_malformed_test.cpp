// Truncated, corrupt and hostile images: each row patches a copy of a real
// fixture and says what loading must report, or what the loaded image must
// still answer without reading outside what the file holds.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <type_traits>

#include "elf_test_support.h"
#include "elfs_any.h"
#include "elfs_test_family.h"

namespace {

// A copy of a fixture being patched, with the fixture's readelf sections
// to find sections by name.
template <class F>
struct Patch {
    // Holds the whole file image. Edits stay in memory until written() saves them, and tests
    // compare loaded data against this copy afterwards.
    std::vector<unsigned char> bytes;
    // Comes from the untouched fixture, so indexOf() still finds a section after a patch has
    // damaged the name table inside bytes.
    std::vector<ReadelfSection> sections;

    // Copies the header out, lets the callback change it and copies it back. memcpy is used
    // because the byte vector holds no Ehdr object to point at. The vector must still hold a whole
    // header, so a row that shortens the file must not call this afterwards.
    template <class Edit>
    void ehdr(Edit edit)
    {
        typename F::Ehdr e;
        memcpy(&e, bytes.data(), sizeof e);
        edit(e);
        memcpy(bytes.data(), &e, sizeof e);
    }
    // The first section of that name wins. A missing name is a non-fatal failure and yields 0, so
    // the caller carries on with section 0's header and the test is still marked as failed.
    uint32_t indexOf(const std::string& name) const
    {
        for (const ReadelfSection& s : sections) {
            if (s.name == name) return s.index;
        }
        ADD_FAILURE() << "no section " << name;
        return 0;
    }
    // Uses e_shoff and e_shentsize as they stand in the patched bytes, so an earlier ehdr() edit
    // of either moves where shdr() and header() look. With e_shoff 0x3000 and 64-byte entries,
    // index 5 gives 0x3000 + 5 * 64 = 0x3140.
    size_t shdrOffset(uint32_t index)
    {
        typename F::Ehdr e;
        memcpy(&e, bytes.data(), sizeof e);
        return static_cast<size_t>(e.e_shoff) + static_cast<size_t>(index) * e.e_shentsize;
    }
    // Changes only the section's header entry; the contents stay where they were in the file. That
    // is how a row makes a header claim an offset or size the file does not back.
    template <class Edit>
    void shdr(const std::string& name, Edit edit)
    {
        size_t at = shdrOffset(indexOf(name));
        typename F::Shdr s;
        memcpy(&s, bytes.data() + at, sizeof s);
        edit(s);
        memcpy(bytes.data() + at, &s, sizeof s);
    }
    // Returns a copy taken from the patched bytes, so it reflects earlier shdr() edits, and
    // changing the result does not alter the image.
    typename F::Shdr header(const std::string& name)
    {
        typename F::Shdr s;
        memcpy(&s, bytes.data() + shdrOffset(indexOf(name)), sizeof s);
        return s;
    }
};

// Reads the fixture from disk on each call, so a test that calls this once per row starts each row
// undamaged.
template <class F>
Patch<F> patchOf(const std::string& fixture)
{
    std::string path = FixturePath(fixture);
    return Patch<F>{ReadBytes(path), ReadelfSections(path)};
}

template <class F>
std::string written(Patch<F>& p, const std::string& name)
{
    std::string path = ScratchDir() + "/" + name;
    WriteBytes(path, p.bytes);
    return path;
}

// Empty on purpose: it only carries the family record, so that each TYPED_TEST below runs once per
// type in ElfsFamilies with that record as TypeParam.
template <class F>
class ElfsMalformed : public ::testing::Test {
};
TYPED_TEST_SUITE(ElfsMalformed, ElfsFamilies);

TYPED_TEST(ElfsMalformed, LoadingRefusesWhatTheFileCannotBack)
{
    using F = TypeParam;
    using E = typename F::Ehdr;
    struct Row {
        const char* what;
        std::function<void(Patch<F>&)> patch;
        uint32_t err;
    };
    // Lies 8 below the top of the family's offset field, 0xfffffff7 for 32 bits. Adding a table's
    // size to it in the same width would wrap to a small number and look as if it fits, so the
    // loader has to judge the offset by itself.
    uint64_t far = F::kBits == 64 ? UINT64_MAX - 8 : UINT32_MAX - 8;
    // The expected code tells how far loading got. SEEK means the table starts beyond the file,
    // READ that it starts inside but runs out, and ALLOC that the count or entry size was refused
    // before reading. So e_phnum 32768 ends in ALLOC, while 32767 passes that limit and fails in
    // READ, since 32767 entries of 56 bytes need 1834952 bytes. An offset of file size - 8 leaves
    // 8 bytes, less than one entry in either family.
    const std::vector<Row> rows = {
        {"shorter than its header", [](Patch<F>& p) { p.bytes.resize(sizeof(E) - 1); },
         ELFS_ERR_READ_EHDR},
        {"empty file", [](Patch<F>& p) { p.bytes.clear(); }, ELFS_ERR_READ_EHDR},
        {"wrong magic", [](Patch<F>& p) { p.bytes[EI_MAG1] = 'X'; }, ELFS_ERR_NOT_ELF},
        {"core file", [](Patch<F>& p) { p.ehdr([](E& e) { e.e_type = ET_CORE; }); },
         ELFS_ERR_NOT_ELF},
        {"e_phoff past the end",
         [](Patch<F>& p) { p.ehdr([&](E& e) { e.e_phoff = p.bytes.size() + 1; }); },
         ELFS_ERR_SEEK_PHDR},
        {"e_phoff at the top of the range",
         [far](Patch<F>& p) { p.ehdr([&](E& e) { e.e_phoff = far; }); }, ELFS_ERR_SEEK_PHDR},
        {"program headers run past the end",
         [](Patch<F>& p) { p.ehdr([&](E& e) { e.e_phoff = p.bytes.size() - 8; }); },
         ELFS_ERR_READ_PHDR},
        {"e_phnum at the limit", [](Patch<F>& p) { p.ehdr([](E& e) { e.e_phnum = 32768; }); },
         ELFS_ERR_ALLOC_PHDR},
        {"e_phnum 0xffff", [](Patch<F>& p) { p.ehdr([](E& e) { e.e_phnum = 0xffff; }); },
         ELFS_ERR_ALLOC_PHDR},
        {"e_phnum just below the limit",
         [](Patch<F>& p) { p.ehdr([](E& e) { e.e_phnum = 32767; }); }, ELFS_ERR_READ_PHDR},
        {"e_phentsize below an entry", [](Patch<F>& p) { p.ehdr([](E& e) { e.e_phentsize = 8; }); },
         ELFS_ERR_ALLOC_PHDR},
        {"e_shoff past the end",
         [](Patch<F>& p) { p.ehdr([&](E& e) { e.e_shoff = p.bytes.size() + 1; }); },
         ELFS_ERR_SEEK_SHDR},
        {"e_shoff at the top of the range",
         [far](Patch<F>& p) { p.ehdr([&](E& e) { e.e_shoff = far; }); }, ELFS_ERR_SEEK_SHDR},
        {"section headers run past the end",
         [](Patch<F>& p) { p.ehdr([&](E& e) { e.e_shoff = p.bytes.size() - 8; }); },
         ELFS_ERR_READ_SHDR},
        {"e_shnum at the limit", [](Patch<F>& p) { p.ehdr([](E& e) { e.e_shnum = 32768; }); },
         ELFS_ERR_ALLOC_SCN},
        {"e_shnum 0xffff", [](Patch<F>& p) { p.ehdr([](E& e) { e.e_shnum = 0xffff; }); },
         ELFS_ERR_ALLOC_SCN},
        {"e_shnum just below the limit",
         [](Patch<F>& p) { p.ehdr([](E& e) { e.e_shnum = 32767; }); }, ELFS_ERR_READ_SHDR},
        {"e_shentsize below an entry", [](Patch<F>& p) { p.ehdr([](E& e) { e.e_shentsize = 4; }); },
         ELFS_ERR_ALLOC_SCN},
    };
    for (const Row& r : rows) {
        Patch<F> p = patchOf<F>(F::fixture("exe"));
        r.patch(p);
        std::string path = written(p, "bad");
        // Cleared for each row so that the code left by the previous row cannot satisfy the check
        // below.
        errNum = 0;
        typename F::Handle* h = F::start(path.c_str());
        EXPECT_EQ(h, nullptr) << r.what;
        EXPECT_EQ(errNum, r.err) << r.what << ": " << F::getErrMsg(errNum);
        // A refused load leaves h null, which end() accepts. If a row loads against expectation,
        // this still releases the handle.
        F::end(h);
    }
    errNum = 0;
    EXPECT_EQ(F::start("/nonexistent/image"), nullptr);
    EXPECT_EQ(errNum, ELFS_ERR_OPEN_FILE);
}

// The offset is 2^63, one more than the largest signed 64-bit file position, so the seek to the
// section fails and the whole load is refused. There is no 32-bit counterpart because a 32-bit
// sh_offset cannot hold the value.
TEST(ElfsMalformed64, SectionOffsetNoFilePositionCanTake)
{
    Patch<Family64> p = patchOf<Family64>("exe64");
    p.shdr(".comment", [](Elf64_Shdr& s) { s.sh_offset = 0x8000000000000000ull; });
    std::string path = written(p, "huge-offset");
    errNum = 0;
    EXPECT_EQ(elfs64_start(path.c_str(), 0), nullptr);
    EXPECT_EQ(errNum, ELFS_ERR_SEEK_SCN);
}

// Unlike a bad header table, a section that the file does not fully back must not stop loading.
// The buffer has the full sh_size: the bytes the file holds come first and zeros fill the rest.
TYPED_TEST(ElfsMalformed, ContentsPastTheEndOfTheFileReadAsZeros)
{
    using F = TypeParam;
    using S = typename F::Shdr;
    struct Row {
        const char* what;
        uint64_t offsetFromEnd;  // sh_offset = file size - this (0: at the end)
        bool pastEnd;            // sh_offset beyond the end instead
        uint64_t size;
    } rows[] = {
        {"runs past the end", 16, false, 64},
        {"starts at the end", 0, false, 32},
        {"starts past the end", 0, true, 32},
        {"larger than the whole file", 100, false, 1u << 24},
    };
    for (const Row& r : rows) {
        Patch<F> p = patchOf<F>(F::fixture("exe"));
        // Taken before the header edit, which overwrites bytes in place and so leaves the length
        // as it is.
        uint64_t fileSize = p.bytes.size();
        // For the first row this gives file size - 16 with a section size of 64: 16 bytes come
        // from the file and the other 48 must be zero.
        uint64_t off = r.pastEnd ? fileSize + 4096 : fileSize - r.offsetFromEnd;
        p.shdr(".comment", [&](S& s) {
            s.sh_offset = static_cast<decltype(s.sh_offset)>(off);
            s.sh_size = static_cast<decltype(s.sh_size)>(r.size);
        });
        std::string path = written(p, "tail");
        OpenImage<F> img(path);
        ASSERT_NE(img.h, nullptr) << r.what;
        unsigned char* data = F::getDataByName(img.h, ".comment");
        ASSERT_NE(data, nullptr) << r.what;
        // Counts the bytes the file can supply, 100 of the 1 << 24 in the last row. An offset at
        // or past the end gives 0, which also keeps the subtraction from going below zero.
        uint64_t have = off < fileSize ? fileSize - off : 0;
        // With nothing to compare, the source offset falls back to 0, so no pointer past the end
        // of the vector is formed.
        EXPECT_EQ(memcmp(data, p.bytes.data() + (off < fileSize ? off : 0), have), 0) << r.what;
        // Collects the result in one flag, so a wrong 16 MiB buffer gives one failure instead of
        // one per byte.
        bool zeros = true;
        for (uint64_t i = have; i < r.size; ++i) zeros = zeros && data[i] == 0;
        EXPECT_TRUE(zeros) << r.what;
    }
}

// The two families part here because of the size, not the offset. The 64-bit size 0x100000000 is
// one more than 32 bits can count, so the contents are refused. The 32-bit size 0x200 is small
// enough to allocate and reads as zeros.
TYPED_TEST(ElfsMalformed, SectionSizeWiderThanAnyBuffer)
{
    using F = TypeParam;
    using S = typename F::Shdr;
    Patch<F> p = patchOf<F>(F::fixture("exe"));
    // Offset and size wrap past the top of the offset range when added.
    p.shdr(".comment", [](S& s) {
        // The 64-bit offset is still a valid signed file position, so the load succeeds, unlike
        // with 0x8000000000000000. In 32 bits, 0xffffff00 + 0x200 wraps to 0x100, which an end
        // check done in that width would take for a place inside the file.
        s.sh_offset = static_cast<decltype(s.sh_offset)>(F::kBits == 64 ? 0x7fffffffffffff00ull
                                                                        : 0xffffff00u);
        s.sh_size = static_cast<decltype(s.sh_size)>(F::kBits == 64 ? 0x100000000ull : 0x200u);
    });
    std::string path = written(p, "wrap");
    OpenImage<F> img(path);
    ASSERT_NE(img.h, nullptr);
    // The load has succeeded, so the error must come from asking for this one section's data.
    errNum = 0;
    unsigned char* data = F::getDataByName(img.h, ".comment");
    if (F::kBits == 64) {
        EXPECT_EQ(data, nullptr);  // a 32-bit record size cannot hold it
        EXPECT_EQ(errNum, ELFS_ERR_ALLOC_SCN_DATA);
    } else {
        ASSERT_NE(data, nullptr);
        // Index 0 and index 0x1ff are the two ends of the 0x200-byte buffer, so the buffer must
        // have the claimed size and not the wrapped one.
        EXPECT_EQ(data[0], 0);
        EXPECT_EQ(data[0x1ff], 0);
    }
    // The rest of the image is unaffected.
    EXPECT_NE(F::getSymByName(img.h, "main"), nullptr);
}

// Three separate images, in each of which the name table is unusable in a different way. All three
// must load, because a bad name table shows up only when a name is asked for.
TYPED_TEST(ElfsMalformed, BrokenSectionNameTables)
{
    using F = TypeParam;
    using E = typename F::Ehdr;
    using S = typename F::Shdr;
    {
        Patch<F> p = patchOf<F>(F::fixture("exe"));
        // The index lies above the fixture's section count, so no section can serve as the name
        // table.
        p.ehdr([](E& e) { e.e_shstrndx = 0xfff0; });
        OpenImage<F> img(written(p, "shstrndx-range"));
        ASSERT_NE(img.h, nullptr);
        errNum = 0;
        EXPECT_EQ(F::getShdrByName(img.h, ".text"), nullptr);
        EXPECT_EQ(errNum, ELFS_ERR_NO_SHSTRTAB);
    }
    {
        // The name table is the code: every name must still end inside it.
        Patch<F> p = patchOf<F>(F::fixture("exe"));
        uint32_t text = p.indexOf(".text");
        p.ehdr([&](E& e) { e.e_shstrndx = static_cast<decltype(e.e_shstrndx)>(text); });
        OpenImage<F> img(written(p, "shstrndx-text"));
        ASSERT_NE(img.h, nullptr);
        const auto* base = reinterpret_cast<const char*>(F::getData(img.h, text));
        ASSERT_NE(base, nullptr);
        uint64_t size = p.header(".text").sh_size;
        // The name offsets were meant for another table, so they land anywhere in the code bytes.
        // A null answer is accepted. For any other, offset plus length may equal the size at most,
        // which puts the terminator no further than the byte right after the contents.
        for (uint32_t i = 0; i < p.sections.size(); ++i) {
            const char* name = F::getScnName(img.h, i);
            if (name == nullptr) continue;
            EXPECT_LE(static_cast<uint64_t>(name - base) + strlen(name), size);
        }
        // The result depends on what the code bytes happen to spell, so nothing is expected of it;
        // the call only has to return.
        F::getSymByName(img.h, "main");
    }
    {
        // A name offset at the end of the table, and a table without its
        // final zero byte.
        Patch<F> p = patchOf<F>(F::fixture("exe"));
        // Read before the patches below, which need the table's offset and size.
        S names = p.header(".shstrtab");
        // An offset equal to the table's size is the first one outside it: in a table of 250 bytes
        // the valid offsets are 0 to 249. The boundary itself must be refused.
        p.shdr(".text", [&](S& s) { s.sh_name = static_cast<uint32_t>(names.sh_size); });
        p.bytes[names.sh_offset + names.sh_size - 1] = 'X';
        OpenImage<F> img(written(p, "shstrtab-unterminated"));
        ASSERT_NE(img.h, nullptr);
        errNum = 0;
        EXPECT_EQ(F::getScnName(img.h, p.indexOf(".text")), nullptr);
        EXPECT_EQ(errNum, ELFS_ERR_OUT_OF_SCN);
        // The section is still there, but its own name can no longer be read, so a search by name
        // has nothing to match.
        EXPECT_EQ(F::getScnIndex(img.h, ".text"), 0u);
        // The last name lost its terminator inside the table: no match, but
        // its text still ends in the buffer.
        uint32_t lastNamed = 0;
        std::string lastName;
        for (const ReadelfSection& s : p.sections) {
            // Looks for the section whose terminator was the table's last byte. With ".comment" at
            // offset 241 in a 250-byte table, 241 + 8 + 1 = 250. Section 0 is skipped because its
            // name is empty.
            if (s.index != 0 && p.header(s.name).sh_name + s.name.size() + 1 == names.sh_size) {
                lastNamed = s.index;
                lastName = s.name;
            }
        }
        // If no name ended exactly at the end of the table, the overwritten byte would have
        // damaged no section's name and the checks below would prove nothing.
        ASSERT_NE(lastNamed, 0u);
        EXPECT_EQ(F::getScnIndex(img.h, lastName.c_str()), 0u) << lastName;
        const char* name = F::getScnName(img.h, lastNamed);
        ASSERT_NE(name, nullptr);
        // The stored text has grown by the patched byte, for example from ".comment" to
        // ".commentX". The zero that ends it can only come from after the table's own contents.
        EXPECT_EQ(std::string(name), lastName.substr(0, lastName.size()) + "X");
    }
}

// The index of a readelf symbol by name in a table.
uint64_t positionOf(const std::string& path, const std::string& table, const std::string& name)
{
    // Reads the unpatched fixture, so the position stays right for a patched copy as long as the
    // patch does not reorder the table. The first match is taken; a missing symbol fails the test
    // and yields 0.
    for (const ReadelfSymbol& s : ReadelfSymbols(path)) {
        if (s.table == table && s.name == name) return s.position;
    }
    ADD_FAILURE() << "no symbol " << name;
    return 0;
}

TYPED_TEST(ElfsMalformed, BrokenSymbolTables)
{
    using F = TypeParam;
    using S = typename F::Shdr;
    using Y = typename F::Sym;
    const std::string fixture = FixturePath(F::fixture("exe"));
    // The field err is compared only when found is false; rows that expect a match leave it 0.
    struct Row {
        const char* what;
        std::function<void(Patch<F>&)> patch;
        const char* name;
        bool found;
        uint32_t err;
    };
    // An entry size other than sizeof(Y) makes the table unusable, but a bad total size does not.
    // A size one byte short loses only the last entry: with 16-byte entries, 1599 bytes still hold
    // 99 whole ones. The inflated sizes must not hide "main" either, since the real entries and
    // strings come before the zeros.
    const std::vector<Row> rows = {
        {"sh_entsize 0", [](Patch<F>& p) { p.shdr(".symtab", [](S& s) { s.sh_entsize = 0; }); },
         "main", false, ELFS_ERR_NO_SYM_NAME},
        {"sh_entsize not the entry size",
         [](Patch<F>& p) { p.shdr(".symtab", [](S& s) { s.sh_entsize = sizeof(Y) + 1; }); }, "main",
         false, ELFS_ERR_NO_SYM_NAME},
        {"size not a multiple of the entry",
         [](Patch<F>& p) { p.shdr(".symtab", [](S& s) { s.sh_size -= 1; }); }, "main", true, 0},
        {"no .strtab",
         [](Patch<F>& p) {
             S names = p.header(".shstrtab");
             // The + 1 steps over the dot, so the "s" is overwritten. The name keeps its length
             // and terminator, and the other names in the table keep their offsets.
             size_t at = names.sh_offset + p.header(".strtab").sh_name + 1;
             p.bytes[at] = 'X';  // ".strtab" becomes ".Xtrtab"
         },
         "main", false, ELFS_ERR_NO_SYM_SCN},
        {"name offset at the table's end",
         [&fixture](Patch<F>& p) {
             S symtab = p.header(".symtab");
             uint32_t strSize = static_cast<uint32_t>(p.header(".strtab").sh_size);
             uint64_t pos = positionOf(fixture, ".symtab", "main");
             // Adds up the table's file offset, the entries before "main" and the field's place in
             // an entry. Storing strSize there gives the symbol the first offset outside the
             // string table, so it no longer has a readable name.
             size_t at = symtab.sh_offset + pos * sizeof(Y) + offsetof(Y, st_name);
             PutField(p.bytes, at, 4, strSize);
         },
         "main", false, ELFS_ERR_NO_SYM_NAME},
        {"symbol table claiming far more than the file holds",
         [](Patch<F>& p) {
             // Rounds 1 GiB down to whole entries, so that only the size is false and not the
             // division. With 24-byte entries the remainder is 16, giving 0x3ffffff0; with 16-byte
             // entries nothing is cut.
             p.shdr(".symtab", [](S& s) { s.sh_size = 0x40000000u - 0x40000000u % sizeof(Y); });
         },
         "main", true, 0},
        {"string table claiming far more than the file holds",
         [](Patch<F>& p) { p.shdr(".strtab", [](S& s) { s.sh_size = 0x40000000u; }); }, "main",
         true, 0},
        {"symbol table typed as a string table, at an odd offset",
         [](Patch<F>& p) {
             S symtab = p.header(".symtab");
             // The entries are copied out first because a vector may not insert a range of its own
             // elements.
             std::vector<unsigned char> entries(
                 p.bytes.begin() + symtab.sh_offset,
                 p.bytes.begin() + symtab.sh_offset + symtab.sh_size);
             // Makes the append position odd: a file of 1000 bytes gets one pad byte and the copy
             // starts at 1001. Appending at the end leaves the header tables where e_shoff and
             // e_phoff say.
             if (p.bytes.size() % 2 == 0) p.bytes.push_back(0);
             const size_t odd = p.bytes.size();
             p.bytes.insert(p.bytes.end(), entries.begin(), entries.end());
             p.shdr(".symtab", [odd](S& s) {
                 s.sh_type = SHT_STRTAB;
                 s.sh_offset = odd;
             });
         },
         "main", true, 0},
        {"string table without its final zero",
         [](Patch<F>& p) {
             S strtab = p.header(".strtab");
             // Damages only the last string in the table, so "main" is still expected. The walk
             // below then checks that the last string also ends.
             p.bytes[strtab.sh_offset + strtab.sh_size - 1] = 'X';
         },
         "main", true, 0},
    };
    for (const Row& r : rows) {
        Patch<F> p = patchOf<F>(F::fixture("exe"));
        r.patch(p);
        OpenImage<F> img(written(p, "symtab"));
        ASSERT_NE(img.h, nullptr) << r.what;
        errNum = 0;
        Y* sym = F::getSymByName(img.h, r.name);
        EXPECT_EQ(sym != nullptr, r.found) << r.what;
        if (!r.found) {
            EXPECT_EQ(errNum, r.err) << r.what << ": " << F::getErrMsg(errNum);
        }
        // Every entry's name, whatever its offset, ends inside its buffer.
        auto* symtab = F::getShdrByName(img.h, ".symtab");
        unsigned char* entries = F::getDataByName(img.h, ".symtab");
        ASSERT_NE(entries, nullptr);
        // Two rows claim about 1 GiB of entries. Anything beyond the file's length reads as zeros,
        // so the walk stops there instead of visiting tens of millions of empty entries.
        const uint64_t walked = std::min<uint64_t>(symtab->sh_size, p.bytes.size());
        for (uint64_t off = 0; off + sizeof(Y) <= walked; off += sizeof(Y)) {
            const char* name = F::getNameBySym(img.h, reinterpret_cast<Y*>(entries + off));
            // Null is an accepted answer, for instance for the symbol whose name offset was moved
            // outside the string table. Only a returned pointer has to end within a bounded
            // length.
            if (name != nullptr) {
                EXPECT_LT(strlen(name), 4096u);
            }
        }
    }
}

// The 32-bit family stops at a ".symtab" without usable contents; the
// 64-bit family goes on to the dynamic tables.
TYPED_TEST(ElfsMalformed, EmptyStaticTableAndTheDynamicFallback)
{
    using F = TypeParam;
    // The bit width sits in the middle of this name, as in "lib64.so", so F::fixture(), which
    // appends it, cannot build it.
    Patch<F> p = patchOf<F>(std::string("lib") + std::to_string(F::kBits) + ".so");
    // The header and its name remain, so a search by name still finds ".symtab"; only its contents
    // are gone.
    p.shdr(".symtab", [](typename F::Shdr& s) { s.sh_size = 0; });
    OpenImage<F> img(written(p, "empty-symtab"));
    ASSERT_NE(img.h, nullptr);
    errNum = 0;
    auto* sym = F::getSymByName(img.h, "exported_function");
    if (F::kBits == 64) {
        ASSERT_NE(sym, nullptr);
        // The symbol must belong to the dynamic table, which shows that the answer came from the
        // fallback.
        EXPECT_EQ(F::getShdrBySym(img.h, sym), F::getShdrByName(img.h, ".dynsym"));
    } else {
        EXPECT_EQ(sym, nullptr);
        EXPECT_EQ(errNum, ELFS_ERR_NO_SYM_SCN);
    }
}

TYPED_TEST(ElfsMalformed, AddressRangesThatWrap)
{
    using F = TypeParam;
    using A = typename F::Addr;
    const A top = static_cast<A>(~A(0));
    Patch<F> p = patchOf<F>(F::fixture("static_addr"));
    p.shdr(".comment", [&](typename F::Shdr& s) {
        // Only 16 addresses, top - 0xf to top, exist in this range. The other 0xf0 would be 0 to
        // 0xef if the end wrapped, which is why 0x10 is probed below. Its distance from the start,
        // taken modulo the address width, is 0x20 and thus below 0x100, so a lookup must also
        // check that the address is not below the start.
        s.sh_addr = top - 0xf;
        s.sh_size = 0x100;
    });
    uint32_t comment = p.indexOf(".comment");
    OpenImage<F> img(written(p, "wrap-addr"));
    ASSERT_NE(img.h, nullptr);
    EXPECT_EQ(F::getScnIndexByAddr(img.h, top - 1), comment);
    EXPECT_EQ(F::getScnIndexByAddr(img.h, top), comment);
    // The part of the range past the top does not wrap round to 0.
    EXPECT_NE(F::getScnIndexByAddr(img.h, 0x10), comment);
    unsigned char* ptr = F::getPtrByAddr(img.h, top);
    ASSERT_NE(ptr, nullptr);
    // The last address is 0xf bytes from the section's start, top - (top - 0xf).
    EXPECT_EQ(ptr, F::getData(img.h, comment) + 0xf);
}

// An image without either table still loads. With both counts 0, even index 0 is out of range, and
// address, name and symbol lookups each report their own error.
TYPED_TEST(ElfsMalformed, NoSectionsOrProgramHeaders)
{
    using F = TypeParam;
    using E = typename F::Ehdr;
    Patch<F> p = patchOf<F>(F::fixture("exe"));
    p.ehdr([](E& e) {
        e.e_shnum = 0;
        e.e_phnum = 0;
        e.e_shoff = ~decltype(e.e_shoff)(0);  // never read with no entries
    });
    OpenImage<F> img(written(p, "empty-tables"));
    ASSERT_NE(img.h, nullptr);
    errNum = 0;
    EXPECT_EQ(F::getShdr(img.h, 0), nullptr);
    EXPECT_EQ(errNum, ELFS_ERR_SCN_INDEX);
    EXPECT_EQ(F::getPhdr(img.h, 0), nullptr);
    EXPECT_EQ(errNum, ELFS_ERR_SEG_INDEX);
    // Index 0 is also the "not found" result, so the error code below is what tells the reason.
    EXPECT_EQ(F::getScnIndexByAddr(img.h, 0x1000), 0u);
    EXPECT_EQ(errNum, ELFS_ERR_ADDR_NOT_FOUND);
    EXPECT_EQ(F::getSymByName(img.h, "main"), nullptr);
    EXPECT_EQ(errNum, ELFS_ERR_NO_SYM_SCN);
}

}  // namespace

namespace {

// An earlier entry whose name is the tail of another string spells the same
// name as a later entry whose name starts a string. The 64-bit family keeps
// its string-start answer (the later entry); the 32-bit family walks the
// entries and takes the earlier one.
TYPED_TEST(ElfsMalformed, StringStartAnswerIsKeptWhereItFindsTheName)
{
    using F = TypeParam;
    using Y = typename F::Sym;
    const std::string fixture = FixturePath(F::fixture("exe"));
    Patch<F> p = patchOf<F>(F::fixture("exe"));
    typename F::Shdr symtab = p.header(".symtab");
    typename F::Shdr strtab = p.header(".strtab");
    // Gives the file offset of the st_name field of the entry at a position, for reading and
    // patching the raw bytes.
    auto nameField = [&](uint64_t position) {
        return static_cast<size_t>(symtab.sh_offset + position * sizeof(Y) + offsetof(Y, st_name));
    };
    uint64_t early = positionOf(fixture, ".symtab", "frame_dummy");
    uint64_t late = positionOf(fixture, ".symtab", "main");
    // The two families differ only if the borrowed name sits in an entry before the real "main".
    // Should the fixture's order change, the test stops here.
    ASSERT_LT(early, late);
    uint64_t k = GetField(p.bytes, nameField(early), 4);
    // "frame_dummy" becomes "frmain": its tail at k + 2 reads "main".
    const char spelled[] = "frmain";
    // Copies 7 bytes, the zero included, over the start of the 11-letter string. The leftover
    // "ummy" stays behind the new terminator, so no other string moves.
    memcpy(p.bytes.data() + strtab.sh_offset + k, spelled, sizeof spelled);
    // Moves the earlier entry's name to the middle of the string. Now both entries read "main",
    // but only the later one points at the start of a string.
    PutField(p.bytes, nameField(early), 4, k + 2);
    OpenImage<F> img(written(p, "tail-and-start"));
    ASSERT_NE(img.h, nullptr);
    auto* sym = F::getSymByName(img.h, "main");
    ASSERT_NE(sym, nullptr);
    uint64_t want = F::kBits == 64 ? late : early;
    for (const ReadelfSymbol& s : ReadelfSymbols(fixture)) {
        // The patch changed names only, so the fixture's own value and size still identify which
        // of the two entries was returned.
        if (s.table == ".symtab" && s.position == want) {
            EXPECT_EQ(sym->st_value, s.value);
            EXPECT_EQ(sym->st_size, s.size);
        }
    }
    // The index lookup must choose the same entry as the pointer lookup above.
    EXPECT_EQ(F::getSymIndexByName(img.h, "main"), want);
}

// Header tables whose entries are wider than the standard ones are read
// entry by entry: a copy of the section header table (and of the program
// header table) with 16 spare bytes per entry reads as the original does.
TYPED_TEST(ElfsMalformed, WiderHeaderEntriesAreReadEntryByEntry)
{
    using F = TypeParam;
    using E = typename F::Ehdr;
    using S = typename F::Shdr;
    using Ph = decltype(*F::getPhdr(nullptr, 0));
    using P = typename std::remove_reference<Ph>::type;
    const std::string fixture = FixturePath(F::fixture("exe"));
    Patch<F> p = patchOf<F>(F::fixture("exe"));
    E e;
    // Keeps the header from before the patch; its old table offsets are used again for the
    // comparison at the end.
    memcpy(&e, p.bytes.data(), sizeof e);
    const size_t spare = 16;
    // A separate copy is needed because widen() appends to p.bytes, which may move its storage
    // while entries are being read. It is also the reference for the program headers below.
    std::vector<unsigned char> original = p.bytes;
    // Appends a copy of the table with filler after each entry and returns where the copy starts.
    // For 64-byte entries the step becomes 80, so entry 3 lies at 240 instead of 192.
    auto widen = [&](uint64_t off, uint32_t count, size_t entry) {
        uint64_t at = p.bytes.size();
        for (uint32_t i = 0; i < count; ++i) {
            const unsigned char* from = original.data() + off + i * entry;
            p.bytes.insert(p.bytes.end(), from, from + entry);
            // The filler is not zero, so a reader that steps by the standard entry size picks up
            // 0xAA bytes in place of header fields and the comparisons fail.
            p.bytes.insert(p.bytes.end(), spare, 0xAA);
        }
        return at;
    };
    uint64_t shoff = widen(e.e_shoff, e.e_shnum, sizeof(S));
    uint64_t phoff = widen(e.e_phoff, e.e_phnum, sizeof(P));
    // Offset and entry size change together for each table, since either one alone would describe
    // neither the old nor the new layout. The counts stay the same.
    p.ehdr([&](E& x) {
        x.e_shoff = static_cast<decltype(x.e_shoff)>(shoff);
        x.e_shentsize = static_cast<uint16_t>(sizeof(S) + spare);
        x.e_phoff = static_cast<decltype(x.e_phoff)>(phoff);
        x.e_phentsize = static_cast<uint16_t>(sizeof(P) + spare);
    });
    OpenImage<F> img(written(p, "wide-entries"));
    ASSERT_NE(img.h, nullptr) << F::getErrMsg(errNum);
    for (const ReadelfSection& s : ReadelfSections(fixture)) {
        auto* sh = F::getShdr(img.h, s.index);
        ASSERT_NE(sh, nullptr);
        EXPECT_EQ(sh->sh_addr, s.addr);
        EXPECT_EQ(sh->sh_size, s.size);
        EXPECT_STREQ(F::getScnName(img.h, s.index), s.name.c_str());
    }
    for (uint32_t i = 0; i < e.e_phnum; ++i) {
        auto* ph = F::getPhdr(img.h, i);
        ASSERT_NE(ph, nullptr);
        // Compares whole entries with the bytes at the original offset and step, so a shift by
        // even one spare byte shows.
        EXPECT_EQ(memcmp(ph, original.data() + e.e_phoff + i * sizeof(P), sizeof(P)), 0) << i;
    }
    EXPECT_NE(F::getSymByName(img.h, "main"), nullptr);
}

// ---- the name index against the scans ------------------------------------

// Every name an image could be asked for: those of its symbol entries and
// sections, every tail of them (where tail-merged strings are found), the
// empty name and names it lacks.
std::vector<std::string> namesToAsk(const ElfsImage* image)
{
    std::vector<std::string> names = {"", "no_such_name", "main", "init_task", "exported_function"};
    ElfsSectionInfo s;
    for (uint32_t i = 0; elfs_sectionAt(image, i, &s) == 1; ++i) {
        if (s.name != nullptr) names.push_back(std::string(s.name, strnlen(s.name, 256)));
        const uint64_t count = std::min<uint64_t>(elfs_symbolCount(image, i), 4096);
        ElfsSymbolInfo sym;
        for (uint64_t k = 0; k < count; ++k) {
            if (elfs_symbolAt(image, i, k, &sym) != 1 || sym.name == nullptr) continue;
            const std::string name(sym.name, std::min<size_t>(sym.nameLength, 256));
            for (size_t cut = 0; cut <= name.size(); ++cut) names.push_back(name.substr(cut));
        }
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

// What a lookup by name answered, errNum included.
struct Answer {
    int found;
    uint32_t err;
    ElfsSymbolInfo sym;
    ElfsSectionInfo sec;
    uint64_t sharing;
};

Answer symbolAnswer(const ElfsImage* image, const std::string& name)
{
    Answer a = {};
    errNum = 0;
    a.found = elfs_symbolNamed(image, name.c_str(), &a.sym);
    a.err = errNum;
    if (a.found == 1) a.sharing = elfs_symbolsSharingName(image, &a.sym, nullptr, 0);
    return a;
}

Answer sectionAnswer(const ElfsImage* image, const std::string& name)
{
    Answer a = {};
    errNum = 0;
    a.found = elfs_sectionNamed(image, name.c_str(), &a.sec);
    a.err = errNum;
    return a;
}

// The index must give the scans' answer to every name, refusals included;
// so must an index of chosen names, for those names and (answered the
// other ways) the rest: all names chosen (many lengths), and the names of
// a few lengths (read by their lengths alone). Returns how many names
// were found.
int expectIndexAnswersAsScans(const std::string& path, const std::string& what)
{
    SCOPED_TRACE(what);
    ElfsImage scanned, indexed, chosenAll, chosenFew;
    EXPECT_EQ(elfs_open(path.c_str(), 0, &scanned), 1);
    const std::vector<std::string> names = namesToAsk(&scanned);
    std::vector<const char*> all, few;
    for (const std::string& name : names) {
        all.push_back(name.c_str());
        if (name.size() == 4 || name.size() == 9 || name.size() == 12) few.push_back(name.c_str());
    }
    const struct {
        const char* how;
        ElfsImage* image;
        const std::vector<const char*>* chosen;
    } indexes[] = {{"whole index", &indexed, nullptr},
                   {"all names chosen", &chosenAll, &all},
                   {"names of three lengths chosen", &chosenFew, &few}};
    for (const auto& x : indexes) {
        EXPECT_EQ(elfs_open(path.c_str(), 0, x.image), 1);
        EXPECT_EQ(elfs_indexNames(x.image, 0), 1);
        if (x.chosen != nullptr) {
            EXPECT_EQ(elfs_chooseNames(x.image, x.chosen->data(), x.chosen->size()), 1);
        }
    }
    int found = 0;
    for (const std::string& name : names) {
        Answer a = symbolAnswer(&scanned, name);
        found += a.found;
        Answer c = sectionAnswer(&scanned, name);
        for (const auto& x : indexes) {
            SCOPED_TRACE(x.how);
            Answer b = symbolAnswer(x.image, name);
            EXPECT_EQ(a.found, b.found) << "symbol \"" << name << "\"";
            if (a.found != 1) {
                EXPECT_EQ(a.err, b.err) << "symbol \"" << name << "\"";
            } else {
                EXPECT_EQ(a.sym.table, b.sym.table) << name;
                EXPECT_EQ(a.sym.position, b.sym.position) << name;
                EXPECT_EQ(a.sym.value, b.sym.value) << name;
                EXPECT_EQ(a.sym.size, b.sym.size) << name;
                EXPECT_EQ(a.sharing, b.sharing) << name;
            }
            Answer d = sectionAnswer(x.image, name);
            EXPECT_EQ(c.found, d.found) << "section \"" << name << "\"";
            EXPECT_EQ(c.found == 1 ? c.sec.index : c.err, d.found == 1 ? d.sec.index : d.err)
                << name;
        }
    }
    elfs_close(&scanned);
    for (const auto& x : indexes) elfs_close(x.image);
    return found;
}

TEST(ElfsNameIndex, AnswersAsTheScansOnEveryFixture)
{
    for (const char* fixture :
         {"exe32",        "exe64",        "exe32-stripped",    "exe64-stripped",
          "lib32.so",     "lib64.so",     "lib32-stripped.so", "lib64-stripped.so",
          "obj32.o",      "obj64.o",      "twice32.o",         "twice64.o",
          "many_tails32", "many_tails64", "static_addr32",     "static_addr64",
          "bss_end32",    "bss_end64",    "boot_kernel32",     "boot_kernel64"}) {
        EXPECT_GT(expectIndexAnswersAsScans(FixturePath(fixture), fixture), 0) << fixture;
    }
}

// Names are chosen only for an image that has its index (elfs_indexNames)
// and is opened read-only; choosing again keeps the first choice.
TEST(ElfsNameIndex, NamesAreChosenOnlyForAReadOnlyIndexedImage)
{
    const std::string path = FixturePath("exe64");
    const char* names[] = {"main"};
    ElfsImage image;
    ASSERT_EQ(elfs_open(path.c_str(), 1, &image), 1);
    errNum = 0;
    EXPECT_EQ(elfs_chooseNames(&image, names, 1), 0);
    EXPECT_EQ(errNum, static_cast<uint32_t>(ELFS_ERR_OPEN_MODE));
    elfs_close(&image);
    ASSERT_EQ(elfs_open(path.c_str(), 0, &image), 1);
    errNum = 0;
    EXPECT_EQ(elfs_chooseNames(&image, names, 1), 0);
    EXPECT_EQ(errNum, static_cast<uint32_t>(ELFS_ERR_NULL_ELFS));
    ASSERT_EQ(elfs_indexNames(&image, 0), 1);
    EXPECT_EQ(elfs_chooseNames(&image, names, 1), 1);
    const char* others[] = {"no_such_name"};
    EXPECT_EQ(elfs_chooseNames(&image, others, 1), 1);
    ElfsSymbolInfo sym;
    EXPECT_EQ(elfs_symbolNamed(&image, "main", &sym), 1);
    elfs_close(&image);
}

// The crafted tables where the rules differ: tail-merged names also at a
// string start, a string table without its final zero, entries and strings
// claimed past the end of the file, an entry size the reader refuses, a
// static table without its strings, and no static table at all.
TYPED_TEST(ElfsMalformed, NameIndexAnswersAsTheScansOnCraftedTables)
{
    using F = TypeParam;
    using S = typename F::Shdr;
    using Y = typename F::Sym;
    const std::string exe = F::fixture("exe");
    const std::string lib = std::string("lib") + std::to_string(F::kBits) + ".so";
    struct Row {
        const char* what;
        std::string fixture;
        std::function<void(Patch<F>&)> patch;
    };
    const std::vector<Row> rows = {
        {"as built", exe, [](Patch<F>&) {}},
        {"a tail and a start holding one name", exe,
         [&](Patch<F>& p) {
             S symtab = p.header(".symtab");
             S strtab = p.header(".strtab");
             const std::string path = FixturePath(exe);
             const size_t at = static_cast<size_t>(symtab.sh_offset) +
                               positionOf(path, ".symtab", "frame_dummy") * sizeof(Y) +
                               offsetof(Y, st_name);
             uint64_t k = GetField(p.bytes, at, 4);
             memcpy(p.bytes.data() + strtab.sh_offset + k, "frmain", 7);
             PutField(p.bytes, at, 4, k + 2);
         }},
        {"string table without its final zero", exe,
         [](Patch<F>& p) {
             S strtab = p.header(".strtab");
             p.bytes[strtab.sh_offset + strtab.sh_size - 1] = 'X';
         }},
        {"tables claiming more than the file holds", exe,
         [](Patch<F>& p) {
             p.shdr(".symtab", [](S& s) { s.sh_size = 0x4000000u - 0x4000000u % sizeof(Y); });
             p.shdr(".strtab", [](S& s) { s.sh_size = 0x4000000u; });
         }},
        {"sh_entsize 0", lib,
         [](Patch<F>& p) { p.shdr(".symtab", [](S& s) { s.sh_entsize = 0; }); }},
        {"empty static table", lib,
         [](Patch<F>& p) { p.shdr(".symtab", [](S& s) { s.sh_size = 0; }); }},
        {"no .strtab", lib,
         [](Patch<F>& p) {
             S names = p.header(".shstrtab");
             p.bytes[names.sh_offset + p.header(".strtab").sh_name + 1] = 'X';
         }},
        {"no .symtab", lib,
         [](Patch<F>& p) {
             S names = p.header(".shstrtab");
             p.bytes[names.sh_offset + p.header(".symtab").sh_name + 1] = 'X';
         }},
        {"no .dynsym entries", lib,
         [](Patch<F>& p) { p.shdr(".dynsym", [](S& s) { s.sh_size = 0; }); }},
    };
    for (const Row& r : rows) {
        Patch<F> p = patchOf<F>(r.fixture);
        r.patch(p);
        expectIndexAnswersAsScans(written(p, "indexed"), r.what);
    }
}

}  // namespace
