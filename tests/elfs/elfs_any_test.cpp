// The one face of the ELF library (elfs_any) against readelf, the
// identification checks of both families, and the place each refusal
// reports beside its error number.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "elf_test_support.h"
#include "elfs_test_family.h"

namespace {

// The class is empty because it only carries the type parameter. A TYPED_TEST body below runs once
// for an entry of ElfsFamilies and takes fixture names, header types and the class width from it,
// so the same checks hold both widths to one behaviour.
template <class F>
class ElfsFace : public ::testing::Test {
};
TYPED_TEST_SUITE(ElfsFace, ElfsFamilies);

// Takes no error number: the text comes from the error state the last failing library call left,
// so call it straight after the refusal under test, before another library call can replace that
// state.
std::string formattedError()
{
    char text[512];
    elfs_formatError(text, sizeof text);
    return text;
}

// A copy of a fixture with some header bytes changed.
std::string patchedCopy(const std::string& fixture, size_t offset, size_t width, uint64_t value)
{
    // The file name carries the fixture and the offset but not the value, so two patches of the
    // same field in one directory would share a path. The rows of each table below differ in
    // fixture or offset.
    std::vector<unsigned char> bytes = ReadBytes(FixturePath(fixture));
    PutField(bytes, offset, width, value);
    std::string path = ScratchDir() + "/" + fixture + "-" + std::to_string(offset);
    WriteBytes(path, bytes);
    return path;
}

// Common part of the messages expected with ELFS_ERR_NOT_ELF; a test appends the place, as in ":
// EI_CLASS 2 at byte 0x4".
const char kNotElf[] = "IO error: It's not shared library or executable elf file (error 19)";

TEST(ElfsIdentification, EachFamilyRefusesTheOtherClassAndBigEndianFiles)
{
    const std::string exe32 = FixturePath("exe32");
    const std::string exe64 = FixturePath("exe64");
    // Only the encoding byte changes and the other fields stay little-endian, so the refusal has
    // to come from that byte and not from fields that read wrongly.
    const std::string be32 = patchedCopy("exe32", EI_DATA, 1, ELFDATA2MSB);
    const std::string be64 = patchedCopy("exe64", EI_DATA, 1, ELFDATA2MSB);
    struct Row {
        std::string path;
        int bits;  // the family asked
        std::string place;
    } rows[] = {
        {exe64, 32, ": EI_CLASS 2 at byte 0x4"},
        {exe32, 64, ": EI_CLASS 1 at byte 0x4"},
        {be32, 32, ": EI_DATA 2 at byte 0x5"},
        {be64, 64, ": EI_DATA 2 at byte 0x5"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.path + " as " + std::to_string(r.bits));
        // Cleared so that the check of errNum below passes only if this very call sets it.
        errNum = 0;
        if (r.bits == 32) {
            EXPECT_EQ(elfs32_start(r.path.c_str(), 0), nullptr);
        } else {
            EXPECT_EQ(elfs64_start(r.path.c_str(), 0), nullptr);
        }
        EXPECT_EQ(errNum, ELFS_ERR_NOT_ELF);
        EXPECT_EQ(formattedError(), kNotElf + r.place);
    }
    // Each opens with its own family.
    Elfs32Handle* h32 = elfs32_start(exe32.c_str(), 0);
    Elfs64Handle* h64 = elfs64_start(exe64.c_str(), 0);
    EXPECT_NE(h32, nullptr);
    EXPECT_NE(h64, nullptr);
    elfs32_end(h32);
    elfs64_end(h64);
}

TEST(ElfsIdentification, TheFaceTellsHowFarOpeningGot)
{
    const std::string dir = ScratchDir();
    // The magic is right but the file ends just before the class byte at offset 4, so the refusal
    // reports the size and not a field.
    WriteBytes(dir + "/short", {0x7f, 'E', 'L', 'F'});
    // 64 bytes are enough for the larger ELF header, so size is no reason to refuse. Byte 4 is
    // 'x', which gives the EI_CLASS 0x78 expected below.
    std::vector<unsigned char> text(64, 'x');
    WriteBytes(dir + "/text", text);
    // In the row that patches byte 0, the first four bytes become 7e 45 4c 46; read as one
    // little-endian number they are the 0x464c457e of the message.
    struct Row {
        std::string path;
        // What the image holds after the refused open: -1 when no valid class could be read, 0 or
        // 1 when the class byte chose a family and that family then refused the file.
        int is64;
        uint32_t err;
        std::string message;
    } rows[] = {
        {dir + "/absent", -1, ELFS_ERR_OPEN_FILE, "IO error: can't open file (error 7)"},
        {dir, -1, ELFS_ERR_READ_EHDR,
         "IO error: can't read elf header (error 8): not a regular file"},
        {dir + "/short", -1, ELFS_ERR_READ_EHDR,
         "IO error: can't read elf header (error 8): file size 4"},
        {patchedCopy("exe64", EI_CLASS, 1, 3), -1, ELFS_ERR_NOT_ELF,
         std::string(kNotElf) + ": EI_CLASS 3 at byte 0x4"},
        {dir + "/text", -1, ELFS_ERR_NOT_ELF, std::string(kNotElf) + ": EI_CLASS 0x78 at byte 0x4"},
        // The class is read as check_bit64 reads it (whatever the magic);
        // the family refuses the rest.
        {patchedCopy("exe64", 0, 1, 0x7e), 1, ELFS_ERR_NOT_ELF,
         std::string(kNotElf) + ": ELF magic 0x464c457e at byte 0x0"},
        {patchedCopy("exe32", EI_DATA, 1, ELFDATA2MSB), 0, ELFS_ERR_NOT_ELF,
         std::string(kNotElf) + ": EI_DATA 2 at byte 0x5"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.path);
        // The checks read is64 and both handles after a failed open, so elfs_open has to set them
        // even when it returns 0.
        ElfsImage image;
        EXPECT_EQ(elfs_open(r.path.c_str(), 0, &image), 0);
        EXPECT_EQ(image.is64, r.is64);
        EXPECT_EQ(image.h32, nullptr);
        EXPECT_EQ(image.h64, nullptr);
        // The error number and text are compared before elfs_close, so closing cannot influence
        // them.
        EXPECT_EQ(errNum, r.err);
        EXPECT_EQ(formattedError(), r.message);
        elfs_close(&image);
    }
}

TYPED_TEST(ElfsFace, SectionsAndSymbolsAreWhatReadelfShows)
{
    using F = TypeParam;
    // An executable, a shared library and a static program. The library's ".so" follows the width,
    // as in lib64.so, so it is added after F::fixture.
    const std::string images[] = {FixturePath(F::fixture("exe")),
                                  FixturePath(F::fixture("lib")) + ".so",
                                  FixturePath(F::fixture("static_peek"))};
    for (const std::string& path : images) {
        SCOPED_TRACE(path);
        ElfsImage image;
        ASSERT_EQ(elfs_open(path.c_str(), 0, &image), 1) << formattedError();
        EXPECT_EQ(image.is64, F::kBits == 64 ? 1 : 0);
        // The highest address the class can hold: 0xffffffff for 32 bits, all 64 bits set
        // otherwise.
        EXPECT_EQ(elfs_addressTop(&image), F::kBits == 64 ? UINT64_MAX : UINT32_MAX);
        std::vector<ReadelfSection> sections = ReadelfSections(path);
        // Both counts include the null section at index 0. This is an assertion because the loop
        // below uses readelf's indices on the image.
        ASSERT_EQ(elfs_sectionCount(&image), sections.size());
        for (const ReadelfSection& s : sections) {
            ElfsSectionInfo info;
            ASSERT_EQ(elfs_sectionAt(&image, s.index, &info), 1);
            // Must stop the test here: the next line compares the name with a std::string, which
            // is undefined for a null pointer.
            ASSERT_NE(info.name, nullptr);
            EXPECT_EQ(info.name, s.name);
            EXPECT_EQ(info.addr, s.addr);
            EXPECT_EQ(info.offset, s.offset);
            EXPECT_EQ(info.size, s.size);
        }
        // Names that occur more than once are left out, since readelf's listing does not say which
        // of them a lookup by name should return.
        for (const ReadelfSection& s : UniquelyNamedSections(path)) {
            ElfsSectionInfo info;
            ASSERT_EQ(elfs_sectionNamed(&image, s.name.c_str(), &info), 1) << s.name;
            EXPECT_EQ(info.index, s.index);
        }
        ElfsSectionInfo none;
        // Valid indices run from 0 to the count less one, so the count itself is the first one
        // refused.
        EXPECT_EQ(elfs_sectionAt(&image, static_cast<uint32_t>(sections.size()), &none), 0);
        EXPECT_EQ(errNum, ELFS_ERR_SCN_INDEX);
        EXPECT_EQ(elfs_sectionNamed(&image, ".no_such", &none), 0);
        EXPECT_EQ(errNum, ELFS_ERR_NO_SCN_NAME);

        // Every entry of each table by position, and the uniquely named
        // ones by name, as readelf lists them.
        for (const char* table : {".symtab", ".dynsym"}) {
            ElfsSectionInfo t;
            // A fixture without the table is skipped; a static program normally has no .dynsym.
            if (elfs_sectionNamed(&image, table, &t) != 1) continue;
            std::vector<ReadelfSymbol> listed;
            // readelf's symbols of both tables come in one list, while a position only has meaning
            // within its table, so they are separated first.
            for (const ReadelfSymbol& s : ReadelfSymbols(path)) {
                if (s.table == table) listed.push_back(s);
            }
            // The count is checked against the section header, not against listed.size(), because
            // the parser skips versioned names. For example, 384 bytes of 24-byte entries make 16
            // symbols.
            EXPECT_EQ(elfs_symbolCount(&image, t.index), t.size / t.entsize);
            for (const ReadelfSymbol& s : listed) {
                ElfsSymbolInfo sym;
                ASSERT_EQ(elfs_symbolAt(&image, t.index, s.position, &sym), 1);
                EXPECT_EQ(sym.value, s.value) << s.name;
                EXPECT_EQ(sym.size, s.size) << s.name;
                // Unnamed entries still have their value and size compared; only the name checks
                // are passed over.
                if (s.name.empty()) continue;
                ASSERT_NE(sym.name, nullptr);
                // The name is built from pointer and length, so nameLength is tested too: a length
                // off by one makes the strings differ.
                EXPECT_EQ(std::string(sym.name, sym.nameLength), s.name);
            }
            ElfsSymbolInfo past;
            EXPECT_EQ(elfs_symbolAt(&image, t.index, elfs_symbolCount(&image, t.index), &past), 0);
            // elfs_symbolNamed takes no table, and a name can stand in both tables, so lookups by
            // name are compared with .symtab alone.
            if (strcmp(table, ".symtab") != 0) continue;
            for (const ReadelfSymbol& s : UniquelyNamedSymbols(path, table)) {
                ElfsSymbolInfo sym;
                ASSERT_EQ(elfs_symbolNamed(&image, s.name.c_str(), &sym), 1) << s.name;
                EXPECT_EQ(sym.value, s.value) << s.name;
                EXPECT_EQ(sym.size, s.size) << s.name;
                EXPECT_EQ(std::string(sym.name, sym.nameLength), s.name);
            }
        }
        ElfsSymbolInfo sym;
        EXPECT_EQ(elfs_symbolNamed(&image, "no_such_symbol", &sym), 0);
        EXPECT_EQ(errNum, ELFS_ERR_NO_SYM_NAME);
        elfs_close(&image);
        // Closing twice must be harmless: the first close has to leave the image marked as closed
        // (is64 -1), so that later calls are refused with ELFS_ERR_NULL_ELFS and a count of 0.
        elfs_close(&image);
        EXPECT_EQ(image.is64, -1);
        EXPECT_EQ(elfs_sectionCount(&image), 0u);
        EXPECT_EQ(errNum, ELFS_ERR_NULL_ELFS);
    }
}

// Header fields that do not fit the file: the number, the field, its value
// and the offset it was read at.
TYPED_TEST(ElfsFace, HeaderRefusalsNameTheFieldItsValueAndItsOffset)
{
    using F = TypeParam;
    using Ehdr = typename F::Ehdr;
    const std::string stem = F::fixture("exe");
    std::vector<unsigned char> file = ReadBytes(FixturePath(stem));
    // Read from the unpatched file because the e_shnum row reports where the section header table
    // lies, not where the changed field is.
    const uint64_t shoff = GetField(file, offsetof(Ehdr, e_shoff), sizeof(Ehdr::e_shoff));
    auto hex = [](uint64_t v) {
        char t[24];
        snprintf(t, sizeof t, "0x%llx", static_cast<unsigned long long>(v));
        return std::string(t);
    };
    // Widths come from sizeof because e_shoff takes 4 bytes in one class and 8 in the other. The
    // table size in the last message follows the class too: 30000 headers of 64 bytes are 0x1d4c00
    // bytes, of 40 bytes 0x124f80.
    struct Row {
        size_t offset;
        size_t width;
        uint64_t value;
        std::string message;
    } rows[] = {
        {offsetof(Ehdr, e_type), sizeof(Ehdr::e_type), ET_CORE,
         std::string(kNotElf) + ": e_type 4 at byte 0x10"},
        {offsetof(Ehdr, e_phentsize), sizeof(Ehdr::e_phentsize), 8,
         "Memory error: can't allocate memory for program headers (error 4): e_phentsize 8 at "
         "byte " +
             hex(offsetof(Ehdr, e_phentsize))},
        {offsetof(Ehdr, e_shoff), sizeof(Ehdr::e_shoff), file.size() + 1,
         "IO error: can't set offset section headers (lseek) (error 9): e_shoff " +
             hex(file.size() + 1) + " at byte " + hex(offsetof(Ehdr, e_shoff))},
        {offsetof(Ehdr, e_shnum), sizeof(Ehdr::e_shnum), 30000,
         "IO error: can't read section header (error 10): section header table of " +
             hex(30000ull * sizeof(typename F::Shdr)) + " at byte " + hex(shoff)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.message);
        std::string path = patchedCopy(stem, r.offset, r.width, r.value);
        // The same file is opened by the family directly and then through the face; both must give
        // the same text, so the face may neither lose nor reword the place.
        EXPECT_EQ(F::start(path.c_str()), nullptr);
        EXPECT_EQ(formattedError(), r.message);
        ElfsImage image;
        EXPECT_EQ(elfs_open(path.c_str(), 0, &image), 0);
        EXPECT_EQ(formattedError(), r.message);
    }
}

// The name table itself too large to load is placed by its index (the
// fuzz target found the endless recursion this once was).
TEST(ElfsPlaces, ANameTableTooLargeToLoadIsPlacedByItsIndex)
{
    std::vector<unsigned char> file = ReadBytes(FixturePath("exe64"));
    const uint64_t shoff = GetField(file, offsetof(Elf64_Ehdr, e_shoff), 8);
    const uint64_t names = GetField(file, offsetof(Elf64_Ehdr, e_shstrndx), 2);
    // The field lies at e_shoff + index * 64 + 32 in a 64-bit file. The value, 2 to the 33rd, is
    // the 0x200000000 in the message.
    PutField(file, shoff + names * sizeof(Elf64_Shdr) + offsetof(Elf64_Shdr, sh_size), 8,
             uint64_t{1} << 33);
    const std::string path = ScratchDir() + "/huge-names";
    WriteBytes(path, file);
    Elfs64Handle* h = elfs64_start(path.c_str(), 0);
    // Opening has to succeed: the size is refused only when the contents are asked for.
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(elfs64_getData(h, static_cast<uint32_t>(names)), nullptr);
    // Elsewhere a section is quoted by name, but here the names are in the very section that
    // cannot be loaded, so the bare index stands in.
    EXPECT_EQ(formattedError(),
              "Memory error: can't allocate memory for buffer for data of section (error 6): "
              "sh_size 0x200000000 in section " +
                  std::to_string(names));
    elfs64_end(h);
}

TYPED_TEST(ElfsFace, EditRefusalsNameTheSectionAndTheOffset)
{
    using F = TypeParam;
    const std::string path = FixturePath(F::fixture("static_peek"));
    ElfsImage image;
    // The second argument, 1, opens the image for editing and writing; the tests that only read
    // pass 0.
    ASSERT_EQ(elfs_open(path.c_str(), 1, &image), 1);
    ElfsSectionInfo data;
    ASSERT_EQ(elfs_sectionNamed(&image, ".data", &data), 1);
    const uint64_t at = 16;
    const uint64_t room = data.size - at;
    // One byte longer than the room, so that the oversized insertion still has a source of the
    // length it claims.
    std::vector<unsigned char> bytes(room + 1, 0xa5);
    // Exactly the room fits; one byte more is refused where it would go.
    EXPECT_EQ(elfs_insert(&image, bytes.data(), room, data.addr + at), 1);
    EXPECT_EQ(elfs_insert(&image, bytes.data(), room + 1, data.addr + at), 0);
    char expected[200];
    // The place is a file offset (data.offset + 16), although the call was given an address.
    snprintf(expected, sizeof expected,
             "not enough memory in the section (error 32): bytes 0x%llx in section \".data\" at "
             "byte 0x%llx",
             static_cast<unsigned long long>(room + 1),
             static_cast<unsigned long long>(data.offset + at));
    EXPECT_EQ(formattedError(), expected);
    // An address the class cannot hold never reaches the family.
    if (F::kBits == 32) {
        // Cut to 32 bits this address would become 0, a different and possibly valid one, so it
        // has to be refused while still 64 bits wide.
        EXPECT_EQ(elfs_insert(&image, bytes.data(), 1, uint64_t{1} << 32), 0);
        EXPECT_EQ(formattedError(), "Address is not found (error 31): address 0x100000000");
    }
    ElfsPlacement placed;
    // Takes 300 bytes from a buffer of data.size - 15, so the fixture's .data must stay at least
    // 315 bytes long.
    ASSERT_EQ(elfs_addSection(&image, bytes.data(), 300, &placed), 1) << formattedError();
    ElfsSectionInfo added;
    ASSERT_EQ(elfs_sectionNamed(&image, ".tlbss", &added), 1);
    EXPECT_EQ(added.addr, placed.addr);
    EXPECT_EQ(added.offset, placed.offset);
    // Sizes round up to whole blocks of 256 bytes: 300 bytes need two blocks, 512.
    EXPECT_EQ(added.size, 512u);
    EXPECT_EQ(elfs_addSection(&image, bytes.data(), 1, &placed), 0);
    EXPECT_EQ(formattedError(), "New section already created (error 30): in section \".tlbss\"");
    elfs_close(&image);

    // A stripped image lacks a section the new one relies on.
    ASSERT_EQ(elfs_open(FixturePath(F::fixture("exe") + "-stripped").c_str(), 1, &image), 1);
    EXPECT_EQ(elfs_addSection(&image, bytes.data(), 1, &placed), 0);
    EXPECT_EQ(formattedError(), "Don't have section with this name (error 24): no \".symtab\"");
    elfs_close(&image);
}

// A write the file system stops part way (the file size limit) names the
// section being written and the offset it stopped at.
TYPED_TEST(ElfsFace, AWriteThatFailsNamesTheSectionAndTheOffset)
{
    using F = TypeParam;
    const std::string path = FixturePath(F::fixture("static_peek"));
    const std::string out = ScratchDir() + "/written";
    const uint64_t limit = 0x40000;
    std::string holder;
    // Finds the section whose file bytes include offset 0x40000. Testing s.offset <= limit first
    // keeps the unsigned subtraction from wrapping, and NOBITS sections are left out because they
    // have no bytes in the file. An offset of 0x3f000 with size 0x2000 matches, as 0x1000 <
    // 0x2000.
    for (const ReadelfSection& s : ReadelfSections(path)) {
        if (s.type != "NOBITS" && s.offset <= limit && limit - s.offset < s.size) holder = s.name;
    }
    // Fails if the fixture changes so that no section crosses the limit; the write would then have
    // no section to name.
    ASSERT_FALSE(holder.empty());
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The limit and the ignored signal belong to a whole process, and an unprivileged process
    // cannot raise a lowered hard limit again, so a child takes them on and the other tests stay
    // unaffected.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        struct rlimit small = {limit, limit};
        // By default SIGXFSZ ends the process. Ignored, it lets the write past the limit return an
        // error that the library can report.
        signal(SIGXFSZ, SIG_IGN);
        ElfsImage image;
        int ok = setrlimit(RLIMIT_FSIZE, &small) == 0 && elfs_open(path.c_str(), 1, &image) == 1 &&
                 elfs_write(&image, out.c_str()) == 0;
        // The child sends its text through the pipe because a failed expectation recorded there
        // would never reach the parent's results.
        std::string message = ok ? formattedError() : "the write did not fail";
        ssize_t n = write(fds[1], message.data(), message.size());
        // _exit skips the exit handlers and static destructors inherited from the parent, so the
        // child does not run the test program's own cleanup.
        _exit(n == static_cast<ssize_t>(message.size()) ? 0 : 1);
    }
    // The parent must give up its copy of the write end, or read would never see the end of the
    // stream and the loop below would hang.
    close(fds[1]);
    std::string message;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) message.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(message, "IO error: can't write section data (error 17): in section \"" + holder +
                           "\" at byte 0x40000");
    struct stat st;
    // A failed write must leave nothing under the target's name, not even the part that fitted
    // below the limit.
    EXPECT_NE(stat(out.c_str(), &st), 0);
}

}  // namespace

