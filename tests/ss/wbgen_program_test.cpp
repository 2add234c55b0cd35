// The table generator program: key input, reproducibility, refusals, and
// that what it writes encrypts like OpenSSL's AES-128.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <random>

#include "temp_dir.h"
#include "wb_test_sets.h"

namespace {

// Runs the generator program as a child process and judges it by its exit status, its printed text
// and the files it leaves. Each test has its own temporary directory for keys, output and tables;
// Run starts the program through the shell and keeps its text in printed_, and Outputs builds the
// two output arguments from a tag. Tables read back are checked by encrypting random blocks and
// comparing them with OpenSSL. The remaining tests cover refusals and file permissions.
std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const std::string& bytes)
{
    // The temporary stream is destroyed at the end of the statement, so the data is flushed and
    // the file closed before a program run reads it.
    std::ofstream(path, std::ios::binary) << bytes;
}

bool Exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

class WbGenProgram : public ::testing::Test {
protected:
    // Runs qor-wbgen with args (and stdin from a file when given); returns
    // the exit status and keeps everything it printed.
    int Run(const std::string& args, const std::string& stdinPath = "/dev/null")
    {
        const std::string outPath = dir_.file("output.txt");
        // Paths are quoted here, but args goes in as written, so callers quote their own paths.
        // 2>&1 comes after the redirection so that error text also lands in the file and is
        // covered by the checks on printed_.
        const std::string cmd = std::string("'") + QOR_WBGEN_PATH + "' " + args + " < '" +
                                stdinPath + "' > '" + outPath + "' 2>&1";
        const int status = system(cmd.c_str());
        printed_ = ReadAll(outPath);
        // system returns a wait status, not an exit code. -1 marks an abnormal end and cannot be
        // confused with a real exit code, which is 0 to 255.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string Outputs(const std::string& tag)
    {
        return "--table '" + dir_.file(tag + ".tbl") + "' --matrix '" + dir_.file(tag + ".mtx") +
               "'";
    }
    TempDir dir_;
    std::string printed_;
};

void ExpectEncryptsLikeOpenSsl(const std::string& table, const std::string& matrix,
                               const std::array<unsigned char, 16>& key)
{
    // The block routine gets bare pointers without lengths, so both sizes must be right before it
    // is called.
    ASSERT_EQ(static_cast<size_t>(WB_TABLE_SIZE), table.size());
    ASSERT_EQ(static_cast<size_t>(WB_PMATRIX_SIZE), matrix.size());
    std::mt19937 gen(5);
    for (int i = 0; i < 500; i++) {
        unsigned char in[16], expect[16], got[16];
        for (auto& b : in) b = static_cast<unsigned char>(gen());
        OpenSslAesEcb(key.data(), in, 16, expect);
        WbAesEncryptBlockEx(reinterpret_cast<const unsigned char*>(table.data()),
                            reinterpret_cast<const unsigned char*>(matrix.data()), in, got);
        ASSERT_EQ(0, memcmp(expect, got, 16)) << "block " << i;
    }
}

TEST_F(WbGenProgram, HexKeyFileGivesWorkingTablesAndPrintsNoKey)
{
    // The trailing newline checks that a key file as a text editor would save it is accepted.
    WriteAll(dir_.file("key.hex"), std::string(kRfc4493Key) + "\n");
    ASSERT_EQ(0, Run("--key-file '" + dir_.file("key.hex") + "' " + Outputs("a")));
    ExpectEncryptsLikeOpenSsl(ReadAll(dir_.file("a.tbl")), ReadAll(dir_.file("a.mtx")),
                              KeyFromHex(kRfc4493Key));
    // Looks for the first four key bytes in hex, which also catches a key printed only in part.
    EXPECT_EQ(std::string::npos, printed_.find("2b7e1516")) << printed_;
}

TEST_F(WbGenProgram, RawKeyOnStdinAndSeedReproducesTables)
{
    const auto key = KeyFromHex("000102030405060708090a0b0c0d0e0f");
    // This key starts with a zero byte. Building the string from iterators keeps all 16 bytes,
    // where a C string would end at once.
    WriteAll(dir_.file("key.bin"), std::string(key.begin(), key.end()));
    ASSERT_EQ(0, Run("--key-file - --seed s1 " + Outputs("a"), dir_.file("key.bin")));
    ASSERT_EQ(0, Run("--key-file - --seed s1 " + Outputs("b"), dir_.file("key.bin")));
    // With no seed the same key must give other tables, which still have to encrypt correctly; the
    // last check uses this set for that reason.
    ASSERT_EQ(0, Run("--key-file - " + Outputs("c"), dir_.file("key.bin")));
    EXPECT_EQ(ReadAll(dir_.file("a.tbl")), ReadAll(dir_.file("b.tbl")));
    EXPECT_EQ(ReadAll(dir_.file("a.mtx")), ReadAll(dir_.file("b.mtx")));
    EXPECT_NE(ReadAll(dir_.file("a.tbl")), ReadAll(dir_.file("c.tbl")));
    ExpectEncryptsLikeOpenSsl(ReadAll(dir_.file("c.tbl")), ReadAll(dir_.file("c.mtx")), key);
}

TEST_F(WbGenProgram, RandomKeyModeWritesTwoDifferentSets)
{
    ASSERT_EQ(0, Run("--random-key " + Outputs("a")));
    ASSERT_EQ(0, Run("--random-key " + Outputs("b")));
    EXPECT_EQ(static_cast<size_t>(WB_TABLE_SIZE), ReadAll(dir_.file("a.tbl")).size());
    EXPECT_NE(ReadAll(dir_.file("a.tbl")), ReadAll(dir_.file("b.tbl")));
}

TEST_F(WbGenProgram, RefusesBadKeysAndArgumentsAndKeepsOldOutput)
{
    // 15 and 17 bytes lie just either side of the required 16. The hex files do the same around 32
    // digits, and nothex.hex has the right length with a bad last digit.
    WriteAll(dir_.file("short.bin"), std::string(15, 'k'));
    WriteAll(dir_.file("long.bin"), std::string(17, 'k'));
    WriteAll(dir_.file("short.hex"), std::string(kRfc4493Key).substr(0, 31));
    WriteAll(dir_.file("nothex.hex"), std::string(31, '0') + "g");
    WriteAll(dir_.file("trailing.hex"), std::string(kRfc4493Key) + "00");
    WriteAll(dir_.file("good.hex"), kRfc4493Key);
    const struct {
        const char* what;
        std::string args;
    } cases[] = {
        {"15-byte key", "--key-file '" + dir_.file("short.bin") + "'"},
        {"17-byte key", "--key-file '" + dir_.file("long.bin") + "'"},
        {"31 hex digits", "--key-file '" + dir_.file("short.hex") + "'"},
        {"not hex", "--key-file '" + dir_.file("nothex.hex") + "'"},
        {"hex with more digits", "--key-file '" + dir_.file("trailing.hex") + "'"},
        {"missing key file", "--key-file '" + dir_.file("absent") + "'"},
        {"empty stdin", "--key-file -"},
        {"two key sources", "--random-key --key-file '" + dir_.file("good.hex") + "'"},
        {"no key source", ""},
        {"key on the command line", "--key " + std::string(kRfc4493Key)},
    };
    // The outputs exist before the refused runs, so a program that opened them for writing before
    // checking its key and arguments would be caught by their lost contents.
    WriteAll(dir_.file("old.tbl"), "old table");
    WriteAll(dir_.file("old.mtx"), "old matrix");
    for (const auto& c : cases) {
        EXPECT_NE(0, Run(c.args + " " + Outputs("old"))) << c.what;
        EXPECT_EQ("old table", ReadAll(dir_.file("old.tbl"))) << c.what;
        EXPECT_EQ("old matrix", ReadAll(dir_.file("old.mtx"))) << c.what;
        EXPECT_EQ(std::string::npos, printed_.find("2b7e1516")) << c.what;
    }
    // The key is good here and only the matrix path is absent. The run must fail without leaving
    // half a pair behind.
    EXPECT_NE(
        0, Run("--key-file '" + dir_.file("good.hex") + "' --table '" + dir_.file("x.tbl") + "'"));
    EXPECT_FALSE(Exists(dir_.file("x.tbl")));
}

// The tables are secrets of a product line: whatever umask the caller has,
// and also when an older pair is replaced, only the owner may read them.
TEST_F(WbGenProgram, OutputsAreOwnerOnlyWhateverTheUmask)
{
    // The child inherits this mask. Under 022 an ordinary new file would typically get mode 0644,
    // so 0600 can only come from the program itself.
    const mode_t oldMask = umask(022);
    WriteAll(dir_.file("b.tbl"), "old");
    // Rewriting an existing file in place keeps its mode, so the replaced pair starts out readable
    // by everyone.
    chmod(dir_.file("b.tbl").c_str(), 0644);
    const int fresh = Run("--random-key " + Outputs("a"));
    const int replaced = Run("--random-key " + Outputs("b"));
    // The mask belongs to the whole test process and ASSERT leaves the function on failure, so it
    // is restored before any result is checked.
    umask(oldMask);
    ASSERT_EQ(0, fresh) << printed_;
    ASSERT_EQ(0, replaced) << printed_;
    for (const char* name : {"a.tbl", "a.mtx", "b.tbl", "b.mtx"}) {
        struct stat st;
        ASSERT_EQ(0, stat(dir_.file(name).c_str(), &st)) << name;
        // 07777 removes the file type and keeps the permission and special bits, so a stray
        // set-user-ID or sticky bit fails too.
        EXPECT_EQ(0600u, st.st_mode & 07777) << name;
    }
}

}  // namespace
