// elfs_errors: the shared error number, the message table and the place
// of the last refusal.
#include "elfs_utils.h"

#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>

// Holds the library's error state in three plain globals and turns it into text. Code that refuses
// something sets errNum and, when it can say where, fills elfsErrorPlace with the same number;
// edits may also leave a static text in elfsEditRefusal. elfs_formatError then joins the table's
// message with the place, which elfs_getErrorPlace hands out only while its number still equals
// errNum. Each new failure overwrites the state, so a caller has to format or copy it before the
// next library call that can fail.
uint32_t errNum = ELFS_ERR_NONE;

// Set with errNum where an edit is refused for a reason the number does
// not tell; always a static text.
const char* elfsEditRefusal = "";

// Number 0 means no place is recorded, and section is -1 because 0 is a valid section index. The
// initializer is positional and clearPlace() repeats it, so a change to the struct's fields has to
// reach both.
ElfsErrorPlace elfsErrorPlace = {0, "", 0, 0, 0, 0, -1, {0}};

namespace {

// Indexed directly by error number, so the order is fixed by the ELFS_ERR_ values: entry 7 is the
// failed open, entry 19 the refused ELF identification. A new number needs its text at the same
// position; a missing one would leave a null pointer at the end of the table, which
// elfs_formatError would pass to %s.
const char* const kErrMess[ELFS_ERR_COUNT] = {
    "No error",
    "Unknown error number",
    "Request error: not valid open mode",
    "Memory error: can't allocate memory for elfs",
    "Memory error: can't allocate memory for program headers",
    "Memory error: can't allocate memory for section descriptor",
    "Memory error: can't allocate memory for buffer for data of section",
    "IO error: can't open file",
    "IO error: can't read elf header",
    "IO error: can't set offset section headers (lseek)",
    "IO error: can't read section header",
    "IO error: can't set pointer of program headers (lseek)",
    "IO error: can't read program headers",
    "IO error: can't set section offset (lseek)",
    "IO error: can't read section data",
    "IO error: can't write elf header",
    "IO error: can't get current offset",
    "IO error: can't write section data",
    "IO error: can't write section header",
    "IO error: It's not shared library or executable elf file",
    "IO error: can't write program headers",
    "Section index out of range",
    "Don't have string table for section headers",
    "Empty section data",
    "Don't have section with this name",
    "Null pointer on elfs",
    "Segment index out of range",
    "Section data is empty",
    "Null char pointer",
    "Can't write on the disk (access for write denied)",
    "New section already created",
    "Address is not found",
    "not enough memory in the section",
    "not in range of section ",
    "Don't have symbol with this name",
    "Don't have symbol section",
    "Size of relocation unknown for this type ",
    "Type of relocation unknown ",
    "Target platform unknown ",
    "Null pointer on symbol",
    "Null pointer",
    "Pointer not found",
    "Address is zero",
    "Section header not found",
};

}  // namespace

const char* elfs_errMessage(uint32_t number)
{
    // The parameter is unsigned, so a negative int passed by a caller arrives as a huge value and
    // gets the unknown-error text too.
    if (number >= ELFS_ERR_COUNT) return kErrMess[ELFS_ERR_UNKNOWN];
    return kErrMess[number];
}

// Not matched against errNum as the place is: setError and refuseWith leave this text alone, so it
// tells something only directly after a refused edit.
const char* elfs_getEditRefusal(void) { return elfsEditRefusal; }

// Returns the live global, not a copy, so the next refusal changes what the pointer shows. Some
// failures set only errNum, as sectionData does for an empty section; the number comparison keeps
// an older place with a different number from being reported for them.
const ElfsErrorPlace* elfs_getErrorPlace(void)
{
    // The test against 0 matters when nothing has failed: both numbers are then 0 and would match,
    // giving out an empty place.
    return elfsErrorPlace.number != 0 && elfsErrorPlace.number == errNum ? &elfsErrorPlace
                                                                         : nullptr;
}

namespace {

// Appends to out[*used..size), keeping it terminated; a text that does not
// fit is cut.
void appendText(char* out, size_t size, size_t* used, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

void appendText(char* out, size_t size, size_t* used, const char* format, ...)
{
    // Keeps size - *used below from wrapping around to a huge room.
    if (*used >= size) return;
    va_list args;
    va_start(args, format);
    // The result is the length the whole text needs, not what was written, so *used is capped
    // afterwards. With size 16 and *used 10 the room is 6: a text of 5 fits and gives 15, while a
    // text of 9 is cut and also gives 15, the index of the terminator.
    int n = vsnprintf(out + *used, size - *used, format, args);
    va_end(args);
    // On an output error *used stays put, so the next append writes over the failed one.
    if (n < 0) return;
    *used = static_cast<size_t>(n) < size - *used ? *used + static_cast<size_t>(n) : size - 1;
}

}  // namespace

// Returns the length without the terminator, at most size - 1, so a cut message can't be told from
// one that just fits. A 32-bit family given a 64-bit file ends its message with "(error 19):
// EI_CLASS 2 at byte 0x4".
size_t elfs_formatError(char* out, size_t size)
{
    if (out == nullptr || size == 0) return 0;
    // Terminated before the first append, so the caller gets a valid string even if that append
    // fails.
    out[0] = '\0';
    size_t used = 0;
    appendText(out, size, &used, "%s (error %" PRIu32 ")", elfs_errMessage(errNum), errNum);
    const ElfsErrorPlace* p = elfs_getErrorPlace();
    if (p == nullptr) return used;
    // Whichever part of the place comes first takes the colon; each part that is printed switches
    // the lead to a single space for the next.
    const char* lead = ": ";
    if (p->what != nullptr && p->what[0] != '\0') {
        appendText(out, size, &used, "%s%s", lead, p->what);
        lead = " ";
        // A value is printed only behind the name of what holds it; without that name it is left
        // out.
        if (p->hasValue) {
            // Below 10 decimal and hex look the same, so the 0x is dropped: 9 prints as 9, 10 as
            // 0xa.
            appendText(out, size, &used, p->value < 10 ? " %" PRIu64 : " 0x%" PRIx64, p->value);
        }
    }
    // The name wins over the index. placeSection sets the index first and leaves the name empty
    // when the name table can't be used, and then the number is printed instead.
    if (p->sectionName[0] != '\0') {
        appendText(out, size, &used, "%sin section \"%s\"", lead, p->sectionName);
        lead = " ";
    } else if (p->section >= 0) {
        appendText(out, size, &used, "%sin section %" PRId64, lead, p->section);
        lead = " ";
    }
    if (p->hasOffset) appendText(out, size, &used, "%sat byte 0x%" PRIx64, lead, p->offset);
    return used;
}
