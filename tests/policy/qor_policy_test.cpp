// The policy document: exact serialised bytes (the signature depends on
// them), parsing of exactly the given bytes, the field family at its three
// levels and the period update.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "log_capture.h"
#include "qor_policy.h"

namespace {

// A configuration whose strings need every kind of escape.
const std::string kConfig =
    R"({"Content":{"Symbol":{"static_memory":{"SymbolType":"Kernel","KSymbolType":"Section"},)"
    R"("a/b":{"SymbolType":"File","Path":"/usr/bin/x \"q\" \\ \u0001\u001f\b\f\n\r\t end"},)"
    R"("lkm":{"SymbolType":"File","Period":"60"}},"Version":3},"Integrity":{}})";

// This is the Path value as the serialiser must write it. It matches the text in kConfig except
// that each slash gains a backslash, so /usr/bin/x becomes \/usr\/bin\/x. The quotes are part of
// the string, which lets the compact and the spaced expectation both splice it in unchanged.
const std::string kPath = R"("\/usr\/bin\/x \"q\" \\ \u0001\u001f\b\f\n\r\t end")";

// Owns one parsed policy for the length of a test and keeps the result of parsing in rc, so that
// the test can assert on it. A Doc must not be copied, because both copies would finalize the same
// root.
struct Doc {
    // p has to be declared before rc. Members are initialised in this order, and the initialiser
    // of rc parses into p; the other way round, the null pointers would overwrite the parsed ones.
    QorPolicy p = {nullptr, nullptr, nullptr};
    int rc;
    explicit Doc(const std::string& text = kConfig)
        : rc(QorPolicyInit(text.data(), static_cast<uint32_t>(text.size()), &p))
    {
    }
    ~Doc()
    {
        // The root is null after a failed parse and after a test has finalized the policy itself.
        // Finalizing such a policy would only return -1 and log an error.
        if (p.root != nullptr) QorPolicyFinalize(&p);
    }
    // Returns the compact form of "Content" without its final zero byte, and checks the length
    // convention on the way: for a text of 5 characters len is 6, and after pop_back both size()
    // and strlen give 5.
    std::string content()
    {
        char* out = nullptr;
        uint32_t len = 0;
        EXPECT_EQ(QorPolicyJsonContentString(&p, &out, &len), 0);
        // The expectation above has already recorded the failure; returning here keeps the string
        // constructor from reading through a null pointer.
        if (out == nullptr) return "";
        std::string s(out, len);  // len counts the zero byte
        // The serialised buffer belongs to the caller and is released with free, not by
        // QorPolicyFinalize.
        free(out);
        EXPECT_EQ(s.back(), '\0');
        s.pop_back();
        // The two lengths agree only if there is no zero byte inside the text.
        EXPECT_EQ(s.size(), strlen(s.c_str()));
        return s;
    }
    // Same convention as content(), but for the entire document in its spaced form.
    std::string whole()
    {
        char* out = nullptr;
        uint32_t len = 0;
        EXPECT_EQ(QorPolicyJsonString(&p, &out, &len), 0);
        if (out == nullptr) return "";
        std::string s(out, len);
        free(out);
        EXPECT_EQ(s.back(), '\0');
        s.pop_back();
        return s;
    }
};

// The compact form has no blanks between tokens. The spaced form puts one inside each brace and
// after each colon and comma, and writes an empty object as "{ }". Keys are escaped like values,
// so "a/b" becomes "a\/b", while the number 3 stays unquoted and the string "60" keeps its quotes.
TEST(QorPolicySerialise, PlainAndSpacedFormsAreByteExact)
{
    Doc d;
    ASSERT_EQ(d.rc, 0);
    EXPECT_EQ(d.content(),
              R"({"Symbol":{"static_memory":{"SymbolType":"Kernel","KSymbolType":"Section"},)"
              R"("a\/b":{"SymbolType":"File","Path":)" +
                  kPath +
                  R"(},)"
                  R"("lkm":{"SymbolType":"File","Period":"60"}},"Version":3})");
    EXPECT_EQ(d.whole(),
              R"({ "Content": { "Symbol": { "static_memory": { "SymbolType": "Kernel", )"
              R"("KSymbolType": "Section" }, "a\/b": { "SymbolType": "File", "Path": )" +
                  kPath +
                  R"( }, "lkm": { "SymbolType": "File", "Period": "60" } }, "Version": 3 }, )"
                  R"("Integrity": { } })");
}

