// elfs_types: the records of the ELF image library: the image handle and
// section record of each ELF class, the kind codes, and the error numbers
// shared by both families.
//
// The ELF structures themselves (Elf32_Ehdr, Elf64_Shdr, ...) are the
// system's <elf.h> definitions, taken in the host's (little-endian) order.
#pragma once

#include <elf.h>
#include <stddef.h>
#include <stdint.h>

// Error numbers; elfs_getErrMsg gives their texts.
enum ElfsError {
    ELFS_ERR_NONE = 0,
    ELFS_ERR_UNKNOWN = 1,
    ELFS_ERR_OPEN_MODE = 2,
    ELFS_ERR_ALLOC_ELFS = 3,
    ELFS_ERR_ALLOC_PHDR = 4,
    ELFS_ERR_ALLOC_SCN = 5,
    ELFS_ERR_ALLOC_SCN_DATA = 6,
    ELFS_ERR_OPEN_FILE = 7,
    ELFS_ERR_READ_EHDR = 8,
    ELFS_ERR_SEEK_SHDR = 9,
    ELFS_ERR_READ_SHDR = 10,
    ELFS_ERR_SEEK_PHDR = 11,
    ELFS_ERR_READ_PHDR = 12,
    ELFS_ERR_SEEK_SCN = 13,
    ELFS_ERR_READ_SCN = 14,
    ELFS_ERR_WRITE_EHDR = 15,
    ELFS_ERR_GET_OFFSET = 16,
    ELFS_ERR_WRITE_SCN = 17,
    ELFS_ERR_WRITE_SHDR = 18,
    ELFS_ERR_NOT_ELF = 19,
    ELFS_ERR_WRITE_PHDR = 20,
    ELFS_ERR_SCN_INDEX = 21,
    ELFS_ERR_NO_SHSTRTAB = 22,
    ELFS_ERR_EMPTY_DATA = 23,
    ELFS_ERR_NO_SCN_NAME = 24,
    ELFS_ERR_NULL_ELFS = 25,
    ELFS_ERR_SEG_INDEX = 26,
    ELFS_ERR_SCN_DATA_EMPTY = 27,
    ELFS_ERR_NULL_CHAR = 28,
    ELFS_ERR_WRITE_DENIED = 29,
    ELFS_ERR_NEW_SCN_EXISTS = 30,
    ELFS_ERR_ADDR_NOT_FOUND = 31,
    ELFS_ERR_NO_ROOM = 32,
    ELFS_ERR_OUT_OF_SCN = 33,
    ELFS_ERR_NO_SYM_NAME = 34,
    ELFS_ERR_NO_SYM_SCN = 35,
    ELFS_ERR_REL_SIZE = 36,
    ELFS_ERR_REL_TYPE = 37,
    ELFS_ERR_PLATFORM = 38,
    ELFS_ERR_NULL_SYM = 39,
    ELFS_ERR_NULL_PTR = 40,
    ELFS_ERR_PTR_NOT_FOUND = 41,
    ELFS_ERR_ADDR_ZERO = 42,
    ELFS_ERR_SHDR_NOT_FOUND = 43,
    ELFS_ERR_COUNT = 44,
};

// Section kind codes, from sh_type.
enum ElfsSectionKind {
    ELFS_SCN_OTHER = 0,
    ELFS_SCN_SYMBOLS = 1,  // SHT_SYMTAB, SHT_DYNSYM
    ELFS_SCN_DYNAMIC = 2,
    ELFS_SCN_REL = 3,
    ELFS_SCN_RELA = 4,
    ELFS_SCN_HASH = 5,
};

// Image kind codes, from e_type.
enum ElfsImageKind {
    ELFS_IMAGE_OTHER = 0,
    ELFS_IMAGE_EXEC = 1,
    ELFS_IMAGE_SHARED = 2,
};

