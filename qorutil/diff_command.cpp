// diff_command: `qorutil diff`, which compares the entries of two signed
// policies, as a build engineer compares the policies of two kernel
// builds: entries added, removed, and changed (with old and new addresses).
// The exit status is diff(1)'s: 0 the same, 1 different, 2 trouble.
#include <json-c/json.h>
#include <stdio.h>

#include <map>
#include <string>
#include <vector>

#include "command_options.h"
#include "json_output.h"
#include "policy_document.h"
#include "policy_entries.h"
#include "printable.h"
#include "qorutil.h"
#include "qorutil_commands.h"

namespace {

// Compares two policy documents entry by entry. Each document is loaded and turned into rows, and
// the rows are matched by name: a name on one side only is an addition or a removal, and a name on
// both sides with different entry text is a change. The differences are then printed as text or
// JSON. The exit status comes from the differences alone and is the same for both output forms.
const char kCommand[] = "diff";

void printHelp()
{
    printf(
        "Usage: qorutil diff [--json] OLD NEW\n"
        "\n"
        "Compares the entries of \"Symbol\" in two policy files: entries only in NEW\n"
        "(added), only in OLD (removed), and in both but different (changed, with the\n"
        "old and new addresses). Signatures are not compared or checked.\n"
        "\n"
        "Options:\n"
        "  --json  print the differences as a JSON object\n"
        "\n"
        "Exit status: 0 the same entries, 1 they differ, 2 bad usage or a file that is\n"
        "no policy document.\n");
}

// Holds copies of the rows, so it does not depend on the row lists it was built from. Removed and
// changed entries keep the order of the old document, added ones that of the new.
struct Differences {
    std::vector<QuEntryRow> added, removed;
    std::vector<std::pair<QuEntryRow, QuEntryRow>> changed;  // old, new
    bool none() const { return added.empty() && removed.empty() && changed.empty(); }
};

Differences compare(const std::vector<QuEntryRow>& oldRows, const std::vector<QuEntryRow>& newRows)
{
    Differences d;
    // The maps point into the two row lists, which must not change while the maps are in use. If a
    // name occurs twice in a list, the later row replaces the earlier one in its map.
    std::map<std::string, const QuEntryRow*> newByName, oldByName;
    for (const QuEntryRow& r : newRows) newByName[r.name] = &r;
    for (const QuEntryRow& r : oldRows) oldByName[r.name] = &r;
    for (const QuEntryRow& r : oldRows) {
        auto it = newByName.find(r.name);
        if (it == newByName.end()) {
            // The whole entry text is compared, not just the addresses, so a difference in any
            // other part of it also counts as a change.
            d.removed.push_back(r);
        } else if (it->second->entryText != r.entryText) {
            d.changed.emplace_back(r, *it->second);
        }
    }
    for (const QuEntryRow& r : newRows) {
        if (oldByName.find(r.name) == oldByName.end()) d.added.push_back(r);
    }
    return d;
}

QuEntryRow rowOf(const QuEntryView& e)
{
    QuEntryRow r;
    r.name = e.name;
    r.kind = e.kind;
    r.start = e.start;
    r.end = e.end;
    return r;
}

// As compare, from two tables without repeated names.
Differences compareTables(const QuEntryTable& oldT, const QuEntryTable& newT)
{
    const uint32_t none = UINT32_MAX;
    std::vector<uint32_t> partner(oldT.entries.size(), none);
    std::vector<bool> newMatched(newT.entries.size(), false);
    for (uint32_t i = 0; i < oldT.entries.size(); ++i) {
        partner[i] = QuFindEntry(newT, oldT.entries[i].name);
        if (partner[i] != none) newMatched[partner[i]] = true;
    }
    Differences d;
    for (uint32_t i = 0; i < oldT.entries.size(); ++i) {
        const QuEntryView& e = oldT.entries[i];
        if (partner[i] == none) {
            d.removed.push_back(rowOf(e));
        } else if (!QuSameEntryValue(e.value, newT.entries[partner[i]].value)) {
            d.changed.emplace_back(rowOf(e), rowOf(newT.entries[partner[i]]));
        }
    }
    for (uint32_t j = 0; j < newT.entries.size(); ++j) {
        if (!newMatched[j]) d.added.push_back(rowOf(newT.entries[j]));
    }
    return d;
}

// The differences of two files: read as entry tables when both are the
// plain text the tool writes, else through json-c's tree (compare). False
// when a file is no policy, the reason printed.
bool differences(const char* oldPath, const char* newPath, Differences* d)
{
    QuEntryTable oldT, newT;
    QuEntryRead r = QuReadEntryTable(kCommand, oldPath, &oldT);
    if (r == QU_ENTRIES_READ) r = QuReadEntryTable(kCommand, newPath, &newT);
    if (r == QU_ENTRIES_READ) *d = compareTables(oldT, newT);
    QuFreeEntryTable(&oldT);
    QuFreeEntryTable(&newT);
    if (r != QU_ENTRIES_OTHER_TEXT) return r == QU_ENTRIES_READ;
    QorPolicy oldDoc = {nullptr, nullptr, nullptr};
    QorPolicy newDoc = {nullptr, nullptr, nullptr};
    bool ok = QuLoadPolicyDocument(kCommand, oldPath, &oldDoc) &&
              QuLoadPolicyDocument(kCommand, newPath, &newDoc);
    if (ok) *d = compare(QuEntryRows(&oldDoc), QuEntryRows(&newDoc));
    if (oldDoc.root != nullptr) QorPolicyFinalize(&oldDoc);
    if (newDoc.root != nullptr) QorPolicyFinalize(&newDoc);
    return ok;
}

// A missing bound shows as "-": a start of "0x10" with no end gives "0x10..-".
std::string range(const QuEntryRow& r)
{
    return (r.start.empty() ? "-" : r.start) + ".." + (r.end.empty() ? "-" : r.end);
}

// One line of an entry added or removed; every text from the files is
// escaped (QuPrintable), as the --json form carries it as JSON strings.
void printEntry(char mark, const QuEntryRow& r)
{
    printf("%c %s (%s) %s\n", mark, QuPrintable(r.name).c_str(), QuPrintable(r.kind).c_str(),
           QuPrintable(range(r)).c_str());
}

void printText(const Differences& d)
{
    for (const QuEntryRow& r : d.removed) printEntry('-', r);
    for (const QuEntryRow& r : d.added) printEntry('+', r);
    for (const auto& c : d.changed) {
        std::string kind =
            c.first.kind == c.second.kind ? c.first.kind : c.first.kind + " -> " + c.second.kind;
        std::string what = range(c.first) != range(c.second)
                               ? range(c.first) + " -> " + range(c.second)
                               : range(c.first) + " (other members changed)";
        printf("~ %s (%s) %s\n", QuPrintable(c.first.name).c_str(), QuPrintable(kind).c_str(),
               QuPrintable(what).c_str());
    }
}

// Returns a new object that the caller owns. An empty bound is added as a null pointer, which
// json-c prints as null, so the "start" and "end" keys are present in every row.
json_object* rowJson(const QuEntryRow& r)
{
    json_object* o = json_object_new_object();
    json_object_object_add(o, "name", json_object_new_string(r.name.c_str()));
    json_object_object_add(o, "kind", json_object_new_string(r.kind.c_str()));
    json_object_object_add(o, "start",
                           r.start.empty() ? nullptr : json_object_new_string(r.start.c_str()));
    json_object_object_add(o, "end",
                           r.end.empty() ? nullptr : json_object_new_string(r.end.c_str()));
    return o;
}

void printJson(const char* oldPath, const char* newPath, const Differences& d)
{
    json_object* o = json_object_new_object();
    json_object_object_add(o, "old", json_object_new_string(oldPath));
    json_object_object_add(o, "new", json_object_new_string(newPath));
    json_object_object_add(o, "same", json_object_new_boolean(d.none()));
    json_object* added = json_object_new_array();
    for (const QuEntryRow& r : d.added) json_object_array_add(added, rowJson(r));
    json_object* removed = json_object_new_array();
    for (const QuEntryRow& r : d.removed) json_object_array_add(removed, rowJson(r));
    json_object* changed = json_object_new_array();
    for (const auto& c : d.changed) {
        json_object* e = json_object_new_object();
        json_object_object_add(e, "name", json_object_new_string(c.first.name.c_str()));
        json_object_object_add(e, "old", rowJson(c.first));
        json_object_object_add(e, "new", rowJson(c.second));
        json_object_array_add(changed, e);
    }
    json_object_object_add(o, "added", added);
    json_object_object_add(o, "removed", removed);
    json_object_object_add(o, "changed", changed);
    QuPrintJson(o);
}

}  // namespace

int QuDiffCommand(int argc, char** argv)
{
    if (QuWantsHelp(argc, argv)) {
        printHelp();
        return QU_EXIT_OK;
    }
    bool asJson = false;
    const QuOption options[] = {{"json", 0, nullptr, &asJson}};
    std::vector<const char*> args;
    if (!QuParseOptions(kCommand, argc, argv, options, 1, &args)) return QU_EXIT_USAGE;
    if (args.size() != 2) {
        QuError("%s: give two policy files, OLD and NEW (see 'qorutil diff --help')", kCommand);
        return QU_EXIT_USAGE;
    }
    Differences d;
    if (!differences(args[0], args[1], &d)) return QU_EXIT_USAGE;
    if (asJson) {
        printJson(args[0], args[1], d);
    } else {
        printText(d);
    }
    return d.none() ? QU_EXIT_OK : QU_EXIT_CHECK_FAILED;
}