TEST(QorPolicySerialise, ReplacedMemberKeepsItsPlaceNewOneGoesLast)
{
    Doc d;
    ASSERT_EQ(d.rc, 0);
    // StartAddress and EndAddress are new here, so they are appended in call order after
    // KSymbolType.
    ASSERT_EQ(QorPolicySetSymbolString(&d.p, "static_memory", "StartAddress", "FFFF0000"), 0);
    ASSERT_EQ(QorPolicySetSymbolString(&d.p, "static_memory", "EndAddress", "FFFF1000"), 0);
    // SymbolType already exists: its value changes from Kernel to Core, and it stays the first
    // member.
    ASSERT_EQ(QorPolicySetSymbolString(&d.p, "static_memory", "SymbolType", "Core"), 0);
    // The second write to StartAddress must replace FFFF0000 without moving the member behind
    // EndAddress.
    ASSERT_EQ(QorPolicySetSymbolString(&d.p, "static_memory", "StartAddress", "00000001"), 0);
    // With the key "Symbol", the content-level setter adds Count to the Symbol object itself,
    // beside the entries and therefore after "lkm".
    ASSERT_EQ(QorPolicySetContentInt(&d.p, "Symbol", "Count", -7), 0);
    std::string text = d.content();
    // The searched text runs up to the closing brace of the entry, so a duplicate or misplaced
    // member would make the search fail.
    EXPECT_NE(text.find(R"("static_memory":{"SymbolType":"Core","KSymbolType":"Section",)"
                        R"("StartAddress":"00000001","EndAddress":"FFFF1000"})"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"("lkm":{"SymbolType":"File","Period":"60"},"Count":-7})"),
              std::string::npos)
        << text;
}

TEST(QorPolicyInit, ParsesExactlyTheGivenBytes)
{
    // The buffer goes on past `size` with bytes that are not JSON.
    std::string buffer = kConfig + "garbage";
    QorPolicy p = {nullptr, nullptr, nullptr};
    // Only the size of kConfig is passed. A parser that read on to the string's terminator would
    // meet "garbage" and refuse the text, as it must for the second document in the next test.
    ASSERT_EQ(QorPolicyInit(buffer.data(), static_cast<uint32_t>(kConfig.size()), &p), 0);
    QorPolicyFinalize(&p);
    // A trailing newline and the zero byte the tool writes after a policy.
    std::string withEnd = kConfig + "\n";
    // The zero byte is pushed separately because one written in the literal above would end that
    // literal when it is appended as a C string.
    withEnd.push_back('\0');
    // Doc passes size(), which counts the newline and the zero byte, so the parser really is given
    // both.
    Doc d(withEnd);
    EXPECT_EQ(d.rc, 0);
}

