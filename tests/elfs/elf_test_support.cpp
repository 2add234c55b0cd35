// elf_test_support: see elf_test_support.h.
#include "elf_test_support.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

// This support code reads ELF files by running readelf and parsing its text, and also handles raw
// bytes and scratch directories. RunCommand supplies the text; the three Readelf functions split
// it into words, skip lines of the wrong shape and turn the rest into records. The two
// UniquelyNamed functions filter those records. The parsing relies on the -W option, which keeps
// an entry on one line. Scratch directories are remembered in a shared list and removed at exit.
std::string FixturePath(const std::string& name)
{
    return std::string(QOR_ELF_FIXTURE_DIR) + "/" + name;
}

// The command goes through the shell, so callers quote their paths, and standard error is captured
// only if the command redirects it. A non-zero status is recorded as a test failure, but the
// output read so far is still returned.
std::string RunCommand(const std::string& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return out;
    }
    char buf[4096];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, got);
    int status = pclose(pipe);
    EXPECT_EQ(status, 0) << command;
    return out;
}

namespace {

std::vector<std::string> splitWords(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> words;
    std::string w;
    while (in >> w) words.push_back(w);
    return words;
}

// Base 16 accepts digits with or without 0x, which suits both the bare section addresses and the
// prefixed segment ones. Text that is not hex gives 0.
uint64_t hexValue(const std::string& text) { return strtoull(text.c_str(), nullptr, 16); }

}  // namespace

std::vector<ReadelfSection> ReadelfSections(const std::string& path)
{
    std::vector<ReadelfSection> sections;
    std::istringstream in(RunCommand("readelf -SW '" + path + "'"));
    std::string line;
    while (std::getline(in, line)) {
        size_t open = line.find('[');
        size_t close = line.find(']');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        std::string idx = line.substr(open + 1, close - open - 1);
        // Keeps "[ 1]" with its padding space but drops the title "[Nr]" and other bracketed text.
        if (idx.empty() || idx.find_first_not_of(" 0123456789") != std::string::npos) continue;
        std::vector<std::string> w = splitWords(line.substr(close + 1));
        ReadelfSection s;
        s.index = static_cast<uint32_t>(strtoul(idx.c_str(), nullptr, 10));
        // Entry 0 has no name, so its words sit one place to the left and the type comes first.
        if (s.index == 0) {
            sections.push_back(
                {0, "", w.at(0), hexValue(w.at(1)), hexValue(w.at(2)), hexValue(w.at(3)), ""});
            continue;
        }
        // Name Type Address Off Size ES [Flg] Lk Inf Al: the flags may be absent.
        sections.push_back({s.index, w.at(0), w.at(1), hexValue(w.at(2)), hexValue(w.at(3)),
                            hexValue(w.at(4)), w.size() >= 10 ? w.at(6) : ""});
    }
    return sections;
}

std::vector<ReadelfSegment> ReadelfSegments(const std::string& path)
{
    std::vector<ReadelfSegment> segments;
    std::istringstream in(RunCommand("readelf -lW '" + path + "'"));
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> w = splitWords(line);
        // Type Offset VirtAddr PhysAddr FileSiz MemSiz Flg Align
        if (w.size() < 7 || w[1].rfind("0x", 0) != 0 || w[2].rfind("0x", 0) != 0) continue;
        segments.push_back(
            {w[0], hexValue(w[1]), hexValue(w[2]), hexValue(w[3]), hexValue(w[4]), hexValue(w[5])});
    }
    return segments;
}

