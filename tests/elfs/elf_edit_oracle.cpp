// elf_edit_oracle: see elf_edit_oracle.h.
#include "elf_edit_oracle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "elf_test_support.h"

namespace {

// The checks here compare an image before and after .tlbss was added, using readelf's listing and
// the raw bytes of both files. A View holds one file's sections and segments plus an index of the
// sections whose name is unique. ExpectSoundEdit builds a View of each file, checks the new
// section first, then passes both to the helpers for old sections, symbols and overlaps, and walks
// the segments itself. Overlaps are compared as sets of name pairs, so those already in the
// original are accepted. An assertion that fails inside a helper ends only that helper, and the
// later checks still run.
struct View {
    std::vector<ReadelfSection> sections;
    std::vector<ReadelfSegment> segments;
    std::map<std::string, ReadelfSection> byName;  // names that occur once

    // Counting comes first because a name seen twice must be left out altogether; keeping either
    // one could pair the wrong sections across the two files.
    explicit View(const std::string& path)
        : sections(ReadelfSections(path)), segments(ReadelfSegments(path))
    {
        std::map<std::string, int> count;
        for (const auto& s : sections) count[s.name]++;
        for (const auto& s : sections) {
            if (s.index != 0 && !s.name.empty() && count[s.name] == 1) byName[s.name] = s;
        }
    }
};

bool allocated(const ReadelfSection& s) { return s.flags.find('A') != std::string::npos; }
bool hasFileBytes(const ReadelfSection& s) { return s.type != "NOBITS" && s.size > 0; }

// Ranges are half-open: 0x100 with length 0x10 does not meet one starting at 0x110. An empty range
// meets nothing, even when it lies inside the other.
bool overlap(uint64_t a, uint64_t alen, uint64_t b, uint64_t blen)
{
    return alen > 0 && blen > 0 && a < b + blen && b < a + alen;
}

// The LOAD segment whose memory holds `addr`, or -1.
int loadHolding(const View& v, uint64_t addr)
{
    for (size_t i = 0; i < v.segments.size(); ++i) {
        const auto& p = v.segments[i];
        // Uses the memory size, not the file size, because .bss normally lies past the segment's
        // file bytes and would not be found otherwise.
        if (p.type == "LOAD" && addr >= p.vaddr && addr < p.vaddr + p.memsz) return int(i);
    }
    return -1;
}

std::vector<unsigned char> bytesOf(const std::vector<unsigned char>& file, uint64_t off,
                                   uint64_t len)
{
    // The length is compared with what is left after off, so a huge off plus len cannot wrap round
    // and pass. A range outside the file gives an empty vector, which then differs from any
    // non-empty expectation.
    if (off > file.size() || len > file.size() - off) return {};
    return {file.begin() + off, file.begin() + off + len};
}

// Pairs of names (first < second) whose ranges, as `range` gives them, overlap.
template <class Item, class Range>
std::set<std::pair<std::string, std::string>> overlappingPairs(const std::vector<Item>& items,
                                                               Range range)
{
    std::set<std::pair<std::string, std::string>> pairs;
    for (size_t i = 0; i < items.size(); ++i) {
        for (size_t j = i + 1; j < items.size(); ++j) {
            auto a = range(items[i]);
            auto b = range(items[j]);
            if (a.second != "" && b.second != "" &&
                overlap(a.first.first, a.first.second, b.first.first, b.first.second)) {
                pairs.insert(std::minmax(a.second, b.second));
            }
        }
    }
    return pairs;
}

using Range = std::pair<std::pair<uint64_t, uint64_t>, std::string>;

// Sections without file bytes get length 0, so a NOBITS section's nominal offset never counts as
// an overlap.
Range fileRange(const ReadelfSection& s)
{
    return {{s.offset, hasFileBytes(s) ? s.size : 0}, s.name};
}

// Segments are told apart by their position in the table.
std::vector<std::pair<size_t, ReadelfSegment>> loads(const View& v)
{
    std::vector<std::pair<size_t, ReadelfSegment>> out;
    for (size_t i = 0; i < v.segments.size(); ++i) {
        if (v.segments[i].type == "LOAD") out.push_back({i, v.segments[i]});
    }
    return out;
}

// The position in the segment table serves as the name, which lets segments of the same type be
// told apart. Memory ranges use memsz and the file range uses filesz.
void expectNoNewSegmentOverlaps(const View& before, const View& after)
{
    using Load = std::pair<size_t, ReadelfSegment>;
    auto virt = [](const Load& l) {
        return Range{{l.second.vaddr, l.second.memsz}, std::to_string(l.first)};
    };
    auto phys = [](const Load& l) {
        return Range{{l.second.paddr, l.second.memsz}, std::to_string(l.first)};
    };
    auto file = [](const Load& l) {
        return Range{{l.second.offset, l.second.filesz}, std::to_string(l.first)};
    };
    // The sets must be equal, so an overlap that disappears fails just like one that appears.
    EXPECT_EQ(overlappingPairs(loads(after), virt), overlappingPairs(loads(before), virt));
    EXPECT_EQ(overlappingPairs(loads(after), phys), overlappingPairs(loads(before), phys));
    EXPECT_EQ(overlappingPairs(loads(after), file), overlappingPairs(loads(before), file));
}

void expectOldSectionsKept(const View& before, const View& after,
                           const std::vector<unsigned char>& oldFile,
                           const std::vector<unsigned char>& newFile)
{
    // Only names unique in the original are visited. File offsets are not compared, so a section
    // may move in the file as long as its bytes, read at the new offset, are the same.
    for (const auto& [name, was] : before.byName) {
        SCOPED_TRACE(name);
        ASSERT_EQ(after.byName.count(name), 1u);
        const ReadelfSection& now = after.byName.at(name);
        EXPECT_EQ(now.type, was.type);
        EXPECT_EQ(now.addr, was.addr);
        EXPECT_EQ(now.flags, was.flags);
        if (!hasFileBytes(was)) continue;
        // Symbol entries name sections by index, which moves for the
        // sections after .bss: the symbols are compared instead.
        if (was.type == "SYMTAB" || was.type == "DYNSYM") continue;
        std::vector<unsigned char> old = bytesOf(oldFile, was.offset, was.size);
        if (name == ".shstrtab") {
            // Seven is the six characters of .tlbss plus the closing NUL, which must be appended
            // after the old names so that existing name offsets stay valid.
            EXPECT_EQ(now.size, was.size + 7);
            old.insert(old.end(), {'.', 't', 'l', 'b', 's', 's', 0});
        } else {
            EXPECT_EQ(now.size, was.size);
        }
        EXPECT_TRUE(bytesOf(newFile, now.offset, now.size) == old) << "bytes changed";
    }
}

// Every symbol keeps its name, value, size and the section it names (by
// the section's name, as its index may move).
void expectSymbolsKept(const std::string& original, const std::string& edited, const View& before,
                       const View& after)
{
    // Turns a section index into a name. If .bss is section 24, old section 25 becomes 26, yet
    // both resolve to the same name. An index with no section gives "?" and the number.
    auto sectionName = [](const View& v, const std::string& ndx) {
        if (ndx.find_first_not_of("0123456789") != std::string::npos) return ndx;  // ABS, UND
        for (const auto& s : v.sections) {
            if (std::to_string(s.index) == ndx) return s.name;
        }
        return "?" + ndx;
    };
    std::vector<ReadelfSymbol> was = ReadelfSymbols(original);
    std::vector<ReadelfSymbol> now = ReadelfSymbols(edited);
    ASSERT_EQ(now.size(), was.size());
    // Differences are counted and reported once, so a shifted table does not print a failure for
    // every symbol. Entries are matched by position, so their order must be kept too.
    size_t differ = 0;
    for (size_t i = 0; i < was.size(); ++i) {
        const bool same = now[i].table == was[i].table && now[i].name == was[i].name &&
                          now[i].value == was[i].value && now[i].size == was[i].size &&
                          sectionName(after, now[i].ndx) == sectionName(before, was[i].ndx);
        differ += !same;
    }
    EXPECT_EQ(differ, 0u) << "symbols changed";
}

// A symbol that names memory of the image: defined in an allocated
// section; no absolute, thread-local, file or section entry.
bool namesImageMemory(const View& v, const ReadelfSymbol& sym)
{
    if (sym.type == "TLS" || sym.type == "FILE" || sym.type == "SECTION") return false;
    if (sym.ndx.find_first_not_of("0123456789") != std::string::npos) return false;
    for (const auto& s : v.sections) {
        if (std::to_string(s.index) == sym.ndx) return s.index != 0 && allocated(s);
    }
    return false;
}

}  // namespace

