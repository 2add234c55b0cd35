// elfs_errors: the shared error number and the message table.
#include "elfs_utils.h"

uint32_t errNum = ELFS_ERR_NONE;

// Set with errNum where an edit is refused for a reason the number does
// not tell; always a static text.
const char* elfsEditRefusal = "";

namespace {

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
    if (number >= ELFS_ERR_COUNT) return kErrMess[ELFS_ERR_UNKNOWN];
    return kErrMess[number];
}

const char* elfs_getEditRefusal(void) { return elfsEditRefusal; }
