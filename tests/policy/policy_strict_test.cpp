// The strict reading of a signed policy file: every text that a lenient
// reader (json-c's default mode, Python, jq) reads in a way of its own is
// refused with its reason, and every file that QorTool writes is read.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "policy_strict.h"
#include "qor_policy.h"

namespace {

// The file form: the text and its one zero byte.
std::string File(const std::string& text) { return text + std::string(1, '\0'); }

int Read(const std::string& file, const char** why)
{
    QorPolicy p = {nullptr, nullptr, nullptr};
    int rc = QorPolicyReadSigned(file.data(), file.size(), &p, why);
    if (rc == 0) {
        EXPECT_NE(p.symbol, nullptr);
        QorPolicyFinalize(&p);
    }
    return rc;
}

// What QorTool writes for a configuration: json-c's spaced form of the
// whole document and its zero byte.
std::string WrittenByQorTool(const std::string& config)
{
    QorPolicy p = {nullptr, nullptr, nullptr};
    EXPECT_EQ(QorPolicyInit(config.data(), static_cast<uint32_t>(config.size()), &p), 0);
    EXPECT_EQ(QorPolicySetString(&p, "Integrity", "Cert", "-----BEGIN CERTIFICATE-----\nMII\n"), 0);
    EXPECT_EQ(QorPolicySetString(&p, "Integrity", "Sign", "00FF"), 0);
    char* out = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(QorPolicyJsonString(&p, &out, &len), 0);
    std::string file(out, len);  // len counts the zero byte
    free(out);
    QorPolicyFinalize(&p);
    return file;
}

// A document whose one entry holds the text as a string...
std::string Utf8(const std::string& bytes)
{
    return File("{\"Content\":{\"Symbol\":{\"a\":\"" + bytes + "\"}}}");
}

// ...or as the number "N".
std::string Number(const std::string& number)
{
    return File("{\"Content\":{\"Symbol\":{\"a\":{\"N\":" + number + "}}}}");
}

const std::string kBody =
    R"({"Content":{"Symbol":{"a":{"SymbolType":"Kernel","StartAddress":"0010"}}},"Integrity":{}})";

TEST(PolicyStrict, ReadsWhatQorToolWrites)
{
    const std::string configs[] = {
        kBody,
        // Escapes of every kind, non-ASCII text, a surrogate pair, numbers,
        // arrays, nesting.
        R"({"Content":{"Symbol":{"p\u00e9/\"q\"":{"Path":"\/x \\ \u0001\u001f\b\f\n\r\t)"
        R"( \ud83d\ude00 é","Period":-12,"List":[1,2.5e3,true,false,null,[],{}]}},"V":0},)"
        R"("Integrity":{}})",
    };
    for (const std::string& c : configs) {
        const char* why = "unset";
        EXPECT_EQ(Read(WrittenByQorTool(c), &why), 0) << c << ": " << (why ? why : "");
        EXPECT_EQ(why, nullptr);
    }
    // Each narrowed second byte at the edge of its range, and the numbers
    // json-c writes back as they stand: both 64-bit bounds, and doubles
    // (json-c keeps their text).
    const std::string edges[] = {
        // Escapes in either case of hex digit.
        Utf8(R"(\u00E9\u00e9\uD83D\uDE00\uABCD)"),
        Utf8("\xE0\xA0\x80"),
        Utf8("\xED\x9F\xBF"),
        Utf8("\xF0\x90\x80\x80"),
        Utf8("\xF4\x8F\xBF\xBF"),
        Number("18446744073709551615"),
        Number("9223372036854775808"),
        Number("-9223372036854775808"),
        Number("0"),
        Number("-0.0"),
        Number("1.50"),
        Number("1E+2"),
        Number("123456789012345678901234567890.5"),
    };
    for (const std::string& f : edges) {
        const char* why = nullptr;
        EXPECT_EQ(Read(f, &why), 0) << f << ": " << (why ? why : "");
    }
    // What QorTool writes for a number beyond 64 bits (json-c's clamped
    // value) reads back.
    const std::string clamped = WrittenByQorTool(
        R"({"Content":{"Symbol":{"a":{"N":340282366920938463463374607431768211456,"Z":-0}}},)"
        R"("Integrity":{}})");
    EXPECT_NE(clamped.find("18446744073709551615"), std::string::npos) << clamped;
    const char* clampedWhy = nullptr;
    EXPECT_EQ(Read(clamped, &clampedWhy), 0) << clampedWhy;
    // Leading whitespace is part of a JSON text.
    const char* why = nullptr;
    EXPECT_EQ(Read(File(" \n" + kBody), &why), 0) << why;
}

