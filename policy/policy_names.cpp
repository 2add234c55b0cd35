// policy_names: the names an image holds that are nearest to one it does
// not hold, so that a message about a misspelt section or symbol can say
// what was probably meant. Reads the section headers and the symbol and
// string tables of the open image through the ELF library's one face,
// which checks every name offset against its table; runs only after a
// lookup has failed.
#include <string.h>

#include <algorithm>
#include <set>

#include "policy_resolve.h"

namespace {

// Names longer than this are never a typing slip of a policy entry.
constexpr size_t kLongestCompared = 256;

// Optimal string alignment distance: insertions, deletions, substitutions
// and swaps of two neighbouring letters each count as one edit, since a
// swap is the commonest slip of a typing hand. Returns limit + 1 as soon as
// the distance must exceed limit.
size_t editDistance(const std::string& a, const char* b, size_t bLen, size_t limit)
{
    size_t aLen = a.size();
    if ((aLen > bLen ? aLen - bLen : bLen - aLen) > limit) return limit + 1;
    std::vector<size_t> twoBack(bLen + 1), above(bLen + 1), row(bLen + 1);
    for (size_t j = 0; j <= bLen; ++j) row[j] = j;
    for (size_t i = 1; i <= aLen; ++i) {
        twoBack.swap(above);
        above.swap(row);
        row[0] = i;
        size_t best = row[0];
        for (size_t j = 1; j <= bLen; ++j) {
            size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            row[j] = std::min({above[j] + 1, row[j - 1] + 1, above[j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                row[j] = std::min(row[j], twoBack[j - 2] + 1);
            best = std::min(best, row[j]);
        }
        if (best > limit) return limit + 1;
    }
    return row[bLen];
}

struct Candidates {
    std::string wanted;
    size_t limit;
    std::set<std::pair<size_t, std::string>> found;  // (distance, name)

    void consider(const char* name, size_t len)
    {
        if (len == 0 || len > kLongestCompared) return;
        size_t d = editDistance(wanted, name, len, limit);
        if (d == 0 || d > limit) return;
        found.emplace(d, std::string(name, len));
    }
};

void symbolNames(const ElfsImage* image, uint32_t table, Candidates* c)
{
    const uint64_t count = elfs_symbolCount(image, table);
    ElfsSymbolInfo sym;
    for (uint64_t i = 1; i < count; ++i) {
        if (elfs_symbolAt(image, table, i, &sym) == 1 && sym.name != nullptr) {
            c->consider(sym.name, sym.nameLength);
        }
    }
}

void collect(const ElfsImage* image, bool wantSections, Candidates* c, PolicyImageNames* out)
{
    if (image == nullptr || image->is64 == ELFS_IDENT_UNKNOWN) return;
    out->opened = true;
    ElfsSectionInfo table;
    bool symtab = elfs_sectionNamed(image, ".symtab", &table) == 1;
    out->hasSymbolTable = symtab;
    if (wantSections) {
        ElfsSectionInfo s;
        for (uint32_t i = 1; elfs_sectionAt(image, i, &s) == 1; ++i) {
            if (s.name != nullptr) c->consider(s.name, strnlen(s.name, kLongestCompared + 1));
        }
    } else if (symtab || elfs_sectionNamed(image, ".dynsym", &table) == 1) {
        symbolNames(image, table.index, c);
    }
}

}  // namespace

namespace {

Candidates candidatesFor(const char* name)
{
    Candidates c;
    c.wanted = name != nullptr ? name : "";
    c.limit = std::min<size_t>(3, std::max<size_t>(1, c.wanted.size() / 3));
    return c;
}

// Only the closest names: one slip away beats two slips away.
std::vector<std::string> closest(const Candidates& c, size_t maxNames)
{
    std::vector<std::string> out;
    for (const auto& hit : c.found) {
        if (out.size() >= maxNames || hit.first != c.found.begin()->first) break;
        out.push_back(hit.second);
    }
    return out;
}

}  // namespace

std::vector<std::string> PolicyNearestOf(const char* name,
                                         const std::vector<std::string>& candidates,
                                         size_t maxNames)
{
    Candidates c = candidatesFor(name);
    for (const std::string& candidate : candidates) c.consider(candidate.data(), candidate.size());
    return closest(c, maxNames);
}

PolicyImageNames PolicyNearestNames(const ElfsImage* image, const char* name, bool wantSections,
                                    size_t maxNames)
{
    PolicyImageNames out{false, false, {}};
    Candidates c = candidatesFor(name);
    collect(image, wantSections, &c, &out);
    out.nearest = closest(c, maxNames);
    return out;
}
