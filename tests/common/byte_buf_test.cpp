// Whole-file reading into a ByteBuf, and the guard that owns one.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>

#include "byte_buf.h"
#include "file_read.h"
#include "qor_scope.h"
#include "temp_dir.h"

namespace {

// Checks that ReadFileToBuff loads a file byte for byte into a ByteBuf that already holds memory,
// that ByteBufWipe empties it afterwards, and that a failed read returns -1 and leaves an empty
// buffer empty.
TEST(ReadFileToBuff, ReadsTheWholeFileAndReplacesOldContents)
{
    TempDir dir;
    // The explicit length is needed because the data starts with a zero byte, which would end a C
    // string at once: 4 raw bytes, 8 for " payload" and a newline make 13.
    std::string data("\x00\x01\xfe\xff payload\n", 13);
    std::ofstream(dir.file("f.bin"), std::ios::binary) << data;

    ByteBuf buf = {nullptr, 0};
    buf.data = static_cast<unsigned char*>(malloc(3));
    buf.sz = 3;
    ASSERT_EQ(ReadFileToBuff(dir.file("f.bin").c_str(), &buf), 0);
    ASSERT_EQ(buf.sz, data.size());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data), buf.sz), data);
    ByteBufWipe(&buf);
    EXPECT_EQ(buf.data, nullptr);
    EXPECT_EQ(buf.sz, 0u);
}

TEST(ReadFileToBuff, FailuresLeaveNoBuffer)
{
    TempDir dir;
    std::ofstream(dir.file("empty"), std::ios::binary);
    const std::string cases[] = {dir.file("missing"), dir.file("empty"), dir.path()};
    for (const std::string& path : cases) {
        ByteBuf buf = {nullptr, 0};
        EXPECT_EQ(ReadFileToBuff(path.c_str(), &buf), -1) << path;
        EXPECT_EQ(buf.data, nullptr);
        EXPECT_EQ(buf.sz, 0u);
    }
    ByteBuf buf = {nullptr, 0};
    EXPECT_EQ(ReadFileToBuff(nullptr, &buf), -1);
    EXPECT_EQ(ReadFileToBuff(dir.file("empty").c_str(), nullptr), -1);
}

// The guard that owns a buffer inside a function: it wipes on every way out
// of its scope, early returns included, once, and not at all once released.
int leaveEarlyOrLate(bool early, bool handOn, int* cleanups)
{
    QorScopeExit count([&] { ++*cleanups; });
    if (handOn) count.release();
    if (early) return 1;
    return 2;
}

TEST(QorScopeExit, RunsOnceOnEveryPathUnlessReleased)
{
    struct {
        bool early, handOn;
        int cleanups;
    } cases[] = {{true, false, 1}, {false, false, 1}, {true, true, 0}, {false, true, 0}};
    for (const auto& c : cases) {
        int cleanups = 0;
        leaveEarlyOrLate(c.early, c.handOn, &cleanups);
        EXPECT_EQ(cleanups, c.cleanups) << c.early << c.handOn;
    }
}

TEST(QorScopeExit, WipesAByteBufItOwns)
{
    ByteBuf buf = {static_cast<unsigned char*>(malloc(4)), 4};
    ASSERT_NE(buf.data, nullptr);
    {
        QorScopeExit wipe([&] { ByteBufWipe(&buf); });
    }
    EXPECT_EQ(buf.data, nullptr);
    EXPECT_EQ(buf.sz, 0u);
}

}  // namespace
