// The bundle layer: typed values, their getters and the transport encoding,
// whose decoder must refuse anything it did not make.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bundle.h"

namespace {

// One bundle entry in plain form. build() takes a list of these and contents() returns one, so a
// test can compare what went in with what came out.
struct Value {
    std::string key;
    int type;
    std::vector<std::string> items;  // one item for a basic value
};

// Lets BundlePtr release a bundle through the C interface. unique_ptr skips the deleter for a null
// pointer, so the null of a refused decode needs no special handling.
struct BundleFree {
    void operator()(bundle* b) const { bundle_free(b); }
};
using BundlePtr = std::unique_ptr<bundle, BundleFree>;

// Adds the values in list order. A failed add is reported with EXPECT because gtest's ASSERT
// macros can't be used in a function that returns a value, so the bundle is returned even then.
// Types other than the three tested by name take the byte array branch.
BundlePtr build(const std::vector<Value>& values)
{
    BundlePtr b(bundle_create());
    for (const auto& v : values) {
        int rc = -1;
        if (v.type == BUNDLE_TYPE_STR)
            rc = bundle_add_str(b.get(), v.key.c_str(), v.items[0].c_str());
        else if (v.type == BUNDLE_TYPE_BYTE)
            rc = bundle_add_byte(b.get(), v.key.c_str(), v.items[0].data(), v.items[0].size());
        else if (v.type == BUNDLE_TYPE_STR_ARRAY) {
            // These pointers borrow from v.items, which outlives the call. With no items, as in
            // "noTexts", the count is 0 and p.data() may be null.
            std::vector<const char*> p;
            for (const auto& s : v.items) p.push_back(s.c_str());
            rc = bundle_add_str_array(b.get(), v.key.c_str(), p.data(), int(p.size()));
        } else {
            // Byte items need a size each, since they may hold NULs. p and n run in parallel:
            // entry i of both describes item i.
            std::vector<const void*> p;
            std::vector<size_t> n;
            for (const auto& s : v.items) {
                p.push_back(s.data());
                n.push_back(s.size());
            }
            rc = bundle_add_byte_array(b.get(), v.key.c_str(), p.data(), n.data(), int(p.size()));
        }
        EXPECT_EQ(rc, BUNDLE_ERROR_NONE) << v.key;
    }
    return b;
}

// Callback for bundle_foreach: appends one entry to the vector<Value> that data points to. It also
// checks that the type passed to the callback agrees with the one stored in the handle.
void collect(const char* key, const int type, const bundle_keyval_t* kv, void* data)
{
    auto* out = static_cast<std::vector<Value>*>(data);
    // The callback receives a const handle, but the keyval getters are called with a non-const
    // one.
    auto* v = const_cast<bundle_keyval_t*>(kv);
    Value got{key, type, {}};
    EXPECT_EQ(bundle_keyval_get_type(v), type);
    if (bundle_keyval_type_is_array(v)) {
        int n = bundle_keyval_get_array_count(v);
        for (int i = 0; i < n; i++) {
            void* item = nullptr;
            size_t size = 0;
            EXPECT_EQ(bundle_keyval_get_array_item(v, i, &item, &size), BUNDLE_ERROR_NONE);
            // Built from pointer and size, so embedded NULs survive. The size of a text must not
            // count its terminator: "hello" would otherwise come back as six bytes and differ from
            // the five put in.
            got.items.emplace_back(static_cast<const char*>(item), size);
        }
    } else {
        void* val = nullptr;
        size_t size = 0;
        EXPECT_EQ(bundle_keyval_get_basic_val(v, &val, &size), BUNDLE_ERROR_NONE);
        got.items.emplace_back(static_cast<const char*>(val), size);
    }
    out->push_back(got);
}

// Entries come out in the order bundle_foreach visits them, so comparing two results checks the
// order as well as the values.
std::vector<Value> contents(bundle* b)
{
    std::vector<Value> out;
    bundle_foreach(b, collect, &out);
    return out;
}

// Comparing two vectors of Value needs this. It stands in the same namespace as Value so that the
// standard library's comparison finds it by argument lookup.
bool operator==(const Value& a, const Value& b)
{
    return a.key == b.key && a.type == b.type && a.items == b.items;
}

// Copies the encoded bytes into a string and frees the buffer, which belongs to the caller of
// bundle_encode. The string may contain NULs, so its size counts, not its first zero byte.
std::string encode(bundle* b)
{
    unsigned char* data = nullptr;
    size_t size = 0;
    EXPECT_EQ(bundle_encode(b, &data, &size), BUNDLE_ERROR_NONE);
    std::string s(reinterpret_cast<char*>(data), size);
    free(data);
    return s;
}

// Yields a null pointer when the decoder refuses the input, which is what the rejection tests look
// for.
BundlePtr decode(const std::string& s)
{
    return BundlePtr(bundle_decode(reinterpret_cast<const unsigned char*>(s.data()), s.size()));
}

// Covers the four types with their edge cases: empty text, zero bytes, NULs inside bytes, an array
// without items. Literals containing NUL are given a length, since the string would otherwise end
// at the first one. The position of "big" matters: the truncation test removes it by index.
const std::vector<Value> kEveryKind = {
    {"text", BUNDLE_TYPE_STR, {"hello"}},
    {"emptyText", BUNDLE_TYPE_STR, {""}},
    {"bytes", BUNDLE_TYPE_BYTE, {std::string("\x00\xff\x01\x00", 4)}},
    {"noBytes", BUNDLE_TYPE_BYTE, {""}},
    {"big", BUNDLE_TYPE_BYTE, {std::string(100000, 'z')}},
    {"texts", BUNDLE_TYPE_STR_ARRAY, {"a", "", "ccc"}},
    {"noTexts", BUNDLE_TYPE_STR_ARRAY, {}},
    {"blobs", BUNDLE_TYPE_BYTE_ARRAY, {std::string("\x00", 1), "xy"}},
};

}  // namespace