// Each row must fail with -1, leave the root null and log twice: once in the function that found
// the problem and once in QorPolicyInit.
TEST(QorPolicyInit, RefusesTextsThatAreNotPolicies)
{
    struct Row {
        const char* what;
        // A std::string can hold the zero byte that one row needs. The length 15 given there is 11
        // characters up to the colon, the zero byte and 3 braces; without it the text would end at
        // the zero.
        std::string text;
        const char* func;
        const char* message;
    } rows[] = {
        {"not JSON", "{\"Content\":", "QorPolicyJsonObject", "json_tokener_parse() error"},
        {"cut short by size", kConfig.substr(0, kConfig.size() - 1), "QorPolicyJsonObject",
         "json_tokener_parse() error"},
        {"a second document", kConfig + "{}", "QorPolicyJsonObject", "json_tokener_parse() error"},
        {"zero byte inside", std::string("{\"Content\":\0{}}", 15), "QorPolicyJsonObject",
         "json_tokener_parse() error"},
        {"Content not an object", R"({"Content":[{"Symbol":{}}]})", "QorPolicyJsonObject",
         "json_object_object_get_ex()) error"},
        {"no Symbol", R"({"Content":{"Symbols":{}}})", "QorPolicyJsonObject",
         "json_object_object_get_ex()) error"},
        {"Symbol not an object", R"({"Content":{"Symbol":"x"}})", "QorPolicyJsonObject",
         "json_object_object_get_ex()) error"},
        {"root an array", R"([{"Content":{"Symbol":{}}}])", "QorPolicyJsonObject",
         "json_object_object_get_ex()) error"},
    };
    for (const Row& r : rows) {
        LogCapture log;
        // The root starts as a non-null pointer that is no JSON object, so the null check below
        // shows that QorPolicyInit cleared it and did not merely leave it alone.
        QorPolicy p = {reinterpret_cast<json_object*>(&log), nullptr, nullptr};
        EXPECT_EQ(QorPolicyInit(r.text.data(), static_cast<uint32_t>(r.text.size()), &p), -1)
            << r.what;
        EXPECT_EQ(p.root, nullptr) << r.what;  // cleared, and nothing leaked
        EXPECT_TRUE(log.has("ERROR", r.func, r.message)) << r.what << "\n" << log.text();
        EXPECT_TRUE(log.has("ERROR", "QorPolicyInit", "QorPolicyJsonObject() error")) << r.what;
    }
    LogCapture log;
    QorPolicy p;
    // A size of zero is refused in the same way as a null buffer or a null policy.
    EXPECT_EQ(QorPolicyInit(kConfig.data(), 0, &p), -1);
    EXPECT_EQ(QorPolicyInit(nullptr, 10, &p), -1);
    EXPECT_EQ(QorPolicyInit(kConfig.data(), 10, nullptr), -1);
    EXPECT_TRUE(log.has("ERROR", "QorPolicyInit", "Input is NULL"));
}

// The names n and s occur at all three levels with different values, so a getter that searched the
// wrong level would return a visibly wrong result.
TEST(QorPolicyFields, GettersAtEachLevel)
{
    const std::string text =
        R"({"Top":{"n":-12,"s":"root"},"Content":{"Meta":{"n":2147483647,"s":"c"},)"
        R"("Symbol":{"e":{"n":5,"s":"sym"}}}})";
    Doc d(text);
    ASSERT_EQ(d.rc, 0);
    int32_t n = 0;
    const char* s = nullptr;
    // The plain getters look for the key directly under the root, the Content getters under
    // "Content", and the Symbol getters under "Content" and then "Symbol".
    EXPECT_EQ(QorPolicyGetInt(&d.p, "Top", "n", &n), 0);
    EXPECT_EQ(n, -12);
    EXPECT_EQ(QorPolicyGetString(&d.p, "Top", "s", &s), 0);
    EXPECT_STREQ(s, "root");
    EXPECT_EQ(QorPolicyGetContentInt(&d.p, "Meta", "n", &n), 0);
    // This is the largest value an int32_t can hold; it must arrive without being cut or changing
    // sign.
    EXPECT_EQ(n, 2147483647);
    EXPECT_EQ(QorPolicyGetContentString(&d.p, "Meta", "s", &s), 0);
    EXPECT_STREQ(s, "c");
    EXPECT_EQ(QorPolicyGetSymbolInt(&d.p, "e", "n", &n), 0);
    EXPECT_EQ(n, 5);
    EXPECT_EQ(QorPolicyGetSymbolString(&d.p, "e", "s", &s), 0);
    EXPECT_STREQ(s, "sym");
    // Levels do not see each other's members.
    EXPECT_EQ(QorPolicyGetSymbolInt(&d.p, "Meta", "n", &n), -1);
    // "e" exists, but two levels further down, and the lookup does not descend to find it.
    EXPECT_EQ(QorPolicyGetInt(&d.p, "e", "n", &n), -1);
}

