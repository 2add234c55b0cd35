// The nearest names an image offers for a misspelt section or symbol, over
// fixtures built by the GNU toolchain: every uniquely named symbol and
// section readelf lists is found again from a one-letter slip, in both
// classes, and a stripped image says it has no symbol table. Also the
// look-up without storing that verify --image uses.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "elf_test_support.h"
#include "policy_resolve.h"

namespace {

bool contains(const std::vector<std::string>& names, const std::string& name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The name with its last letter changed: one edit away.
std::string slip(const std::string& name)
{
    std::string s = name;
    s.back() = s.back() == 'q' ? 'z' : 'q';
    return s;
}

class NearestNames : public ::testing::TestWithParam<const char*> {};

// The names of an image opened as policy resolution opens it.
PolicyImageNames nearestIn(const std::string& path, const std::string& name, bool sections,
                           size_t maxNames)
{
    ElfsImage image = kNoKernelImage;
    InitElf(path.c_str(), &image);
    PolicyImageNames near = PolicyNearestNames(&image, name.c_str(), sections, maxNames);
    FinalizeElf(&image);
    return near;
}

TEST_P(NearestNames, EveryNameReadelfListsIsSuggestedForASlip)
{
    const std::string image = FixturePath(GetParam());
    int symbols = 0;
    for (const ReadelfSymbol& s : UniquelyNamedSymbols(image, ".symtab")) {
        if (s.name.size() < 4) continue;  // a slip in a short name is another name
        PolicyImageNames near = nearestIn(image, slip(s.name), false, 50);
        EXPECT_TRUE(near.opened);
        EXPECT_TRUE(near.hasSymbolTable);
        EXPECT_TRUE(contains(near.nearest, s.name)) << slip(s.name) << " -> " << s.name;
        EXPECT_FALSE(contains(near.nearest, slip(s.name))) << "offered the name it lacks";
        ++symbols;
    }
    EXPECT_GT(symbols, 5);
    for (const ReadelfSection& s : UniquelyNamedSections(image)) {
        if (s.name.size() < 4) continue;
        PolicyImageNames near = nearestIn(image, slip(s.name), true, 50);
        EXPECT_TRUE(contains(near.nearest, s.name)) << slip(s.name) << " -> " << s.name;
    }
}

INSTANTIATE_TEST_SUITE_P(BothClasses, NearestNames,
                         ::testing::Values("static_addr64", "static_addr32"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                             return std::string(p.param);
                         });

TEST(NearestNamesOf, OnlyTheClosestAndNothingFar)
{
    const std::vector<std::string> kinds = {"Section", "Symbol"};
    EXPECT_EQ(PolicyNearestOf("Symbl", kinds, 3), std::vector<std::string>{"Symbol"});
    EXPECT_EQ(PolicyNearestOf("symbol", kinds, 3), std::vector<std::string>{"Symbol"});
    EXPECT_TRUE(PolicyNearestOf("Function", kinds, 3).empty());
    EXPECT_TRUE(PolicyNearestOf("Symbol", kinds, 3).empty()) << "an exact name is no suggestion";
    EXPECT_EQ(PolicyNearestOf("abcd", {"abce", "abcf", "abxy"}, 3),
              (std::vector<std::string>{"abce", "abcf"}));
}

// A swap of two neighbouring letters is one slip, as a replacement is: a
// five-letter name allows one edit, so each of these is found only when the
// swap counts once.
TEST(NearestNamesOf, ASwapOfNeighboursIsOneEdit)
{
    const std::vector<std::string> sections = {".text", ".data", ".bss", ".rodata", ".init"};
    const struct {
        const char* typed;
        const char* meant;
    } rows[] = {
        {".txet", ".text"},     {".dtaa", ".data"}, {"t.ext", ".text"},
        {".roadta", ".rodata"}, {".bsss", ".bss"},  {".tex", ".text"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(PolicyNearestOf(r.typed, sections, 3), std::vector<std::string>{r.meant})
            << r.typed;
    }
    EXPECT_TRUE(PolicyNearestOf(".txte", sections, 3).empty()) << "a letter moved two places";
}

TEST(NearestNamesOf, StrippedImageHasNoSymbolTableAndNoImageNoNames)
{
    PolicyImageNames stripped = nearestIn(FixturePath("exe64-stripped"), "mainn", false, 3);
    EXPECT_TRUE(stripped.opened);
    EXPECT_FALSE(stripped.hasSymbolTable);
    PolicyImageNames none = nearestIn("/nonexistent", "main", false, 3);
    EXPECT_FALSE(none.opened);
    EXPECT_TRUE(none.nearest.empty());
}

TEST(ResolveEntry, LookingUpWithoutStoringLeavesTheDocumentAlone)
{
    const std::string text =
        R"({"Content":{"Symbol":{".text":{"SymbolType":"Kernel","KSymbolType":"Section"}}}})";
    QorPolicy doc = {nullptr, nullptr, nullptr};
    ASSERT_EQ(QorPolicyInit(text.data(), static_cast<uint32_t>(text.size()), &doc), 0);
    const std::string image = FixturePath("static_addr64");
    PolicyEntryResult r;
    ElfsImage opened = kNoKernelImage;
    ASSERT_EQ(PolicyResolveEntry(&doc, image.c_str(), &opened, ".text", false, nullptr, &r), 0);
    const char* start = nullptr;
    EXPECT_NE(QorPolicyGetSymbolString(&doc, ".text", "StartAddress", &start), 0);
    ReadelfSection text64;
    for (const ReadelfSection& s : ReadelfSections(image))
        if (s.name == ".text") text64 = s;
    EXPECT_EQ(r.start.addr64, text64.addr);
    EXPECT_EQ(r.end.addr64, text64.addr + text64.size);
    ASSERT_EQ(PolicyResolveEntry(&doc, image.c_str(), &opened, ".text", true, nullptr, &r), 0);
    ASSERT_EQ(QorPolicyGetSymbolString(&doc, ".text", "StartAddress", &start), 0);
    EXPECT_EQ(std::string(start), PolicyAddressText(r.start));
    FinalizeElf(&opened);
    QorPolicyFinalize(&doc);
}

}  // namespace
