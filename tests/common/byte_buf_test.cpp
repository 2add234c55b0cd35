// Whole-file reading into a ByteBuf.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>

#include "byte_buf.h"
#include "file_read.h"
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

}  // namespace
