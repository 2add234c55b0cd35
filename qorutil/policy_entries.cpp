// policy_entries: see policy_entries.h.
#include "policy_entries.h"

#include <string.h>

#include <functional>

#include "input_files.h"
#include "policy_document.h"

namespace {

// json-c takes 32 levels; the tool's documents use five.
constexpr int kMaxDepth = 16;
// Members of any object but "Symbol": few, so duplicates are found by a
// linear look.
constexpr size_t kMaxMembers = 64;

struct Cursor {
    const char* p;
    const char* end;
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void skipSpace(Cursor* c)
{
    while (c->p < c->end && isSpace(*c->p)) ++c->p;
}

bool peek(Cursor* c, char ch)
{
    skipSpace(c);
    return c->p < c->end && *c->p == ch;
}

bool take(Cursor* c, char ch)
{
    if (!peek(c, ch)) return false;
    ++c->p;
    return true;
}

// A string's text between its quotes, as written.
struct RawString {
    std::string_view text;
    bool escaped = false;
};

// Only the escapes that stand for one character; \u escapes and control
// characters are json-c's to read.
bool readString(Cursor* c, RawString* out)
{
    if (!take(c, '"')) return false;
    const char* begin = c->p;
    out->escaped = false;
    while (c->p < c->end) {
        unsigned char ch = static_cast<unsigned char>(*c->p);
        if (ch == '"') {
            out->text = std::string_view(begin, static_cast<size_t>(c->p - begin));
            ++c->p;
            return true;
        }
        if (ch < 0x20) return false;
        if (ch == '\\') {
            if (c->end - c->p < 2 || memchr("\"\\/bfnrt", c->p[1], 8) == nullptr) return false;
            out->escaped = true;
            c->p += 2;
        } else {
            ++c->p;
        }
    }
    return false;
}

std::string decode(std::string_view raw)
{
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        char ch = raw[i];
        if (ch == '\\') {
            ch = raw[++i];
            switch (ch) {
                case 'b':
                    ch = '\b';
                    break;
                case 'f':
                    ch = '\f';
                    break;
                case 'n':
                    ch = '\n';
                    break;
                case 'r':
                    ch = '\r';
                    break;
                case 't':
                    ch = '\t';
                    break;
                default:
                    break;  // '"', '\\' and '/' stand for themselves
            }
        }
        out.push_back(ch);
    }
    return out;
}

// The string's characters: the raw text itself unless it has escapes.
std::string_view textOf(const RawString& s, std::deque<std::string>* store)
{
    if (!s.escaped) return s.text;
    store->push_back(decode(s.text));
    return store->back();
}

bool takeWord(Cursor* c, const char* word)
{
    size_t n = strlen(word);
    if (static_cast<size_t>(c->end - c->p) < n || memcmp(c->p, word, n) != 0) return false;
    c->p += n;
    return true;
}

// The members of an entry that rows show.
struct EntryMembers {
    std::string_view symbolType, kSymbolType, start, end;
};

bool readValue(Cursor* c, int depth, std::deque<std::string>* store);

// Keys seen in one small object, to refuse a repeated one (json-c keeps
// the last value at the first place: a reading of its own).
struct SmallKeys {
    std::string_view keys[kMaxMembers];
    size_t count = 0;