uint64_t ExpectedNewSectionAddress(const std::string& original)
{
    View v(original);
    if (v.byName.count(".bss") == 0) {
        ADD_FAILURE() << "no .bss in " << original;
        return 0;
    }
    const ReadelfSection& bss = v.byName.at(".bss");
    int seg = loadHolding(v, bss.addr);
    if (seg < 0) {
        ADD_FAILURE() << ".bss is in no LOAD segment of " << original;
        return 0;
    }
    const ReadelfSegment& p = v.segments[seg];
    uint64_t end = p.vaddr + p.memsz;
    for (const auto& s : v.sections) {
        if (allocated(s) && s.addr >= bss.addr && s.addr < p.vaddr + p.memsz) {
            end = std::max(end, s.addr + s.size);
        }
    }
    uint64_t next = UINT64_MAX;
    for (const auto& q : v.segments) {
        if (q.type == "LOAD" && q.vaddr > bss.addr && &q != &p) next = std::min(next, q.vaddr);
    }
    for (const ReadelfSymbol& sym : ReadelfSymbols(original)) {
        if (sym.value < bss.addr || sym.value >= next || !namesImageMemory(v, sym)) continue;
        end = std::max(end, sym.value + sym.size);
    }
    return (end + 4) / 4 * 4;
}