// Tries the first n values for n from 0, an empty bundle, up to all eight. The contents are
// compared before encoding too, so a fault in adding or reading values shows apart from one in the
// encoding.
TEST(BundleEncoding, RoundTripKeepsEveryValueInOrder)
{
    for (size_t n = 0; n <= kEveryKind.size(); n++) {
        std::vector<Value> values(kEveryKind.begin(), kEveryKind.begin() + long(n));
        SCOPED_TRACE(n);
        BundlePtr b = build(values);
        EXPECT_EQ(contents(b.get()), values);
        BundlePtr back = decode(encode(b.get()));
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(bundle_get_count(back.get()), int(n));
        EXPECT_EQ(contents(back.get()), values);
    }
}

TEST(BundleEncoding, EveryTruncationAndAnyTrailingByteIsRejected)
{
    // Every kind of value but the big one, so that all prefixes stay cheap.
    std::vector<Value> small = kEveryKind;
    // Index 4 is "big". Its 100000 bytes would mean over 100000 further prefixes to decode.
    // Inserting an entry before it in kEveryKind means changing this index.
    small.erase(small.begin() + 4);
    std::string enc = encode(build(small).get());
    for (size_t len = 0; len < enc.size(); len++)
        EXPECT_EQ(decode(enc.substr(0, len)), nullptr) << "prefix of " << len << " bytes";
    // One zero byte too many must fail as well: the entries have to use up the input exactly.
    // Decoding enc itself afterwards shows that the refusals came from the changed length.
    EXPECT_EQ(decode(enc + '\0'), nullptr);
    EXPECT_NE(decode(enc), nullptr);
}

namespace {

// Four bytes, lowest first: 0x104 becomes 04 01 00 00. The braces build the string from single
// characters, so zero bytes are kept.
std::string u32(uint32_t v)
{
    return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
}

// A length followed by that many bytes: blob("k") is 01 00 00 00 and then 'k'.
std::string blob(const std::string& s) { return u32(uint32_t(s.size())) + s; }

// Start of an encoding: the four magic characters, then the number of entries, eight bytes in all.
std::string header(uint32_t count) { return "KBN1" + u32(count); }

}  // namespace