    bool add(std::string_view key)
    {
        if (count == kMaxMembers) return false;
        for (size_t i = 0; i < count; ++i) {
            if (keys[i] == key) return false;
        }
        keys[count++] = key;
        return true;
    }
};

// An object's members, each handed to onMember(key) with the cursor at its
// value, which onMember reads.
template <typename OnMember>
bool readObject(Cursor* c, int depth, std::deque<std::string>* store, OnMember onMember)
{
    if (depth > kMaxDepth || !take(c, '{')) return false;
    if (take(c, '}')) return true;
    SmallKeys seen;
    do {
        RawString key;
        if (!readString(c, &key) || !take(c, ':')) return false;
        std::string_view name = textOf(key, store);
        if (!seen.add(name) || !onMember(name)) return false;
    } while (take(c, ','));
    return take(c, '}');
}

bool readArray(Cursor* c, int depth, std::deque<std::string>* store)
{
    if (depth > kMaxDepth || !take(c, '[')) return false;
    if (take(c, ']')) return true;
    do {
        if (!readValue(c, depth + 1, store)) return false;
    } while (take(c, ','));
    return take(c, ']');
}

// Any value but a number (json-c writes numbers in forms of its own).
bool readValue(Cursor* c, int depth, std::deque<std::string>* store)
{
    skipSpace(c);
    if (c->p == c->end) return false;
    switch (*c->p) {
        case '"': {
            RawString s;
            return readString(c, &s);
        }
        case '{':
            return readObject(c, depth, store,
                              [&](std::string_view) { return readValue(c, depth + 1, store); });
        case '[':
            return readArray(c, depth, store);
        default:
            return takeWord(c, "true") || takeWord(c, "false") || takeWord(c, "null");
    }
}

std::string_view kindOf(const EntryMembers& m)
{
    if (m.symbolType == "File") return "File";
    if (!m.kSymbolType.empty()) return m.kSymbolType;
    return !m.symbolType.empty() ? m.symbolType : "(none)";
}

bool readEntry(Cursor* c, std::string_view name, QuEntryTable* table)
{
    const int depth = 4;  // root, "Content", "Symbol", the entry
    QuEntryView entry;
    entry.name = name;
    skipSpace(c);
    const char* begin = c->p;
    if (peek(c, '{')) {
        EntryMembers m;
        bool ok = readObject(c, depth, &table->store, [&](std::string_view key) {
            std::string_view* into = key == "SymbolType"     ? &m.symbolType
                                     : key == "KSymbolType"  ? &m.kSymbolType
                                     : key == "StartAddress" ? &m.start
                                     : key == "EndAddress"   ? &m.end
                                                             : nullptr;
            if (into == nullptr || !peek(c, '"')) return readValue(c, depth + 1, &table->store);
            RawString s;
            if (!readString(c, &s)) return false;
            *into = textOf(s, &table->store);
            return true;
        });
        if (!ok) return false;
        entry.kind = kindOf(m);
        entry.start = m.start;
        entry.end = m.end;
    } else {
        if (!readValue(c, depth, &table->store)) return false;
        entry.kind = "(not an object)";
    }
    entry.value = std::string_view(begin, static_cast<size_t>(c->p - begin));
    table->entries.push_back(entry);
    return true;
}

// "Symbol": any number of entries, so its repeated names are found by
// indexNames.
bool readSymbol(Cursor* c, QuEntryTable* table)
{
    if (!take(c, '{')) return false;
    if (take(c, '}')) return true;
    do {
        RawString key;
        if (!readString(c, &key) || !take(c, ':')) return false;
        if (!readEntry(c, textOf(key, &table->store), table)) return false;
    } while (take(c, ','));
    return take(c, '}');
}

// An object member `wanted` that must be an object read by readInner;
// other members are read as any value. Found tells whether it was there.
template <typename ReadInner>
bool readLevel(Cursor* c, int depth, const char* wanted, QuEntryTable* table, bool* found,
               ReadInner readInner)
{
    *found = false;
    return readObject(c, depth, &table->store, [&](std::string_view key) {
        if (key != wanted) return readValue(c, depth + 1, &table->store);
        *found = peek(c, '{') && readInner();
        return *found;
    });
}

size_t slotOf(const QuEntryTable& table, std::string_view name)
{
    return std::hash<std::string_view>()(name) & (table.slots.size() - 1);
}

// Fills the name slots; false for a name written twice.
bool indexNames(QuEntryTable* table)
{
    size_t n = 2;
    while (n < 2 * table->entries.size()) n *= 2;
    table->slots.assign(n, 0);
    for (uint32_t i = 0; i < table->entries.size(); ++i) {
        std::string_view name = table->entries[i].name;
        for (size_t s = slotOf(*table, name);; s = (s + 1) & (n - 1)) {
            uint32_t taken = table->slots[s];
            if (taken == 0) {
                table->slots[s] = i + 1;
                break;
            }
            if (table->entries[taken - 1].name == name) return false;
        }
    }
    return true;
}

bool readDocument(const char* text, size_t size, QuEntryTable* table)
{
    Cursor c = {text, text + size};
    bool hasContent = false, hasSymbol = false;
    bool ok = readLevel(&c, 1, "Content", table, &hasContent, [&] {
        return readLevel(&c, 2, "Symbol", table, &hasSymbol, [&] { return readSymbol(&c, table); });
    });
    skipSpace(&c);
    return ok && hasContent && hasSymbol && c.p == c.end && indexNames(table);
}

}  // namespace

QuEntryRead QuReadEntryTable(const char* command, const char* path, QuEntryTable* table)
{
    if (!QuReadFile(command, "policy file", path, kQuMaxPolicyBytes, &table->file))
        return QU_ENTRIES_UNREADABLE;
    const char* text = reinterpret_cast<const char*>(table->file.data);
    size_t len = table->file.sz;
    if (len > 0 && text[len - 1] == 0) --len;  // the final zero byte
    return QuReadEntryText(text, len, table) ? QU_ENTRIES_READ : QU_ENTRIES_OTHER_TEXT;
}

bool QuReadEntryText(const char* text, size_t len, QuEntryTable* table)
{
    return len > 0 && memchr(text, 0, len) == nullptr && readDocument(text, len, table);
}

uint32_t QuFindEntry(const QuEntryTable& table, std::string_view name)
{
    for (size_t s = slotOf(table, name);; s = (s + 1) & (table.slots.size() - 1)) {
        uint32_t taken = table.slots[s];
        if (taken == 0) return UINT32_MAX;
        if (table.entries[taken - 1].name == name) return taken - 1;
    }
}

void QuFreeEntryTable(QuEntryTable* table)
{
    table->slots.clear();
    table->entries.clear();
    table->store.clear();
    ByteBufWipe(&table->file);
}

bool QuSameEntryValue(std::string_view a, std::string_view b)
{
    // Both texts passed readValue: strings compare by their characters, and
    // every other token is one character or a word without spaces.
    Cursor x = {a.data(), a.data() + a.size()};
    Cursor y = {b.data(), b.data() + b.size()};
    for (;;) {
        skipSpace(&x);
        skipSpace(&y);
        if (x.p == x.end || y.p == y.end) return x.p == x.end && y.p == y.end;
        if (*x.p == '"' && *y.p == '"') {
            RawString s, t;
            if (!readString(&x, &s) || !readString(&y, &t)) return false;
            bool same =
                s.escaped || t.escaped ? decode(s.text) == decode(t.text) : s.text == t.text;
            if (!same) return false;
        } else if (*x.p++ != *y.p++) {
            return false;
        }
    }
}
