// Feeds arbitrary bytes to diff's reader of plain policy text. No input may
// crash, read past its buffer or recurse without bound; whatever it accepts
// json-c must read as a policy with the same entries in the same order (name,
// kind, addresses), and two entries' values must compare the same exactly
// when json-c writes them as the same text.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "policy_document.h"
#include "policy_entries.h"
#include "qor_policy.h"

namespace {

void check(bool ok)
{
    if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536) return 0;
    // A buffer of exactly the input's size, so that reading past it shows.
    char* text = static_cast<char*>(malloc(size > 0 ? size : 1));
    if (text == nullptr) return 0;
    if (size > 0) memcpy(text, data, size);
    QuEntryTable table;
    if (QuReadEntryText(text, size, &table)) {
        QorPolicy doc = {nullptr, nullptr, nullptr};
        check(QorPolicyInit(text, static_cast<uint32_t>(size), &doc) == 0);
        std::vector<QuEntryRow> rows = QuEntryRows(&doc);
        check(rows.size() == table.entries.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            const QuEntryView& e = table.entries[i];
            check(rows[i].name == e.name && rows[i].kind == e.kind && rows[i].start == e.start &&
                  rows[i].end == e.end);
            check(QuFindEntry(table, e.name) == i);
        }
        // Every pair of the first entries, each with itself too.
        const size_t n = rows.size() < 16 ? rows.size() : 16;
        for (size_t i = 0; i < n; ++i) {
            for (size_t j = 0; j < n; ++j) {
                check(QuSameEntryValue(table.entries[i].value, table.entries[j].value) ==
                      (rows[i].entryText == rows[j].entryText));
            }
        }
        QorPolicyFinalize(&doc);
    }
    QuFreeEntryTable(&table);
    free(text);
    return 0;
}
