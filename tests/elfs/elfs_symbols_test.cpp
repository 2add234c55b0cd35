// Symbol lookup of both ELF families against readelf's symbol tables of
// real toolchain files, tail-merged string tables included.
#include <gtest/gtest.h>
#include <string.h>

#include "elf_test_support.h"
#include "elfs_test_family.h"

namespace {

// Looks symbols up by name, string table offset and entry pointer in fixture files, once per ELF
// family. The tests turn a file pattern into a path, open it through OpenImage and compare the
// library's answers with readelf's rows for the same file or with values written in the test.
// Pointers into an image are used only while its OpenImage is in scope, because the destructor
// ends the handle. Failed calls leave their code in the shared errNum, so an earlier code must not
// be mistaken for the one under test.
template <class F>
class ElfsSymbols : public ::testing::Test {
};
TYPED_TEST_SUITE(ElfsSymbols, ElfsFamilies);

struct Image {
    std::string file;   // fixture name without the class digits
    std::string table;  // the table readelf must show the symbols in
};

// Puts the class digits in place of the first "NN": "libNN-stripped.so" with 64 becomes
// "lib64-stripped.so". The pattern must contain "NN", or replace() throws std::out_of_range.
std::string pathOf(const std::string& pattern, int bits)
{
    std::string p = pattern;
    p.replace(p.find("NN"), 2, std::to_string(bits));
    return FixturePath(p);
}

uint32_t readelfIndexOf(const std::string& path, const std::string& section)
{
    for (const ReadelfSection& s : ReadelfSections(path)) {
        if (s.name == section) return s.index;
    }
    // Index 0 is ELF's reserved null section, so it can stand for "not found"; callers that need
    // the table assert against it.
    return 0;
}

TYPED_TEST(ElfsSymbols, EveryUniquelyNamedSymbolMatchesReadelf)
{
    using F = TypeParam;
    const Image images[] = {
        {"exeNN", ".symtab"},   {"static_addrNN", ".symtab"},     {"libNN.so", ".symtab"},
        {"objNN.o", ".symtab"}, {"libNN-stripped.so", ".dynsym"}, {"exeNN-stripped", ".dynsym"},
    };
    for (const Image& image : images) {
        std::string path = pathOf(image.file, F::kBits);
        SCOPED_TRACE(path);
        OpenImage<F> img(path);
        ASSERT_NE(img.h, nullptr);
        uint32_t tableIndex = readelfIndexOf(path, image.table);
        ASSERT_NE(tableIndex, 0u);
        // Names that occur more than once are left out, because a lookup by name could rightly
        // return a different entry from the readelf row being compared.
        std::vector<ReadelfSymbol> symbols = UniquelyNamedSymbols(path, image.table);
        if (image.table == ".symtab") {
            // An empty or badly parsed list would let the loop below pass without checking
            // anything. The .dynsym lists get no such minimum.
            ASSERT_GT(symbols.size(), 10u);
        }
        for (const ReadelfSymbol& s : symbols) {
            SCOPED_TRACE(s.name);
            auto* sym = F::getSymByName(img.h, s.name.c_str());
            ASSERT_NE(sym, nullptr) << F::getErrMsg(errNum);
            EXPECT_EQ(sym->st_value, s.value);
            EXPECT_EQ(sym->st_size, s.size);
            EXPECT_STREQ(F::getNameBySym(img.h, sym), s.name.c_str());
            // Compares header addresses, not contents: both calls must lead to the same header
            // inside the opened image.
            EXPECT_EQ(F::getShdrBySym(img.h, sym), F::getShdr(img.h, tableIndex));
            EXPECT_EQ(F::getScnIndexBySymName(img.h, s.name.c_str()), tableIndex);
            // The entry's index within its table, unlike the line above, which checks the index of
            // the section holding that table.
            EXPECT_EQ(F::getSymIndexByName(img.h, s.name.c_str()), s.position);
        }
    }
}

// The names the linker stored as the tail of a longer string: the fixture
// must really be tail-merged for the test to mean anything.
TYPED_TEST(ElfsSymbols, TailMergedNamesAreFoundInBothTables)
{
    using F = TypeParam;
    struct Row {
        const char* file;
        const char* strings;
        const char* name;
        const char* longer;
    } rows[] = {
        {"exeNN", ".strtab", "init_task", "__init_task"},
        {"exeNN", ".strtab", "start_kernel", "x86_64_start_kernel"},
        {"exeNN", ".strtab", "prepare_creds", "__prepare_creds"},
        {"libNN-stripped.so", ".dynstr", "init_task", "__init_task"},
        {"libNN-stripped.so", ".dynstr", "start_kernel", "x86_64_start_kernel"},
    };
    for (const Row& r : rows) {
        std::string path = pathOf(r.file, F::kBits);
        SCOPED_TRACE(path + " " + r.name);
        OpenImage<F> img(path);
        ASSERT_NE(img.h, nullptr);
        auto* sym = F::getSymByName(img.h, r.name);
        auto* longer = F::getSymByName(img.h, r.longer);
        ASSERT_NE(sym, nullptr);
        ASSERT_NE(longer, nullptr);
        // Both names end at the same NUL, so the shorter one starts later by the difference in
        // length: "__init_task" has 11 characters and "init_task" 9, giving an offset 2 higher.
        // For "x86_64_start_kernel" and "start_kernel" it is 19 - 12 = 7.
        EXPECT_EQ(sym->st_name, longer->st_name + strlen(r.longer) - strlen(r.name))
            << "fixture is not tail-merged";
        unsigned char* strings = F::getDataByName(img.h, r.strings);
        ASSERT_NE(strings, nullptr);
        // The byte before the name belongs to the longer string. A search that tried only the
        // starts of strings, just after a NUL, would miss this name.
        EXPECT_NE(strings[sym->st_name - 1], '\0');
        for (const ReadelfSymbol& s : ReadelfSymbols(path)) {
            // Undefined rows are references without an address or size of their own here, so they
            // are no measure for the entry found.
            if (s.name == r.name && s.ndx != "UND") {
                EXPECT_EQ(sym->st_value, s.value);
                EXPECT_EQ(sym->st_size, s.size);
            }
        }
    }
}

// "tail" ends forty other strings, more than a search keeps track of.
TYPED_TEST(ElfsSymbols, NameStoredAsTheTailOfManyOthers)
{
    using F = TypeParam;
    std::string path = pathOf("many_tailsNN", F::kBits);
    OpenImage<F> img(path);
    ASSERT_NE(img.h, nullptr);
    // One name that is itself the shared tail, and two of the longer strings that contain it.
    for (const char* name : {"tail", "fn17_tail", "fn39_tail"}) {
        SCOPED_TRACE(name);
        uint64_t value = 0;
        for (const ReadelfSymbol& s : ReadelfSymbols(path)) {
            if (s.name == name) value = s.value;
        }
        // Zero doubles as "readelf lists no such name", so a missing fixture symbol stops the test
        // here and is not blamed on the lookup.
        ASSERT_NE(value, 0u);
        auto* sym = F::getSymByName(img.h, name);
        ASSERT_NE(sym, nullptr) << F::getErrMsg(errNum);
        EXPECT_EQ(sym->st_value, value);
        EXPECT_STREQ(F::getNameBySym(img.h, sym), name);
    }
}

TYPED_TEST(ElfsSymbols, StaticTableIsPreferredOverDynamic)
{
    using F = TypeParam;
    std::string path = pathOf("libNN.so", F::kBits);
    OpenImage<F> img(path);
    ASSERT_NE(img.h, nullptr);
    auto* sym = F::getSymByName(img.h, "exported_function");
    ASSERT_NE(sym, nullptr);
    uint32_t symtab = readelfIndexOf(path, ".symtab");
    // The value alone could not tell the two tables apart, so the test asks which section the
    // returned entry lies in.
    EXPECT_EQ(F::getShdrBySym(img.h, sym), F::getShdr(img.h, symtab));
    EXPECT_EQ(F::getScnIndexBySymName(img.h, "exported_function"), symtab);
}

TYPED_TEST(ElfsSymbols, NamesThatAreNotSymbols)
{
    using F = TypeParam;
    struct Row {
        const char* file;
        const char* name;
        uint32_t err;
    } rows[] = {
        {"libNN-stripped.so", "libc.so.6", ELFS_ERR_NO_SYM_NAME},  // in .dynstr, no entry
        {"libNN-stripped.so", "hidden_counter", ELFS_ERR_NO_SYM_NAME},
        {"exeNN", "no_such_symbol", ELFS_ERR_NO_SYM_NAME},
        {"exeNN", "init_tas", ELFS_ERR_NO_SYM_NAME},          // a prefix is no match
        {"objNN.o", "no_such_symbol", ELFS_ERR_NO_SYM_NAME},  // no .dynsym at all
        {"exeNN", nullptr, ELFS_ERR_NULL_CHAR},
    };
    for (const Row& r : rows) {
        OpenImage<F> img(pathOf(r.file, F::kBits));
        ASSERT_NE(img.h, nullptr);
        errNum = 0;
        EXPECT_EQ(F::getSymByName(img.h, r.name), nullptr) << r.file << " " << r.name;
        EXPECT_EQ(errNum, r.err) << r.file << " " << r.name;
        errNum = 0;
        // 0 is also the index of the null symbol that opens an ELF symbol table, so the return
        // value alone is ambiguous and errNum has to confirm the failure.
        EXPECT_EQ(F::getSymIndexByName(img.h, r.name), 0u);
        EXPECT_EQ(errNum, r.err);
    }
}

TYPED_TEST(ElfsSymbols, StringTableOffsetsAndEntryPointers)
{
    using F = TypeParam;
    std::string path = pathOf("exeNN", F::kBits);
    OpenImage<F> img(path);
    ASSERT_NE(img.h, nullptr);
    auto* strtab = F::getShdrByName(img.h, ".strtab");
    ASSERT_NE(strtab, nullptr);
    auto size = static_cast<uint32_t>(strtab->sh_size);
    // The table's last byte is the NUL ending its last string, so offset size - 1 is valid and
    // reads as an empty string, while size is the first offset refused.
    const char* last = F::getSymName(img.h, size - 1);
    ASSERT_NE(last, nullptr);
    EXPECT_STREQ(last, "");
    errNum = 0;
    EXPECT_EQ(F::getSymName(img.h, size), nullptr);
    EXPECT_EQ(errNum, ELFS_ERR_OUT_OF_SCN);
    auto* main = F::getSymByName(img.h, "main");
    ASSERT_NE(main, nullptr);
    EXPECT_STREQ(F::getSymName(img.h, main->st_name), "main");

    auto* symtab = F::getShdrByName(img.h, ".symtab");
    unsigned char* entries = F::getDataByName(img.h, ".symtab");
    ASSERT_NE(entries, nullptr);
    errNum = 0;
    // One past the end is already outside: a table covers its start up to, but not including,
    // start + sh_size.
    EXPECT_EQ(F::getShdrBySym(img.h, reinterpret_cast<typename F::Sym*>(entries + symtab->sh_size)),
              nullptr);
    EXPECT_EQ(errNum, ELFS_ERR_SHDR_NOT_FOUND);
    // No reset is needed here, since errNum still holds the different code checked just above.
    EXPECT_EQ(F::getShdrBySym(img.h, nullptr), nullptr);
    EXPECT_EQ(errNum, ELFS_ERR_NULL_SYM);
    // A pointer whose entry runs past the table's end lies in the table, but
    // its name offset cannot be read from it.
    for (size_t back : {size_t{1}, size_t{3}, sizeof(typename F::Sym) - 1}) {
        SCOPED_TRACE(back);
        // Starts an entry `back` bytes before the end. With 1 or 3 even the 4-byte name offset is
        // cut off; with sizeof(Sym) - 1 that field fits and only the entry's last byte is outside,
        // yet the name must still be refused.
        auto* tail = reinterpret_cast<typename F::Sym*>(entries + symtab->sh_size - back);
        EXPECT_EQ(F::getShdrBySym(img.h, tail), symtab);
        errNum = 0;
        EXPECT_EQ(F::getNameBySym(img.h, tail), nullptr);
        EXPECT_EQ(errNum, ELFS_ERR_SHDR_NOT_FOUND);
    }
    // The boundary on the accepted side: this entry ends exactly where the table does.
    auto* lastEntry =
        reinterpret_cast<typename F::Sym*>(entries + symtab->sh_size - sizeof(typename F::Sym));
    EXPECT_NE(F::getNameBySym(img.h, lastEntry), nullptr);

    OpenImage<F> stripped(pathOf("libNN-stripped.so", F::kBits));
    ASSERT_NE(stripped.h, nullptr);
    errNum = 0;
    // The file still has .dynstr, but getSymName does not fall back to it when .strtab is missing.
    EXPECT_EQ(F::getSymName(stripped.h, 1), nullptr);
    EXPECT_EQ(errNum, ELFS_ERR_NO_SCN_NAME);
}

TYPED_TEST(ElfsSymbols, SymbolAddressLeadsToItsBytes)
{
    using F = TypeParam;
    OpenImage<F> img(pathOf("static_addrNN", F::kBits));
    ASSERT_NE(img.h, nullptr);
    struct Row {
        const char* name;
        int value;
    } rows[] = {{"init_task", 5}, {"__init_task", 6}};
    for (const Row& r : rows) {
        auto* sym = F::getSymByName(img.h, r.name);
        ASSERT_NE(sym, nullptr);
        // st_value is a virtual address, not a file offset, so it has to be translated before the
        // initial value can be read from the image.
        unsigned char* ptr = F::getPtrByAddr(img.h, static_cast<typename F::Addr>(sym->st_value));
        ASSERT_NE(ptr, nullptr);
        int v;
        // Copying the bytes avoids reading an int through a pointer that may not be aligned for
        // one.
        memcpy(&v, ptr, sizeof v);
        EXPECT_EQ(v, r.value) << r.name;
    }
    auto* banner = F::getSymByName(img.h, "linux_banner");
    ASSERT_NE(banner, nullptr);
    // The symbol's address is that of the characters themselves, so no second pointer has to be
    // followed.
    const char* text = reinterpret_cast<const char*>(
        F::getPtrByAddr(img.h, static_cast<typename F::Addr>(banner->st_value)));
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "fixture kernel version 1\n");
}

}  // namespace