namespace {

// The first bytes of ".data" as the face reads them now.
std::vector<unsigned char> dataBytes(const std::string& path, size_t n)
{
    // Any step that fails yields an empty vector, which then differs from the expected bytes. The
    // length n is not compared with the section's size, so callers must ask for no more than .data
    // holds.
    ElfsImage image;
    std::vector<unsigned char> out;
    if (elfs_open(path.c_str(), 0, &image) != 1) return out;
    ElfsSectionInfo data;
    if (elfs_sectionNamed(&image, ".data", &data) == 1) {
        const unsigned char* bytes = image.is64 == 1 ? elfs64_getData(image.h64, data.index)
                                                     : elfs32_getData(image.h32, data.index);
        // Copied out before elfs_close ends the handle the pointer came from.
        if (bytes != nullptr) out.assign(bytes, bytes + n);
    }
    elfs_close(&image);
    return out;
}

// The face keeps the mapping of the image opened last for the next open of
// the same file. Whatever happens to the file between opens, an open reads
// what the file holds then, and images open at once stay readable
// whichever is closed first.
TEST(ElfsFaceMapping, EachOpenReadsWhatTheFileHoldsNow)
{
    const std::string dir = ScratchDir();
    const std::string path = dir + "/exe";
    std::vector<unsigned char> original = ReadBytes(FixturePath("exe64"));
    WriteBytes(path, original);
    // The probe only finds where .data lies. Its offset stays right for the changed and replaced
    // files below, because they differ from the original only in the contents of .data.
    ElfsImage probe;
    ASSERT_EQ(elfs_open(path.c_str(), 0, &probe), 1);
    ElfsSectionInfo data;
    ASSERT_EQ(elfs_sectionNamed(&probe, ".data", &data), 1);
    elfs_close(&probe);
    ASSERT_GE(data.size, 8u);
    const std::vector<unsigned char> before(original.begin() + data.offset,
                                            original.begin() + data.offset + 8);
    EXPECT_EQ(dataBytes(path, 8), before);

    // Changed in place, same inode and length.
    const std::vector<unsigned char> inPlace(8, 0x11);
    // Opened without O_TRUNC, so inode and length stay as they were; a kept mapping recognised by
    // those two alone would look current.
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, inPlace.data(), inPlace.size(), static_cast<off_t>(data.offset)), 8);
    close(fd);
    EXPECT_EQ(dataBytes(path, 8), inPlace);

    // Replaced by another file of the same length.
    std::vector<unsigned char> replaced = original;
    std::fill(replaced.begin() + data.offset, replaced.begin() + data.offset + 8, 0x22);
    WriteBytes(dir + "/next", replaced);
    // The rename puts a different inode under the same path, so here the path and the length are
    // what stay equal.
    ASSERT_EQ(rename((dir + "/next").c_str(), path.c_str()), 0);
    EXPECT_EQ(dataBytes(path, 8), std::vector<unsigned char>(8, 0x22));

    // Cut short: the program headers are no longer in the file.
    ASSERT_EQ(truncate(path.c_str(), 64), 0);
    ElfsImage cut;
    // The 64 bytes left are exactly a 64-bit ELF header, so reading the header succeeds and the
    // program headers are the first thing missing.
    EXPECT_EQ(elfs_open(path.c_str(), 0, &cut), 0);
    EXPECT_EQ(errNum, ELFS_ERR_READ_PHDR);

    // Two images open at once, the kept one closed first.
    WriteBytes(path, original);
    // Opening a different file third makes the face turn to a new mapping while the first two
    // images are in use. Lookups after each close then show that closing one image does not take
    // away what another still reads.
    ElfsImage first, second, other;
    ASSERT_EQ(elfs_open(path.c_str(), 0, &first), 1);
    ASSERT_EQ(elfs_open(path.c_str(), 0, &second), 1);
    ASSERT_EQ(elfs_open(FixturePath("exe32").c_str(), 0, &other), 1);
    elfs_close(&first);
    ElfsSymbolInfo sym;
    EXPECT_EQ(elfs_symbolNamed(&second, "main", &sym), 1);
    EXPECT_EQ(elfs_symbolNamed(&other, "main", &sym), 1);
    elfs_close(&second);
    EXPECT_EQ(elfs_symbolNamed(&other, "main", &sym), 1);
    elfs_close(&other);
    // With everything closed, both files are opened afresh, which shows that the closes left no
    // stale mapping behind for either.
    EXPECT_EQ(dataBytes(FixturePath("exe32"), 4).size(), 4u);
    EXPECT_EQ(dataBytes(path, 8), before);
}

}  // namespace