TEST(BundleEncoding, MalformedInputIsRejected)
{
    // After the header an entry is its type, its key as a blob, and then either one blob or, for
    // arrays, an item count followed by that many blobs. The oversized lengths and counts sit near
    // the 32-bit limit, so arithmetic on them could wrap: 0x40000000 items of four bytes give 0 in
    // 32 bits.
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"wrong magic", "KBN2" + u32(0)},
        {"unknown type", header(1) + u32(3) + blob("k") + blob("v")},
        {"array flag on unknown type", header(1) + u32(0x104) + blob("k") + u32(0)},
        {"empty key", header(1) + u32(BUNDLE_TYPE_STR) + blob("") + blob("v")},
        {"key with NUL",
         header(1) + u32(BUNDLE_TYPE_STR) + blob(std::string("a\0b", 3)) + blob("v")},
        {"text with NUL",
         header(1) + u32(BUNDLE_TYPE_STR) + blob("k") + blob(std::string("a\0", 2))},
        {"text item with NUL",
         header(1) + u32(BUNDLE_TYPE_STR_ARRAY) + blob("k") + u32(1) + blob(std::string("\0", 1))},
        {"duplicate key", header(2) + u32(BUNDLE_TYPE_STR) + blob("k") + blob("1") +
                              u32(BUNDLE_TYPE_BYTE) + blob("k") + blob("2")},
        {"value longer than input",
         header(1) + u32(BUNDLE_TYPE_BYTE) + blob("k") + u32(0xffffffff) + "x"},
        {"key longer than input", header(1) + u32(BUNDLE_TYPE_BYTE) + u32(0xfffffff0) + "k"},
        {"huge item count", header(1) + u32(BUNDLE_TYPE_BYTE_ARRAY) + blob("k") + u32(0x40000000)},
        {"count above the entries", header(5) + u32(BUNDLE_TYPE_STR) + blob("k") + blob("v")},
        {"huge count", header(0xffffffff)},
    };
    for (const auto& c : cases) EXPECT_EQ(decode(c.bytes), nullptr) << c.what;
    // Called directly because the helper can't pass a null pointer: data() of an empty string is
    // not null.
    EXPECT_EQ(bundle_decode(nullptr, 0), nullptr);
    // The well-formed neighbour of the cases decodes.
    EXPECT_NE(decode(header(1) + u32(BUNDLE_TYPE_STR) + blob("k") + blob("v")), nullptr);
}

TEST(BundleValues, GettersLeaveOutPointersAloneUnlessTheySucceed)
{
    BundlePtr b = build({{"s", BUNDLE_TYPE_STR, {"text"}},
                         {"b", BUNDLE_TYPE_BYTE, {"\x01\x02"}},
                         {"sa", BUNDLE_TYPE_STR_ARRAY, {"x", "y"}},
                         {"ba", BUNDLE_TYPE_BYTE_ARRAY, {"\x03", "\x04"}}});
    char* s = nullptr;
    void* bytes = nullptr;
    // A marker that a refused call must leave standing. The successful read further down has to
    // replace it with 2.
    size_t size = 99;
    // A single-value getter reads only its own type: neither the other
    // single type nor an array, not even an array of its own type.
    const struct {
        bool str;  // bundle_get_str, else bundle_get_byte
        const char* key;
        int rc;
    } refusals[] = {{true, "missing", BUNDLE_ERROR_KEY_NOT_AVAILABLE},
                    {true, "b", BUNDLE_ERROR_INVALID_TYPE},
                    {true, "sa", BUNDLE_ERROR_INVALID_TYPE},
                    {true, "ba", BUNDLE_ERROR_INVALID_TYPE},
                    {false, "missing", BUNDLE_ERROR_KEY_NOT_AVAILABLE},
                    {false, "s", BUNDLE_ERROR_INVALID_TYPE},
                    {false, "ba", BUNDLE_ERROR_INVALID_TYPE},
                    {false, "sa", BUNDLE_ERROR_INVALID_TYPE}};
    // The out variables are not reset between the eight calls, so the three checks after the loop
    // cover all refusals together.
    for (const auto& r : refusals) {
        SCOPED_TRACE(std::string(r.str ? "bundle_get_str " : "bundle_get_byte ") + r.key);
        EXPECT_EQ(r.str ? bundle_get_str(b.get(), r.key, &s)
                        : bundle_get_byte(b.get(), r.key, &bytes, &size),
                  r.rc);
    }
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(bytes, nullptr);
    EXPECT_EQ(size, 99u);

    EXPECT_EQ(bundle_get_str(b.get(), "s", &s), BUNDLE_ERROR_NONE);
    EXPECT_STREQ(s, "text");
    // The size pointer is optional: a null one must not make the call fail.
    EXPECT_EQ(bundle_get_byte(b.get(), "b", &bytes, nullptr), BUNDLE_ERROR_NONE);
    EXPECT_EQ(bundle_get_byte(b.get(), "b", &bytes, &size), BUNDLE_ERROR_NONE);
    EXPECT_EQ(std::string(static_cast<char*>(bytes), size), "\x01\x02");
    // Written as a number to pin the value of the type itself, which a comparison with the
    // constant would not do.
    EXPECT_EQ(bundle_get_type(b.get(), "b"), 2);
}

