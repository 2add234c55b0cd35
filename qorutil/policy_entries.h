// policy_entries: the entries of a policy file read for comparing two
// policies (diff) without json-c's tree, which costs several hundred bytes
// per entry: one pass over the text records each entry of "Symbol" as views
// into the file. It takes only the plain JSON that the tool writes (strings
// without \u escapes, no numbers, no duplicate members, shallow); on any
// other text it says no, and the caller reads the file through json-c as
// before, so both readers give the same answers wherever this one answers.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "byte_buf.h"

// One entry of "Symbol": its texts point into the table's file or store.
struct QuEntryView {
    std::string_view name;
    std::string_view kind;  // as QuEntryRow's kind
    std::string_view start;
    std::string_view end;
    std::string_view value;  // the entry's JSON text as written
};

struct QuEntryTable {
    ByteBuf file = {nullptr, 0};
    std::deque<std::string> store;     // texts that had escapes, decoded
    std::vector<QuEntryView> entries;  // in the file's order
    // Open addressing over the names: entry index + 1, 0 for a free slot;
    // the slot count is a power of two.
    std::vector<uint32_t> slots;
};

enum QuEntryRead { QU_ENTRIES_READ, QU_ENTRIES_UNREADABLE, QU_ENTRIES_OTHER_TEXT };

// Reads path into table. UNREADABLE: the reason was printed naming the
// command and the file. OTHER_TEXT: nothing was printed; the file may still
// be a policy document that json-c reads.
QuEntryRead QuReadEntryTable(const char* command, const char* path, QuEntryTable* table);
// The same over text already read (its final zero byte taken off): true
// when it is such plain JSON; table->file is left alone.
bool QuReadEntryText(const char* text, size_t len, QuEntryTable* table);
void QuFreeEntryTable(QuEntryTable* table);

// The index of the entry named name, or UINT32_MAX.
uint32_t QuFindEntry(const QuEntryTable& table, std::string_view name);

// Whether two entries' values are the same JSON value (as json-c would
// write them); both come from tables QuReadEntryTable read.
bool QuSameEntryValue(std::string_view a, std::string_view b);
