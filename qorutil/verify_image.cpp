// verify_image: see verify_image.h.
#include "verify_image.h"

#include <json-c/json.h>
#include <stdio.h>

#include "elfs_any.h"
#include "printable.h"
#include "qorutil.h"

namespace {

// An image the ELF library refuses (a big-endian file, a header that does
// not fit the file) is bad input like a file that is no ELF at all: told
// once, with the library's reason and where in the file it found it,
// rather than as every entry failing to resolve.
std::string readerProblem(const char* image)
{
    // Opened only to learn whether the library accepts the image, and closed again at once;
    // QuCompareWithImage is given the path, not this handle.
    ElfsImage opened;
    if (elfs_open(image, 0, &opened) == 1) {
        elfs_close(&opened);
        return "";
    }
    // Asked before the error text is formatted, so a file cut short gets its own message instead
    // of a general refusal.
    if (elfs_imageChanged())
        return std::string(image) +
               ": the image changed while it was read (the file was cut "
               "short under the reader)";
    char why[512];
    elfs_formatError(why, sizeof why);
    return std::string(image) + ": the ELF reader refuses it (" + why + ")";
}

// A missing address shows as a dash: an empty start with the end "ff10" gives "-..ff10".
std::string range(const std::string& start, const std::string& end)
{
    return (start.empty() ? "-" : start) + ".." + (end.empty() ? "-" : end);
}

// json-c writes a null pointer as JSON null, so a reader can tell an absent value by null instead
// of an empty string.
json_object* textOrNull(const std::string& s)
{
    return s.empty() ? nullptr : json_object_new_string(s.c_str());
}

}  // namespace

// Each step runs only while problem is empty, so after a failure moved and unchecked stay empty
// and checked stays 0. ran is set regardless; matches() is then false because of problem, not
// because of any listed entry.
QuImageCheck QuCheckImage(const char* image, QorPolicy* doc)
{
    QuImageCheck check;
    check.ran = true;
    check.image = image;
    check.problem = QuImageProblem(image);
    if (check.problem.empty()) check.problem = readerProblem(image);
    if (check.problem.empty()) {
        check.moved = QuCompareWithImage(doc, image, &check.checked);
        check.unchecked = QuUncheckedAddresses(doc);
    }
    return check;
}

namespace {

// The entries whose addresses the image cannot check, after the rest.
void printUnchecked(const QuImageCheck& check)
{
    // Nothing is printed when there are no such entries, so the usual output is the comparison
    // alone.
    if (check.unchecked.empty()) return;
    printf(
        "%s: %zu entries carry addresses that no image can check (their kind is never "
        "resolved):\n",
        check.image.c_str(), check.unchecked.size());
    for (const QuUncheckedEntry& u : check.unchecked)
        printf("  %s (%s): policy %s\n", QuPrintable(u.name).c_str(), QuPrintable(u.kind).c_str(),
               QuPrintable(range(u.start, u.end)).c_str());
}

// Speaks only of the entries that were resolved. With moved empty it reports them all as equal
// even if unchecked has entries; printUnchecked adds those, and matches() is still false.
void printCompared(const QuImageCheck& check)
{
    if (check.moved.empty()) {
        printf("%s: all %d kernel entries have the policy's addresses\n", check.image.c_str(),
               check.checked);
        return;
    }
    printf("%s: %zu of %d kernel entries differ from the policy:\n", check.image.c_str(),
           check.moved.size(), check.checked);
    // An entry with a reason shows that reason in place of the image's addresses; without one,
    // both ranges are shown side by side.
    for (const QuMovedEntry& m : check.moved) {
        if (!m.why.empty()) {
            printf("  %s (%s): policy %s; %s\n", m.name.c_str(), m.kind.c_str(),
                   range(m.oldStart, m.oldEnd).c_str(), m.why.c_str());
        } else {
            printf("  %s (%s): policy %s, image %s\n", m.name.c_str(), m.kind.c_str(),
                   range(m.oldStart, m.oldEnd).c_str(), range(m.newStart, m.newEnd).c_str());
        }
    }
}

}  // namespace

// ran is not tested here, so the caller has to: a default QuImageCheck has no problem either and
// would be printed as "all 0 kernel entries".
void QuPrintImageCheck(const QuImageCheck& check)
{
    if (!check.problem.empty()) return;  // reported as an error
    printCompared(check);
    printUnchecked(check);
}

// The caller owns the returned object. Adding a value to an object or array hands its reference
// over, so releasing the root, or adding it to a parent that is released, frees the whole tree.
json_object* QuImageCheckJson(const QuImageCheck& check)
{
    json_object* o = json_object_new_object();
    json_object_object_add(o, "path", json_object_new_string(check.image.c_str()));
    // The same members are present whether or not the image could be read. After a failure "error"
    // holds the text, "checked" is 0, "matches" is false and both lists are empty, so empty lists
    // alone do not mean agreement.
    json_object_object_add(o, "error", textOrNull(check.problem));
    json_object_object_add(o, "checked", json_object_new_int(check.checked));
    json_object_object_add(o, "matches", json_object_new_boolean(check.matches()));
    json_object* differ = json_object_new_array();
    for (const QuMovedEntry& m : check.moved) {
        json_object* e = json_object_new_object();
        json_object_object_add(e, "name", json_object_new_string(m.name.c_str()));
        json_object_object_add(e, "kind", json_object_new_string(m.kind.c_str()));
        json_object_object_add(e, "policyStart", textOrNull(m.oldStart));
        json_object_object_add(e, "policyEnd", textOrNull(m.oldEnd));
        json_object_object_add(e, "imageStart", textOrNull(m.newStart));
        json_object_object_add(e, "imageEnd", textOrNull(m.newEnd));
        json_object_object_add(e, "reason", textOrNull(m.why));
        json_object_array_add(differ, e);
    }
    json_object_object_add(o, "differ", differ);
    json_object* unchecked = json_object_new_array();
    // These entries were never resolved, so they carry the policy's addresses only, with no image
    // addresses or reason.
    for (const QuUncheckedEntry& u : check.unchecked) {
        json_object* e = json_object_new_object();
        json_object_object_add(e, "name", json_object_new_string(u.name.c_str()));
        json_object_object_add(e, "kind", json_object_new_string(u.kind.c_str()));
        json_object_object_add(e, "policyStart", textOrNull(u.start));
        json_object_object_add(e, "policyEnd", textOrNull(u.end));
        json_object_array_add(unchecked, e);
    }
    json_object_object_add(o, "unchecked", unchecked);
    return o;
}
