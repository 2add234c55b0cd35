// elf_test_support: what the ELF and policy tests share: the fixture files
// built by make_fixtures.sh, readelf output parsed into records (the oracle
// our answers are compared with), scratch files and in-place patching of
// ELF header fields.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

// Path of a fixture made by make_fixtures.sh.
std::string FixturePath(const std::string& name);

// Standard output of a shell command; fails the test when it does not exit 0.
std::string RunCommand(const std::string& command);

struct ReadelfSection {
    uint32_t index;
    std::string name;
    std::string type;
    uint64_t addr;
    uint64_t offset;
    uint64_t size;
    std::string flags;  // readelf's letters ("WA", "AX", ...); empty for none
};

// A program header as `readelf -lW` shows it.
struct ReadelfSegment {
    std::string type;  // "LOAD", "NOTE", ...
    uint64_t offset;
    uint64_t vaddr;
    uint64_t paddr;
    uint64_t filesz;
    uint64_t memsz;
};

struct ReadelfSymbol {
    std::string table;  // ".symtab" or ".dynsym"
    uint64_t position;
    uint64_t value;
    uint64_t size;
    std::string ndx;
    std::string type;  // "FUNC", "OBJECT", "NOTYPE", "SECTION", ...
    std::string name;  // empty for unnamed entries; versioned names skipped
    std::string bind;  // "LOCAL", "GLOBAL", "WEAK"
};

std::vector<ReadelfSection> ReadelfSections(const std::string& path);
std::vector<ReadelfSymbol> ReadelfSymbols(const std::string& path);
std::vector<ReadelfSegment> ReadelfSegments(const std::string& path);

// Section names that occur exactly once (index 0 and empty names excluded).
std::vector<ReadelfSection> UniquelyNamedSections(const std::string& path);
// Named, defined symbols of `table` whose name occurs once in that table.
std::vector<ReadelfSymbol> UniquelyNamedSymbols(const std::string& path, const std::string& table);

// A fresh directory for this test (under QOR_TEST_TMP), removed when the
// test program ends, and files in it.
std::string ScratchDir();
std::vector<unsigned char> ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::vector<unsigned char>& bytes);

// Reads / writes a little-endian field of `width` bytes at `offset`.
uint64_t GetField(const std::vector<unsigned char>& bytes, size_t offset, size_t width);
void PutField(std::vector<unsigned char>& bytes, size_t offset, size_t width, uint64_t value);