TEST(PolicyStrict, RefusesEveryTextWithASecondReading)
{
    struct Row {
        const char* what;
        std::string file;
        const char* reason;
    };
    const std::string dupContent = R"({"Content":{"Symbol":{}},)" + kBody.substr(1);
    const Row rows[] = {
        {"NUL in a name", File(R"({"Content":{"Symbol":{}},"Content\u0000x")" + kBody.substr(10)),
         "a name or string holds a NUL"},
        {"NUL in a string", File(R"({"Content":{"Symbol":{"a":{"P":"x\u0000y"}}}})"),
         "a name or string holds a NUL"},
        {"duplicate at the root", File(dupContent), "a member name appears twice"},
        {"duplicate deep down",
         File(R"({"Content":{"Symbol":{"a":{"E":"1","E":"2"}}},"Integrity":{}})"),
         "a member name appears twice"},
        {"duplicate spelt with an escape", File(R"({"Content":{"Symbol":{"a":{},"\u0061":{}}}})"),
         "a member name appears twice"},
        {"block comment after the document", File(kBody + "/* x */"),
         "something follows the document"},
        {"line comment inside", File("{\"Content\"://c\n{\"Symbol\":{}}}"), "not strict JSON"},
        {"block comment inside", File(R"({"Content":{"Symbol":{}}/**/})"), "members not separated"},
        {"single-quoted name", File(R"({'Content':{"Symbol":{}}})"), "double-quoted"},
        {"single-quoted string", File(R"({"Content":{"Symbol":{"a":'x'}}})"), "not strict JSON"},
        {"trailing comma in an object", File(R"({"Content":{"Symbol":{}},})"), "trailing comma"},
        {"trailing comma in an array", File(R"({"Content":{"Symbol":{"a":[1,]}}})"),
         "not strict JSON"},
        {"bare word", File(R"({"Content":{"Symbol":{"a":NaN}}})"), "not strict JSON"},
        {"capital literal", File(R"({"Content":{"Symbol":{"a":True}}})"), "not strict JSON"},
        {"hex number", File(R"({"Content":{"Symbol":{"a":0x10}}})"), "members not separated"},
        {"leading zero", File(R"({"Content":{"Symbol":{"a":010}}})"), "members not separated"},
        {"raw tab in a string", File("{\"Content\":{\"Symbol\":{\"a\":\"x\ty\"}}}"),
         "control character"},
        {"invalid UTF-8", File("{\"Content\":{\"Symbol\":{\"a\":\"\xC3\x28\"}}}"), "UTF-8"},
        {"overlong UTF-8", File("{\"Content\":{\"Symbol\":{\"a\":\"\xC0\xAF\"}}}"), "UTF-8"},
        // Every lead byte whose second byte has a narrower range, just
        // outside it: json-c's own check lets some of them pass.
        {"E0 overlong (U+002F in three bytes)", Utf8("\xE0\x80\xAF"), "UTF-8"},
        {"E0 overlong, top of the range", Utf8("\xE0\x9F\xBF"), "UTF-8"},
        {"ED surrogate U+D800", Utf8("\xED\xA0\x80"), "UTF-8"},
        {"ED surrogate U+DFFF", Utf8("\xED\xBF\xBF"), "UTF-8"},
        {"F0 overlong (U+FFFF in four bytes)", Utf8("\xF0\x8F\xBF\xBF"), "UTF-8"},
        {"F4 above U+10FFFF", Utf8("\xF4\x90\x80\x80"), "UTF-8"},
        // Numbers json-c would change, so the signed message (its
        // serialisation) would not be the text: it clamps integers to 64
        // bits and writes the integer -0 as 0.
        {"integer far beyond 64 bits", Number("340282366920938463463374607431768211456"),
         "an integer does not fit in 64 bits"},
        {"one above UINT64_MAX", Number("18446744073709551616"), "does not fit in 64 bits"},
        {"one below INT64_MIN", Number("-9223372036854775809"), "does not fit in 64 bits"},
        {"negative zero", Number("-0"), "json-c would not write back"},
        {"unpaired surrogate", File(R"({"Content":{"Symbol":{"a":"\ud800"}}})"),
         "unpaired surrogate"},
        {"a \\u escape with a letter past f", Utf8(R"(\u00g9)"), "without four hex digits"},
        {"a \\u escape with a sign", Utf8(R"(\u-123)"), "without four hex digits"},
        {"a \\u escape cut by the end of the file", File(R"({"Content":"\u1)"),
         "without four hex digits"},
        {"second document", File(kBody + kBody), "something follows the document"},
        {"whitespace after the document", File(kBody + "\n"), "something follows the document"},
        {"data after the zero byte", File(kBody) + "x", "does not end with a zero byte"},
        {"two zero bytes", File(kBody) + std::string(1, '\0'), "a zero byte comes before"},
        {"no zero byte", kBody, "does not end with a zero byte"},
        {"not closed", File(R"({"Content":{"Symbol":{})"), "not closed"},
        {"no Content", File(R"({"Contents":{"Symbol":{}}})"), "not a policy document"},
        {"Symbol not an object", File(R"({"Content":{"Symbol":[]}})"), "not a policy document"},
        {"root not an object", File(R"([{"Content":{"Symbol":{}}}])"), "not a policy document"},
    };
    for (const Row& r : rows) {
        const char* why = nullptr;
        EXPECT_EQ(Read(r.file, &why), -1) << r.what;
        ASSERT_NE(why, nullptr) << r.what;
        EXPECT_NE(std::string(why).find(r.reason), std::string::npos) << r.what << ": " << why;
    }
    // The NUL and duplicate rows are the attack: json-c's lenient reading
    // takes them and sees the last "Content".
    QorPolicy lenient = {nullptr, nullptr, nullptr};
    EXPECT_EQ(QorPolicyInit(dupContent.data(), static_cast<uint32_t>(dupContent.size()), &lenient),
              0);
    const char* start = nullptr;
    EXPECT_EQ(QorPolicyGetSymbolString(&lenient, "a", "StartAddress", &start), 0);
    EXPECT_STREQ(start, "0010");
    QorPolicyFinalize(&lenient);
}