TEST(QorPolicyFields, GetterFailuresAndTheirLevels)
{
    Doc d(R"({"Content":{"Symbol":{"e":{"n":5,"s":"sym"}}}})");
    ASSERT_EQ(d.rc, 0);
    int32_t n = 0;
    const char* s = nullptr;
    {
        LogCapture log;
        // A string field that is missing is logged as a warning by both functions involved, and no
        // error record may appear.
        EXPECT_EQ(QorPolicyGetSymbolString(&d.p, "e", "missing", &s), -1);
        EXPECT_TRUE(log.has("WARNING", "QorPolicyGetFieldObject",
                            "json_object_object_get_ex() error in field"));
        EXPECT_TRUE(
            log.has("WARNING", "QorPolicyGetSymbolString", "QorPolicyGetFieldObject() error"));
        // Records begin with their level in angle brackets, so this prefix finds an error from
        // whichever function logged it.
        EXPECT_EQ(log.text().find("<ERROR"), std::string::npos) << log.text();
    }
    {
        LogCapture log;
        // The same miss through the integer getter ends in an error record instead of a warning.
        EXPECT_EQ(QorPolicyGetSymbolInt(&d.p, "e", "missing", &n), -1);
        EXPECT_TRUE(log.has("ERROR", "QorPolicyGetSymbolInt", "QorPolicyGetFieldObject() error"));
    }
    {
        LogCapture log;
        // A missing key is an error even for the string getter, which only warns about a missing
        // field.
        EXPECT_EQ(QorPolicyGetSymbolString(&d.p, "nokey", "s", &s), -1);
        EXPECT_TRUE(
            log.has("ERROR", "QorPolicyGetKeyObject", "json_object_object_get_ex() error in key"));
    }
    {
        LogCapture log;
        // The getters do not convert: the integer 5 is not handed out as "5", nor is "sym" read as
        // a number.
        EXPECT_EQ(QorPolicyGetSymbolString(&d.p, "e", "n", &s), -1);
        EXPECT_EQ(QorPolicyGetSymbolInt(&d.p, "e", "s", &n), -1);
        EXPECT_TRUE(log.has("ERROR", "QorPolicyGetSymbolString", "type miss match"));
        EXPECT_TRUE(log.has("ERROR", "QorPolicyGetSymbolInt", "type miss match"));
    }
    LogCapture log;
    EXPECT_EQ(QorPolicyGetSymbolString(&d.p, "e", "s", nullptr), -1);
    EXPECT_EQ(QorPolicyGetContentInt(&d.p, nullptr, "s", &n), -1);
    // A shallow copy with only the content pointer taken away. It borrows the objects of d and
    // must not be finalized. The call still fails although the root is present, so the getter
    // depends on the pointer for its own level.
    QorPolicy noContent = {d.p.root, nullptr, d.p.symbol};
    EXPECT_EQ(QorPolicyGetContentInt(&noContent, "Symbol", "e", &n), -1);
    EXPECT_TRUE(log.has("ERROR", "QorPolicyGetContentInt", "Input is NULL"));
}