void ExpectSoundEdit(const std::string& original, const std::string& edited,
                     const std::vector<unsigned char>& data)
{
    EXPECT_EQ(RunCommand("readelf -a -W '" + edited + "' 2>&1 >/dev/null"), "");
    const View before(original);
    const View after(edited);
    const std::vector<unsigned char> oldFile = ReadBytes(original);
    const std::vector<unsigned char> newFile = ReadBytes(edited);
    ASSERT_EQ(after.byName.count(".tlbss"), 1u);
    const ReadelfSection& added = after.byName.at(".tlbss");
    EXPECT_EQ(added.type, "PROGBITS");
    EXPECT_EQ(added.flags, "WA");
    EXPECT_EQ(added.index, before.byName.at(".bss").index + 1);
    EXPECT_EQ(added.addr, ExpectedNewSectionAddress(original));
    std::vector<unsigned char> padded = data;
    padded.resize((data.size() + 255) / 256 * 256, 0);
    EXPECT_EQ(added.size, padded.size());
    EXPECT_TRUE(bytesOf(newFile, added.offset, added.size) == padded) << "new section's bytes";

    expectOldSectionsKept(before, after, oldFile, newFile);
    expectSymbolsKept(original, edited, before, after);

    // The segment that holds .bss grows over the new section; no other changes.
    const int seg = loadHolding(before, before.byName.at(".bss").addr);
    ASSERT_GE(seg, 0);
    ASSERT_EQ(after.segments.size(), before.segments.size());
    for (size_t i = 0; i < before.segments.size(); ++i) {
        const ReadelfSegment& was = before.segments[i];
        const ReadelfSegment& now = after.segments[i];
        SCOPED_TRACE("segment " + std::to_string(i));
        EXPECT_EQ(now.type, was.type);
        EXPECT_EQ(now.vaddr, was.vaddr);
        EXPECT_EQ(now.paddr, was.paddr);
        EXPECT_EQ(now.offset, was.offset);
        if (int(i) != seg) {
            EXPECT_EQ(now.filesz, was.filesz);
            EXPECT_EQ(now.memsz, was.memsz);
            continue;
        }
        EXPECT_EQ(now.memsz, added.addr + added.size - was.vaddr);
        EXPECT_EQ(now.filesz, now.memsz);
        EXPECT_EQ(added.offset - now.offset, added.addr - now.vaddr) << "offset not congruent";
        // Every newly covered byte outside the new section is zero.
        size_t nonZero = 0;
        for (uint64_t at = was.offset + was.filesz; at < added.offset && at < newFile.size();
             ++at) {
            nonZero += newFile[at] != 0;
        }
        EXPECT_EQ(nonZero, 0u) << "the bytes the segment newly covers";
    }
    for (const auto& s : after.sections) {
        if (s.name == ".tlbss" || !allocated(s)) continue;
        // A TLS NOBITS section's addresses are offsets in each thread's block.
        if (s.flags.find('T') != std::string::npos && s.type == "NOBITS") continue;
        EXPECT_FALSE(overlap(s.addr, s.size, added.addr, added.size))
            << ".tlbss meets the addresses of " << s.name;
    }
    EXPECT_EQ(overlappingPairs(after.sections, fileRange),
              overlappingPairs(before.sections, fileRange));
    expectNoNewSegmentOverlaps(before, after);
}