// Objects and arrays count alike: the bound is 32 levels of either, the
// root and "Content" and "Symbol" included.
TEST(PolicyStrict, NestingIsBoundedForObjectsAndArraysAlike)
{
    struct Kind {
        const char* what;
        const char* open;
        const char* close;
        const char* innermost;
    };
    const Kind kinds[] = {{"arrays", "[", "]", "[0]"}, {"objects", "{\"x\":", "}", "{\"x\":0}"}};
    for (const Kind& k : kinds) {
        // levels counts the root, "Content" and "Symbol"; the value of "a"
        // is levels - 3 deep, its innermost container included.
        auto nested = [&k](int levels) {
            std::string inner = k.innermost;
            for (int i = 0; i < levels - 4; ++i) inner = k.open + inner + k.close;
            return File(R"({"Content":{"Symbol":{"a":)" + inner + "}}}");
        };
        const char* why = nullptr;
        EXPECT_EQ(Read(nested(QOR_POLICY_STRICT_MAX_DEPTH), &why), 0) << k.what << ": " << why;
        EXPECT_EQ(Read(nested(QOR_POLICY_STRICT_MAX_DEPTH + 1), &why), -1) << k.what;
        EXPECT_NE(std::string(why ? why : "").find("nested more than 32 levels"), std::string::npos)
            << k.what << ": " << why;
    }
    // Deep enough to overflow a careless recursive reader.
    const char* why = nullptr;
    EXPECT_EQ(Read(File(std::string(100000, '[')), &why), -1);
    EXPECT_EQ(Read(File(std::string(100000, '{')), &why), -1);
}

}  // namespace
