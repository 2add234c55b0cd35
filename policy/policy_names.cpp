// policy_names: the names an image holds that are nearest to one it does
// not hold, so that a message about a misspelt section or symbol can say
// what was probably meant. Reads the section headers and the symbol and
// string tables through the ELF library, checking every name offset
// against its table; runs only after a lookup has failed.
#include <string.h>

#include <algorithm>
#include <set>

#include "policy_resolve.h"

namespace {

// Names longer than this are never a typing slip of a policy entry.
constexpr size_t kLongestCompared = 256;

// Levenshtein distance, or limit + 1 as soon as it must exceed limit.
size_t editDistance(const std::string& a, const char* b, size_t bLen, size_t limit)
{
    size_t aLen = a.size();
    if ((aLen > bLen ? aLen - bLen : bLen - aLen) > limit) return limit + 1;
    std::vector<size_t> row(bLen + 1);
    for (size_t j = 0; j <= bLen; ++j) row[j] = j;
    for (size_t i = 1; i <= aLen; ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        size_t best = row[0];
        for (size_t j = 1; j <= bLen; ++j) {
            size_t above = row[j];
            size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + cost});
            diagonal = above;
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

// A string of the table at offset, bounded by the table's end.
bool nameAt(const unsigned char* table, uint64_t size, uint64_t offset, const char** name,
            size_t* len)
{
    if (table == nullptr || offset >= size) return false;
    *name = reinterpret_cast<const char*>(table + offset);
    *len = strnlen(*name, static_cast<size_t>(size - offset));
    return true;
}

// The two ELF families behind one face.
template <class Handle, class Shdr, class Sym>
struct Family {
    Handle* (*start)(const char*, uint32_t);
    int (*end)(Handle*);
    uint32_t (*scnIndex)(Handle*, const char*);
    Shdr* (*shdr)(Handle*, uint32_t);
    unsigned char* (*data)(Handle*, uint32_t);
    const char* (*scnName)(Handle*, uint32_t);
};

template <class Handle, class Shdr, class Sym>
void symbolNames(const Family<Handle, Shdr, Sym>& f, Handle* h, uint32_t tableIndex, Candidates* c)
{
    Shdr* table = f.shdr(h, tableIndex);
    if (table == nullptr || table->sh_entsize != sizeof(Sym)) return;
    Shdr* strings = f.shdr(h, table->sh_link);
    const unsigned char* entries = f.data(h, tableIndex);
    const unsigned char* text = strings != nullptr ? f.data(h, table->sh_link) : nullptr;
    if (entries == nullptr || text == nullptr) return;
    uint64_t count = table->sh_size / sizeof(Sym);
    for (uint64_t i = 1; i < count; ++i) {
        Sym sym;
        memcpy(&sym, entries + i * sizeof(Sym), sizeof sym);
        const char* name = nullptr;
        size_t len = 0;
        if (nameAt(text, strings->sh_size, sym.st_name, &name, &len)) c->consider(name, len);
    }
}

template <class Handle, class Shdr, class Sym>
void collect(const Family<Handle, Shdr, Sym>& f, const char* path, bool wantSections, Candidates* c,
             PolicyImageNames* out)
{
    Handle* h = f.start(path, 0);
    if (h == nullptr) return;
    out->opened = true;
    uint32_t symtab = f.scnIndex(h, ".symtab");
    out->hasSymbolTable = symtab != 0;
    if (wantSections) {
        for (uint32_t i = 1; f.shdr(h, i) != nullptr; ++i) {
            const char* name = f.scnName(h, i);
            if (name != nullptr) c->consider(name, strnlen(name, kLongestCompared + 1));
        }
    } else {
        uint32_t table = symtab != 0 ? symtab : f.scnIndex(h, ".dynsym");
        if (table != 0) symbolNames(f, h, table, c);
    }
    f.end(h);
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

PolicyImageNames PolicyNearestNames(const char* imagePath, const char* name, bool wantSections,
                                    size_t maxNames)
{
    PolicyImageNames out{false, false, {}};
    Candidates c = candidatesFor(name);
    int cls = check_bit64(imagePath);
    if (cls == 1) {
        static const Family<Elfs64Handle, Elf64_Shdr, Elf64_Sym> f64 = {
            elfs64_start,   elfs64_end,     elfs64_getScnIndex,
            elfs64_getShdr, elfs64_getData, elfs64_getScnName};
        collect(f64, imagePath, wantSections, &c, &out);
    } else if (cls == 0) {
        static const Family<Elfs32Handle, Elf32_Shdr, Elf32_Sym> f32 = {
            elfs32_start,   elfs32_end,     elfs32_getScnIndex,
            elfs32_getShdr, elfs32_getData, elfs32_getScnName};
        collect(f32, imagePath, wantSections, &c, &out);
    }
    out.nearest = closest(c, maxNames);
    return out;
}