// Most recent failure of any elfs function, both families; never cleared.
extern uint32_t errNum;
// Set when a read of an image found the file cut short under its mapping
// (the file changed while it was read); cleared when an image is opened.
extern uint32_t elfsImageChanged;
// The reason beside errNum of the last refused edit (elfs_getEditRefusal).
extern const char* elfsEditRefusal;

// Where a refusal happened, beside its error number, in the way of a
// format error: what was being read or changed, the value found there, the
// file offset it lies at and the section concerned. Recorded by opening,
// editing and writing an image (elfs_getErrorPlace); every field but
// `number` is optional.
#define ELFS_PLACE_NAME_MAX 64
typedef struct ElfsErrorPlace {
    uint32_t number;   // the errNum it goes with; 0: no place recorded
    const char* what;  // static text: the field, table or step ("EI_CLASS", "sh_offset")
    uint32_t hasValue;
    uint64_t value;
    uint32_t hasOffset;
    uint64_t offset;                        // file offset
    int64_t section;                        // section index, -1 when none
    char sectionName[ELFS_PLACE_NAME_MAX];  // "" when unknown; printable bytes only
} ElfsErrorPlace;

extern ElfsErrorPlace elfsErrorPlace;

// How a section's data buffer was obtained (private to the library).
enum ElfsBufferKind {
    ELFS_BUF_NONE = 0,
    ELFS_BUF_HEAP = 1,    // malloc: contents the file can back
    ELFS_BUF_MAPPED = 2,  // anonymous zero pages: contents larger than the file
};

// A section's contents are read from the file image the first time they are
// asked for, so a lookup touches only the sections it needs. Every buffer is
// one byte longer than `size` and that byte is zero, so a string that starts
// inside a table always ends inside the buffer; a buffer read in place from
// the mapping is used only when its own last byte is zero.
//
// `source` is the file offset the contents come from (sh_offset as read), so
// an edit that moves a section in the file does not change what it holds;
// `zeroFilled` says the contents are zeros rather than the file's bytes.
typedef struct Elfs32Section {
    uint32_t index;
    unsigned char* data;  // null until loaded, and for sections of size 0
    uint32_t size;        // sh_size
    uint32_t kind;        // ElfsSectionKind
    Elf32_Shdr header;
    uint32_t type;     // sh_type as loaded
    uint32_t bufKind;  // ElfsBufferKind
    uint32_t zeroFilled;
    uint64_t source;
} Elfs32Section;

typedef struct Elfs64Section {
    uint32_t index;
    unsigned char* data;
    uint32_t size;  // sh_size; 0 when sh_size does not fit (never loadable)
    uint32_t kind;
    Elf64_Shdr header;
    uint32_t type;
    uint32_t bufKind;
    uint32_t zeroFilled;
    uint64_t source;
} Elfs64Section;

// An open image. The file itself is mapped read-only for the handle's life;
// the descriptor is closed before elfs*_start returns. Edits change only the
// handle's own tables and buffers, never the mapping.
typedef struct Elfs32Handle {
    Elf32_Ehdr ehdr;
    Elf32_Phdr* phdr;         // e_phnum standard-size entries
    Elfs32Section* sections;  // e_shnum records
    uint32_t mode;            // 0: read only
    const unsigned char* image;
    size_t imageSize;
} Elfs32Handle;

typedef struct Elfs64Handle {
    Elf64_Ehdr ehdr;
    Elf64_Phdr* phdr;
    Elfs64Section* sections;
    uint32_t mode;
    const unsigned char* image;
    size_t imageSize;
} Elfs64Handle;

// Where elfs*_newScnUndrBss placed the new section; both 0 on failure.
typedef struct Elfs32NewSection {
    uint32_t addr;    // sh_addr
    uint32_t offset;  // sh_offset
} Elfs32NewSection;

typedef struct Elfs64NewSection {
    uint64_t addr;
    uint64_t offset;
} Elfs64NewSection;