TEST(QorPolicyFields, SettersAndRemoversChangeOnlyObjects)
{
    Doc d(R"({"Content":{"Symbol":{"e":{"a":"1","b":"2"},"flat":"text"}},"Integrity":{}})");
    ASSERT_EQ(d.rc, 0);
    // Comparing the whole text before and after the refused calls shows that none of them left a
    // partial change behind.
    const std::string before = d.whole();
    {
        LogCapture log;
        // "flat" is found under Symbol, but its value is a string, so it has no members to set or
        // remove.
        EXPECT_EQ(QorPolicySetSymbolString(&d.p, "flat", "x", "y"), -1);
        EXPECT_EQ(QorPolicySetSymbolInt(&d.p, "flat", "x", 1), -1);
        EXPECT_EQ(QorPolicyRemoveSymbol(&d.p, "flat", "x"), -1);
        // A setter adds fields to an existing key; it does not create the key.
        EXPECT_EQ(QorPolicySetSymbolString(&d.p, "nokey", "x", "y"), -1);
        EXPECT_TRUE(
            log.has("ERROR", "QorPolicyGetKeyObject", "json_object_object_get_ex() error in key"));
        EXPECT_TRUE(log.has("ERROR", "QorPolicySetSymbolString", "QorPolicyGetKeyObject() error"));
        EXPECT_EQ(QorPolicySetSymbolString(&d.p, "e", "x", nullptr), -1);
        EXPECT_TRUE(log.has("ERROR", "QorPolicySetSymbolString", "Input is NULL"));
    }
    EXPECT_EQ(d.whole(), before);

    EXPECT_EQ(QorPolicySetString(&d.p, "Integrity", "Sign", "AB"), 0);
    EXPECT_EQ(QorPolicyRemoveSymbol(&d.p, "e", "a"), 0);
    // Removing a field that is not there succeeds, unlike removing one from "flat", which is not
    // an object.
    EXPECT_EQ(QorPolicyRemoveSymbol(&d.p, "e", "absent"), 0);
    // At content level the entries are the fields of "Symbol", so this removes the whole entry
    // "flat", which the Symbol-level call could not touch.
    EXPECT_EQ(QorPolicyRemoveContent(&d.p, "Symbol", "flat"), 0);
    EXPECT_EQ(QorPolicyRemove(&d.p, "Integrity", "Sign"), 0);
    // Integrity is empty again at this point and must still accept a new member.
    EXPECT_EQ(QorPolicySetString(&d.p, "Integrity", "Cert", "C"), 0);
    EXPECT_EQ(
        d.whole(),
        R"({ "Content": { "Symbol": { "e": { "b": "2" } } }, "Integrity": { "Cert": "C" } })");
}

