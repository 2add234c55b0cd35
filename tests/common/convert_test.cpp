// Hex text and address conversions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "qor_convert.h"

namespace {

// Pins down the conversions between raw bytes, hex text and 32-bit or 64-bit addresses. Output
// buffers and variables are filled with a known value before a call, so the tests can tell "wrote
// nothing" from "wrote the right thing". The address tests cover fixed-width formatting, parsing
// that depends on the length passed, and the two together as a round trip. The last test checks
// the millisecond clock.
TEST(HexToString, UpperCaseDigitsAndTerminator)
{
    struct {
        std::string bytes;
        const char* text;
    } cases[] = {
        {std::string("\x0a\xff", 2), "0AFF"},
        {std::string("\x00", 1), "00"},
        {std::string("\x12\x34\xab\xcd\xef", 5), "1234ABCDEF"},
    };
    for (auto& c : cases) {
        char out[32];
        // With '#' in every position, a missing terminator would make the string compare run on
        // into the filler and fail.
        memset(out, '#', sizeof out);
        HexToString(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size(), out);
        EXPECT_STREQ(out, c.text);
    }
}

TEST(HexToString, ZeroLengthWritesNothing)
{
    char out[4] = {'#', '#', '#', '#'};
    // Not even a terminator is written for zero bytes, so a caller must not read the output as a
    // string in this case.
    HexToString(reinterpret_cast<const unsigned char*>("x"), 0, out);
    EXPECT_EQ(out[0], '#');
}

TEST(StringToHex, PairsUntilTheFirstNonHexDigit)
{
    struct {
        const char* text;
        size_t bytesWritten;
        std::string bytes;
    } cases[] = {
        {"0a1G", 1, std::string("\x0a", 1)},      // stops at G, half byte dropped
        {"0aFf", 2, std::string("\x0a\xff", 2)},  // both cases of letters
        {"abc", 1, std::string("\xab", 1)},       // final unpaired digit dropped
        {"G0", 0, ""},
        {"1234zz56", 2, std::string("\x12\x34", 2)},
    };
    for (auto& c : cases) {
        unsigned char out[8];
        memset(out, 0xEE, sizeof out);
        StringToHex(c.text, strlen(c.text), out);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), c.bytesWritten), c.bytes) << c.text;
        // The byte after the decoded ones must keep its filler: "abc" gives 0xAB in out[0], and
        // out[1] must still be 0xEE although a digit was left over.
        EXPECT_EQ(out[c.bytesWritten], 0xEE) << c.text << ": wrote past the decoded bytes";
    }
}

TEST(AddressFormatting, FixedWidthUpperCase)
{
    char out64[17], out32[9];
    VirtAddr64ToHexString(0x12AB, out64);
    EXPECT_STREQ(out64, "00000000000012AB");
    PhysAddrToHexString(0xffffffff80000000ull, out64);
    EXPECT_STREQ(out64, "FFFFFFFF80000000");
    using Fmt32 = void (*)(uint32_t, char*);
    for (Fmt32 fmt : {VirtAddr32ToHexString, VirtAddrToHexString, IntToHexString}) {
        fmt(0x12ab, out32);
        EXPECT_STREQ(out32, "000012AB");
        fmt(0xc0de0000u, out32);
        EXPECT_STREQ(out32, "C0DE0000");
    }
}

TEST(HexStringParsing, OnlyTheExactLengthDecodes)
{
    uint32_t v32 = 0x5555;
    HexStringToInt("1234567", 7, &v32);
    EXPECT_EQ(v32, 0x5555u);
    HexStringToInt("123456789", 9, &v32);
    EXPECT_EQ(v32, 0x5555u);
    HexStringToInt("DEADbeef", 8, &v32);
    EXPECT_EQ(v32, 0xDEADBEEFu);
    HexStringToVirtAddr("C0001000", 8, &v32);
    EXPECT_EQ(v32, 0xC0001000u);

    uint64_t v64 = 7;
    // The text has 16 digits but the length passed is 15, so the length argument alone makes the
    // call leave v64 at 7.
    HexStringToPhysAddr("00000000000012AB", 15, &v64);
    EXPECT_EQ(v64, 7u);
    HexStringToPhysAddr("FFFFFFFF81000000", 16, &v64);
    EXPECT_EQ(v64, 0xFFFFFFFF81000000ull);
}

TEST(HexStringParsing, RoundTripsTheFormatters)
{
    for (uint64_t v : {0ull, 1ull, 0x12ABull, 0xffffffff81234567ull, ~0ull}) {
        char text[17];
        VirtAddr64ToHexString(v, text);
        uint64_t back = 0;
        HexStringToPhysAddr(text, 16, &back);
        EXPECT_EQ(back, v);
    }
}

TEST(AddressHalves, MergeAndSplit)
{
    uint64_t merged = 0;
    // The low half comes first in the arguments, and SplitPhysAddrToLsbMsb hands its halves back
    // in the same order.
    MergePhysAddrFromLsbMsb(&merged, 0x89abcdefu, 0x01234567u);
    EXPECT_EQ(merged, 0x0123456789abcdefull);
    uint32_t lsb = 0, msb = 0;
    SplitPhysAddrToLsbMsb(0xfedcba9876543210ull, &lsb, &msb);
    EXPECT_EQ(lsb, 0x76543210u);
    EXPECT_EQ(msb, 0xfedcba98u);
}

TEST(Clock, MillisecondsAdvance)
{
    uint32_t a = GetClockMsec();
    struct timespec ts = {0, 20 * 1000 * 1000};
    nanosleep(&ts, nullptr);
    uint32_t b = GetClockMsec();
    uint32_t elapsed = b - a;  // unsigned difference survives the wrap
    // The 20 ms sleep gets some slack below for clock granularity. The upper bound would catch a
    // wrong unit, as microseconds would give at least 20000.
    EXPECT_GE(elapsed, 15u);
    EXPECT_LT(elapsed, 10000u);
}

}  // namespace
