// policy_document: see policy_document.h.
#include "policy_document.h"

#include <json-c/json.h>
#include <stdlib.h>
#include <string.h>

#include "input_files.h"
#include "qorutil.h"

namespace {

// Loads a policy file into a QorPolicy and flattens its "Symbol" object into rows for display and
// comparison. QuEntryRows takes each member through memberText, which turns an absent or
// non-string member into an empty string, so odd entries still yield a row instead of an error.
// Sizes are worked out only where parseHex accepts both addresses.
std::string memberText(json_object* entry, const char* name)
{
    json_object* v = nullptr;
    if (!json_object_object_get_ex(entry, name, &v) || !json_object_is_type(v, json_type_string))
        return "";
    return json_object_get_string(v);
}

bool parseHex(const std::string& text, unsigned long long* out)
{
    // Sixteen hex digits fill 64 bits, so strtoull cannot overflow. The digit check also refuses
    // the signs, spaces and "0x" prefix that strtoull itself would accept.
    if (text.empty() || text.size() > 16) return false;
    for (char c : text) {
        bool digit = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
        if (!digit) return false;
    }
    *out = strtoull(text.c_str(), nullptr, 16);
    return true;
}

std::string kindOf(json_object* entry)
{
    std::string type = memberText(entry, "SymbolType");
    if (type == "File") return "File";
    std::string kind = memberText(entry, "KSymbolType");
    return !kind.empty() ? kind : (!type.empty() ? type : "(none)");
}

}  // namespace

bool QuLoadPolicyDocument(const char* command, const char* path, QorPolicy* doc)
{
    ByteBuf file = {nullptr, 0};
    if (!QuReadFile(command, "policy file", path, kQuMaxPolicyBytes, &file)) return false;
    uint32_t len = file.sz;
    if (len > 0 && file.data[len - 1] == 0) --len;  // the final zero byte
    bool ok = len > 0 && memchr(file.data, 0, len) == nullptr &&
              QorPolicyInit(reinterpret_cast<const char*>(file.data), len, doc) == 0;
    ByteBufWipe(&file);
    if (!ok)
        QuError(
            "%s: %s: not a policy document (JSON with a \"Content\" object holding "
            "\"Symbol\")",
            command, path);
    return ok;
}

std::vector<QuEntryRow> QuEntryRows(QorPolicy* doc)
{
    std::vector<QuEntryRow> rows;
    json_object_object_foreach(doc->symbol, name, entry)
    {
        QuEntryRow row;
        row.name = name;
        row.entryText = json_object_to_json_string_ext(entry, JSON_C_TO_STRING_PLAIN);
        if (json_object_is_type(entry, json_type_object)) {
            row.kind = kindOf(entry);
            row.start = memberText(entry, "StartAddress");
            row.end = memberText(entry, "EndAddress");
        } else {
            row.kind = "(not an object)";
        }
        unsigned long long s = 0, e = 0;
        // Requiring e >= s keeps the unsigned subtraction from wrapping: start "1000" and end
        // "1800" give 2048, equal addresses give a known size of 0, and an empty address leaves
        // hasSize false.
        if (parseHex(row.start, &s) && parseHex(row.end, &e) && e >= s) {
            row.hasSize = true;
            row.size = e - s;
        }
        rows.push_back(row);
    }
    return rows;
}