// An update carries the period under "LKM", while the policy keeps it under "lkm". The value is
// checked as a number, with 30 the lowest one accepted here, but stored as its original text:
// "45s" passes as 45 and is stored as "45s".
TEST(QorPolicyUpdate, PeriodOfLkm)
{
    struct Row {
        const char* what;
        const char* target;
        const char* update;
        // An update with no "Period" under "LKM" returns 0 and changes nothing, as the row with
        // the lower-case "period" shows, whereas one without "Symbol" returns -1.
        int rc;
        // It is null for the row whose target has no "lkm" entry, and the read-back is then
        // skipped.
        const char* period;  // "Period" of "lkm" afterwards
    } rows[] = {
        {"30 is accepted", R"({"Content":{"Symbol":{"lkm":{"Period":"60"}}}})",
         R"({"Content":{"Symbol":{"LKM":{"Period":"30"}}}})", 0, "30"},
        {"29 is refused", R"({"Content":{"Symbol":{"lkm":{"Period":"60"}}}})",
         R"({"Content":{"Symbol":{"LKM":{"Period":"29"}}}})", -1, "60"},
        {"not a number counts as 0", R"({"Content":{"Symbol":{"lkm":{"Period":"60"}}}})",
         R"({"Content":{"Symbol":{"LKM":{"Period":"soon"}}}})", -1, "60"},
        {"leading digits count", R"({"Content":{"Symbol":{"lkm":{"Period":"60"}}}})",
         R"({"Content":{"Symbol":{"LKM":{"Period":"45s"}}}})", 0, "45s"},
        {"huge number", R"({"Content":{"Symbol":{"lkm":{"Period":"60"}}}})",
         R"({"Content":{"Symbol":{"LKM":{"Period":"99999999999999999999999"}}}})", 0,
         "99999999999999999999999"},
        {"integer value read as text", R"({"Content":{"Symbol":{"lkm":{"Period":"60"}}}})",
         R"({"Content":{"Symbol":{"LKM":{"Period":120}}}})", 0, "120"},
        {"no lkm entry in the target", R"({"Content":{"Symbol":{"other":{}}}})",
         R"({"Content":{"Symbol":{"LKM":{"Period":"30"}}}})", -1, nullptr},
        {"names are exact", R"({"Content":{"Symbol":{"lkm":{"Period":"60"}}}})",
         R"({"Content":{"Symbol":{"lkm":{"Period":"90"},"LKM":{"period":"90"}}}})", 0, "60"},
        {"update without Symbol", R"({"Content":{"Symbol":{"lkm":{"Period":"60"}}}})",
         R"({"Content":{}})", -1, "60"},
    };
    for (const Row& r : rows) {
        LogCapture log;
        Doc d(r.target);
        ASSERT_EQ(d.rc, 0) << r.what;
        std::string update = r.update;
        EXPECT_EQ(QorPolicyUpdate(&d.p, update.data(), static_cast<uint32_t>(update.size())), r.rc)
            << r.what;
        const char* period = nullptr;
        if (r.period != nullptr) {
            // The period is read back after refusals too, which shows that the old value survived.
            // An integer 120 in the update is read here by the string getter, so it was stored as
            // a string.
            ASSERT_EQ(QorPolicyGetSymbolString(&d.p, "lkm", "Period", &period), 0) << r.what;
            EXPECT_STREQ(period, r.period) << r.what;
        }
        // The rows with an expected log message are picked by their label, so changing a label in
        // the table silently drops its check.
        if (strcmp(r.what, "29 is refused") == 0) {
            EXPECT_TRUE(log.has("ERROR", "QorPolicyUpdate", "QOR_TZ_ERROR_LKM_PERIOD_IS_WRONG"));
        }
        if (strcmp(r.what, "no lkm entry in the target") == 0) {
            // In this row the period 30 is acceptable; the failure comes only when it is to be
            // stored.
            EXPECT_TRUE(log.has("ERROR", "QorPolicyUpdate", "QorPolicySetString() error"));
        }
    }
}

TEST(QorPolicyLifecycle, FinalizeAndPrint)
{
    Doc d;
    ASSERT_EQ(d.rc, 0);
    {
        LogCapture log;
        EXPECT_EQ(QorPolicyPrint(&d.p), 0);
        std::string text = log.text();
        // The printed form is a third layout: one member per line, indented by two spaces, with no
        // blank after the colon.
        EXPECT_NE(text.find("<DEBUG  > [QorPolicyPrint] {\n  \"Content\":{\n"), std::string::npos)
            << text;
    }
    // The copy shares its pointers with d.p, so finalizing it also releases the objects that d.p
    // still refers to.
    QorPolicy copy = d.p;
    EXPECT_EQ(QorPolicyFinalize(&copy), 0);
    EXPECT_EQ(copy.root, nullptr);
    EXPECT_EQ(copy.symbol, nullptr);
    // Hands the cleared pointers back to the Doc. Without this its destructor would see the old
    // root and finalize it a second time.
    d.p = copy;
    LogCapture log;
    // A policy that has been finalized is treated like null input, so a repeated call fails
    // cleanly and frees nothing twice.
    EXPECT_EQ(QorPolicyFinalize(&copy), -1);
    EXPECT_EQ(QorPolicyPrint(&copy), -1);
    EXPECT_EQ(QorPolicyFinalize(nullptr), -1);
    EXPECT_TRUE(log.has("ERROR", "QorPolicyFinalize", "Input is NULL"));
}

}  // namespace