TEST(BundleValues, InvalidAdditionsChangeNothing)
{
    BundlePtr b = build({{"k", BUNDLE_TYPE_STR, {"first"}}});
    // The first item is valid and the second null, so the array must be refused as a whole,
    // without keeping "x".
    const char* items[] = {"x", nullptr};
    EXPECT_EQ(bundle_add_str(b.get(), "k", "second"), BUNDLE_ERROR_KEY_EXISTS);
    // Keys are unique across types: bytes can't be added under a key that holds a text.
    EXPECT_EQ(bundle_add_byte(b.get(), "k", "x", 1), BUNDLE_ERROR_KEY_EXISTS);
    EXPECT_EQ(bundle_add_str(b.get(), "", "v"), BUNDLE_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(bundle_add_str(b.get(), nullptr, "v"), BUNDLE_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(bundle_add_str(b.get(), "n", nullptr), BUNDLE_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(bundle_add_byte(b.get(), "n", nullptr, 3), BUNDLE_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(bundle_add_str_array(b.get(), "n", items, 2), BUNDLE_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(bundle_add_str(nullptr, "n", "v"), BUNDLE_ERROR_INVALID_PARAMETER);
    // Still the one original entry. The next add succeeds and changes the bundle, so it has to
    // come after this check: null bytes are allowed when the size is 0, though not with size 3 as
    // above.
    EXPECT_EQ(contents(b.get()), (std::vector<Value>{{"k", BUNDLE_TYPE_STR, {"first"}}}));
    EXPECT_EQ(bundle_add_byte(b.get(), "empty", nullptr, 0), BUNDLE_ERROR_NONE);
}

TEST(BundleValues, ArrayHandlesRefuseBasicAccess)
{
    BundlePtr b = build({{"a", BUNDLE_TYPE_STR_ARRAY, {"x", "y"}}, {"s", BUNDLE_TYPE_STR, {"t"}}});
    struct Seen {
        int arrays = 0;
        int basicRefused = 0;
        int itemOutOfRange = 0;
    } seen;
    // The lambda captures nothing so that it converts to a plain function pointer; its counters
    // travel through data.
    bundle_foreach(
        b.get(),
        [](const char*, const int, const bundle_keyval_t* kv, void* data) {
            auto* s = static_cast<Seen*>(data);
            auto* v = const_cast<bundle_keyval_t*>(kv);
            void* val = nullptr;
            if (bundle_keyval_type_is_array(v)) {
                s->arrays++;
                s->basicRefused +=
                    bundle_keyval_get_basic_val(v, &val, nullptr) == BUNDLE_ERROR_INVALID_TYPE;
                // Items are numbered from 0, so 2 is the first index past "x" and "y".
                s->itemOutOfRange += bundle_keyval_get_array_item(v, 2, &val, nullptr) ==
                                     BUNDLE_ERROR_INVALID_PARAMETER;
            } else {
                // On a basic value even index 0 is refused, and as a wrong type, not a bad index.
                // With the array's refusal this makes the total of 2 expected below.
                s->itemOutOfRange +=
                    bundle_keyval_get_array_item(v, 0, &val, nullptr) == BUNDLE_ERROR_INVALID_TYPE;
            }
        },
        &seen);
    EXPECT_EQ(seen.arrays, 1);
    EXPECT_EQ(seen.basicRefused, 1);
    EXPECT_EQ(seen.itemOutOfRange, 2);
    int count = 0;
    EXPECT_EQ(bundle_get_array_count(b.get(), "a", &count), BUNDLE_ERROR_NONE);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(bundle_get_array_count(b.get(), "s", &count), BUNDLE_ERROR_INVALID_TYPE);
}

// Small bundles are searched in order, large ones through an index: both
// must find every key, refuse duplicates and forget deleted keys, at any
// size around the switch-over.
TEST(BundleValues, LookupsHoldForSmallAndLargeBundles)
{
    for (int n : {1, 15, 16, 17, 18, 40, 300}) {
        SCOPED_TRACE("values " + std::to_string(n));
        BundlePtr b(bundle_create());
        for (int i = 0; i < n; i++)
            ASSERT_EQ(bundle_add_str(b.get(), ("key" + std::to_string(i)).c_str(),
                                     std::to_string(i).c_str()),
                      BUNDLE_ERROR_NONE);
        for (int i = 0; i < n; i++) {
            char* v = nullptr;
            ASSERT_EQ(bundle_get_str(b.get(), ("key" + std::to_string(i)).c_str(), &v),
                      BUNDLE_ERROR_NONE);
            EXPECT_EQ(std::string(v), std::to_string(i));
            EXPECT_EQ(bundle_add_byte(b.get(), ("key" + std::to_string(i)).c_str(), "x", 1),
                      BUNDLE_ERROR_KEY_EXISTS);
        }
        char* v = nullptr;
        EXPECT_EQ(bundle_get_str(b.get(), "missing", &v), BUNDLE_ERROR_KEY_NOT_AVAILABLE);
        // Removes the oldest entry. For n = 1 that empties the bundle, and for n = 17 it leaves 16
        // until the key is added again, which brings the count back to n.
        ASSERT_EQ(bundle_del(b.get(), "key0"), BUNDLE_ERROR_NONE);
        EXPECT_EQ(bundle_get_str(b.get(), "key0", &v), BUNDLE_ERROR_KEY_NOT_AVAILABLE);
        EXPECT_EQ(bundle_add_str(b.get(), "key0", "again"), BUNDLE_ERROR_NONE);
        ASSERT_EQ(bundle_get_str(b.get(), "key0", &v), BUNDLE_ERROR_NONE);
        EXPECT_EQ(std::string(v), "again");
        EXPECT_EQ(bundle_get_count(b.get()), n);

        // The decoder finds a repeated key at the end of as many values.
        std::string enc = header(uint32_t(n + 1));
        for (int i = 0; i < n; i++)
            enc += u32(BUNDLE_TYPE_STR) + blob("key" + std::to_string(i)) + blob("v");
        EXPECT_EQ(
            decode(enc + u32(BUNDLE_TYPE_STR) + blob("key" + std::to_string(n / 2)) + blob("v")),
            nullptr);
        BundlePtr ok = decode(enc + u32(BUNDLE_TYPE_STR) + blob("other") + blob("v"));
        ASSERT_NE(ok, nullptr);
        EXPECT_EQ(bundle_get_count(ok.get()), n + 1);
        EXPECT_EQ(bundle_get_type(ok.get(), ("key" + std::to_string(n - 1)).c_str()),
                  BUNDLE_TYPE_STR);
    }
}

// A bundle that grew past the switch-over and shrank below it again: values
// added afterwards are found, duplicates of them refused, and the bundle's
// own encoding decodes.
TEST(BundleValues, LookupsHoldAfterShrinkingBelowTheIndexSize)
{
    // Of 20 values the first keep remain, and "late" makes one more, so the bundles end with 1, 2,
    // 17 and 18 entries.
    for (int keep : {0, 1, 16, 17}) {
        SCOPED_TRACE("kept " + std::to_string(keep));
        BundlePtr b(bundle_create());
        for (int i = 0; i < 20; i++)
            ASSERT_EQ(bundle_add_str(b.get(), ("key" + std::to_string(i)).c_str(), "v"), 0);
        for (int i = keep; i < 20; i++)
            ASSERT_EQ(bundle_del(b.get(), ("key" + std::to_string(i)).c_str()), 0);
        ASSERT_EQ(bundle_add_str(b.get(), "late", "found"), BUNDLE_ERROR_NONE);
        char* v = nullptr;
        ASSERT_EQ(bundle_get_str(b.get(), "late", &v), BUNDLE_ERROR_NONE);
        EXPECT_STREQ(v, "found");
        EXPECT_EQ(bundle_add_str(b.get(), "late", "twice"), BUNDLE_ERROR_KEY_EXISTS);
        // bundle_get_type returns either a type or an error code. With keep = 0 even "key0" has
        // been deleted, while "key19" is gone in every round.
        EXPECT_EQ(bundle_get_type(b.get(), "key0"),
                  keep > 0 ? BUNDLE_TYPE_STR : BUNDLE_ERROR_KEY_NOT_AVAILABLE);
        EXPECT_EQ(bundle_get_type(b.get(), "key19"), BUNDLE_ERROR_KEY_NOT_AVAILABLE);
        EXPECT_EQ(bundle_get_count(b.get()), keep + 1);
        unsigned char* enc = nullptr;
        size_t size = 0;
        ASSERT_EQ(bundle_encode(b.get(), &enc, &size), BUNDLE_ERROR_NONE);
        BundlePtr back(bundle_decode(enc, size));
        // The buffer is released before the decoded bundle is read, so that bundle must not depend
        // on it.
        free(enc);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(bundle_get_count(back.get()), keep + 1);
    }
}