std::vector<ReadelfSymbol> ReadelfSymbols(const std::string& path)
{
    std::vector<ReadelfSymbol> symbols;
    std::istringstream in(RunCommand("readelf -sW '" + path + "'"));
    std::string line;
    std::string table;
    while (std::getline(in, line)) {
        size_t quote = line.find("Symbol table '");
        if (quote != std::string::npos) {
            size_t from = quote + 14;
            table = line.substr(from, line.find('\'', from) - from);
            continue;
        }
        std::vector<std::string> w = splitWords(line);
        if (w.size() < 7 || w[0].back() != ':' || table.empty()) continue;
        if (w[0].find_first_not_of("0123456789:") != std::string::npos)
            continue;  // the column titles
        ReadelfSymbol s;
        s.table = table;
        s.position = strtoull(w[0].c_str(), nullptr, 10);
        s.value = hexValue(w[1]);
        s.size = strtoull(w[2].c_str(), nullptr, 0);  // decimal, or 0x... when large
        s.ndx = w[6];
        s.type = w[3];
        s.bind = w[4];
        s.name = w.size() > 7 ? w[7] : "";
        // Versioned names ("puts@GLIBC_2.2.5") are not stored as shown.
        if (w.size() > 8 || s.name.find('@') != std::string::npos) s.name = "";
        // Section symbols have no name of their own; readelf shows the section's.
        if (w[3] == "SECTION") s.name = "";
        symbols.push_back(s);
    }
    return symbols;
}

// Both bearers of a repeated name are dropped, since a lookup by that name could not tell them
// apart.
std::vector<ReadelfSection> UniquelyNamedSections(const std::string& path)
{
    std::vector<ReadelfSection> all = ReadelfSections(path);
    std::map<std::string, int> count;
    for (const auto& s : all) count[s.name]++;
    std::vector<ReadelfSection> unique;
    for (const auto& s : all) {
        if (s.index != 0 && !s.name.empty() && count[s.name] == 1) unique.push_back(s);
    }
    return unique;
}

std::vector<ReadelfSymbol> UniquelyNamedSymbols(const std::string& path, const std::string& table)
{
    std::vector<ReadelfSymbol> all = ReadelfSymbols(path);
    std::map<std::string, int> count;
    // Counts within the one table, so a symbol present in both .symtab and .dynsym is still
    // unique. Undefined entries add to the count although they are not returned.
    for (const auto& s : all) {
        if (s.table == table) count[s.name]++;
    }
    std::vector<ReadelfSymbol> unique;
    for (const auto& s : all) {
        if (s.table == table && !s.name.empty() && s.ndx != "UND" && count[s.name] == 1) {
            unique.push_back(s);
        }
    }
    return unique;
}

namespace {

// Built on first use. ScratchDir calls this before it registers the exit handler, and exit work
// runs in reverse order, so the list still exists when the handler reads it.
std::vector<std::string>& scratchDirs()
{
    static std::vector<std::string> dirs;
    return dirs;
}

void removeScratchDirs()
{
    for (const std::string& d : scratchDirs()) {
        // The error_code overload does not report a failed removal by throwing, so the loop goes
        // on to the remaining directories.
        std::error_code ec;
        std::filesystem::remove_all(d, ec);
    }
}

}  // namespace

std::string ScratchDir()
{
    const char* base = getenv("QOR_TEST_TMP");
    std::string root = base != nullptr ? base : "/tmp";
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    std::string templ = root + "/elf-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, NUL-terminated copy.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp " << templ;
        // The shared root is returned without being added to the list, so it is not deleted at
        // exit.
        return root;
    }
    // Removed when the test program ends.
    if (scratchDirs().empty()) atexit(removeScratchDirs);
    scratchDirs().push_back(buf.data());
    return buf.data();
}

// A file that cannot be opened gives an empty vector and no test failure, so callers notice only
// through their own checks.
std::vector<unsigned char> ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const std::string& path, const std::vector<unsigned char>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // This assertion returns from WriteBytes alone; the calling test carries on after the failure.
    ASSERT_TRUE(out.good()) << path;
}

// Reads the least significant byte first: 34 12 with width 2 gives 0x1234. The width must not
// exceed 8, and at() throws if the field runs past the end.
uint64_t GetField(const std::vector<unsigned char>& bytes, size_t offset, size_t width)
{
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v |= static_cast<uint64_t>(bytes.at(offset + i)) << (8 * i);
    return v;
}

// Bits above the width are dropped: 0x12345 with width 2 stores 45 23. If the field runs past the
// end, at() throws after the bytes that fit were already changed.
void PutField(std::vector<unsigned char>& bytes, size_t offset, size_t width, uint64_t value)
{
    for (size_t i = 0; i < width; ++i)
        bytes.at(offset + i) = static_cast<unsigned char>(value >> (8 * i));
}
