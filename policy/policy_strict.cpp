// policy_strict: see policy_strict.h.
//
// Two readers must agree before a file counts as read: a small validator of
// our own, which knows what json-c cannot report (a name cut at \u0000, a
// duplicate name that json-c would silently overwrite), and json-c itself
// in its strict mode, which builds the document. The validator runs first,
// so json-c only ever sees text that one strict reading accepts.
#include "policy_strict.h"

#include <json-c/json.h>
#include <limits.h>
#include <stdint.h>
#include <string.h>

#include <set>
#include <string>

#include "qor_convert.h"
#include "qor_errors.h"

namespace {

// Decides whether the bytes of a signed policy are one strict JSON document, then turns them into
// a QorPolicy. The check is a recursive descent over a Scanner: value() looks at one byte and
// hands over to object(), array(), string(), number() or literal(), and the first two call value()
// again for what they hold. A step moves the shared cursor past what it accepted or returns false,
// which ends the whole descent. QorPolicyReadSigned fills the policy at its very end, after the
// check, json-c and the member lookup have succeeded.
const char kNoZeroEnd[] = "the file does not end with a zero byte";
const char kEarlyZero[] = "a zero byte comes before the end of the file";

// A cursor over the document's bytes (the file without its zero byte). Every
// read checks `at < n` first; the first refusal is kept. numberReader is
// json-c's, kept for the numbers of one document.
struct Scanner {
    const unsigned char* p;
    size_t n;
    size_t at;
    const char* why;
    json_tokener* numberReader;
};

bool refuse(Scanner* s, const char* why)
{
    if (s->why == nullptr) s->why = why;
    return false;
}

bool more(const Scanner* s) { return s->at < s->n; }

void skipSpace(Scanner* s)
{
    while (more(s)) {
        unsigned char c = s->p[s->at];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
        ++s->at;
    }
}

// The four hex digits at s->at (after "\u"), or QOR_NOT_HEX_DIGIT.
long hex4(Scanner* s)
{
    if (s->n - s->at < 4) return QOR_NOT_HEX_DIGIT;
    long v = 0;
    for (int i = 0; i < 4; ++i) {
        int d = QorHexDigitValue(s->p[s->at + i]);
        if (d == QOR_NOT_HEX_DIGIT) return QOR_NOT_HEX_DIGIT;
        v = v * 16 + d;
    }
    s->at += 4;
    return v;
}

// cp must be at most 0x10FFFF and no surrogate, which escape() has settled before it calls. For
// 0xE9 the second branch gives 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9.
void appendUtf8(std::string* out, uint32_t cp)
{
    if (cp < 0x80) {
        out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// One escape after the backslash (s->at is on the letter). A \u escape of a
// surrogate must be a high one followed at once by an escaped low one.
bool escape(Scanner* s, std::string* out)
{
    if (!more(s)) return refuse(s, "a string is not closed");
    unsigned char c = s->p[s->at++];
    static const char kSimple[] = "\"\\/bfnrt";
    static const char kMeaning[] = "\"\\/\b\f\n\r\t";
    if (const char* at = strchr(kSimple, c); at != nullptr && c != '\0') {
        out->push_back(kMeaning[at - kSimple]);
        return true;
    }
    if (c != 'u') return refuse(s, "a string holds an unknown escape");
    long cp = hex4(s);
    if (cp == QOR_NOT_HEX_DIGIT) return refuse(s, "a \\u escape without four hex digits");
    if (cp == 0) return refuse(s, "a name or string holds a NUL (\\u0000)");
    if (cp >= 0xDC00 && cp <= 0xDFFF) return refuse(s, "a string holds an unpaired surrogate");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (s->n - s->at < 2 || s->p[s->at] != '\\' || s->p[s->at + 1] != 'u')
            return refuse(s, "a string holds an unpaired surrogate");
        s->at += 2;
        long low = hex4(s);
        if (low < 0xDC00 || low > 0xDFFF) return refuse(s, "a string holds an unpaired surrogate");
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    appendUtf8(out, static_cast<uint32_t>(cp));
    return true;
}

// One UTF-8 sequence whose lead byte (0x80 or above) is at s->at: no
// overlong form, no surrogate, nothing above U+10FFFF.
bool utf8Sequence(Scanner* s, std::string* out)
{
    unsigned char lead = s->p[s->at];
    int follow;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    // C0 and C1 are left out because they could only start overlong forms of values below 0x80; 80
    // to BF cannot start a sequence.
    if (lead >= 0xC2 && lead <= 0xDF) {
        follow = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        follow = 2;
        // After E0 a second byte below A0 would be an overlong form of a value below 0x800; after
        // ED one above 9F would be a surrogate.
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        follow = 3;
        // F0 followed by less than 90 would encode a value below 0x10000, and F4 followed by more
        // than 8F one above U+10FFFF.
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        return refuse(s, "a string is not valid UTF-8");
    }
    if (s->n - s->at < static_cast<size_t>(follow) + 1)
        return refuse(s, "a string is not valid UTF-8");
    for (int i = 1; i <= follow; ++i) {
        unsigned char c = s->p[s->at + i];
        unsigned char min = i == 1 ? lo : 0x80, max = i == 1 ? hi : 0xBF;
        if (c < min || c > max) return refuse(s, "a string is not valid UTF-8");
    }
    out->append(reinterpret_cast<const char*>(s->p + s->at), static_cast<size_t>(follow) + 1);
    s->at += static_cast<size_t>(follow) + 1;
    return true;
}

// A double-quoted string at s->at, decoded into out (names are compared in
// this decoded form, so "a" and "\u0061" are the same name).
bool string(Scanner* s, std::string* out)
{
    ++s->at;  // the opening quote
    for (;;) {
        if (!more(s)) return refuse(s, "a string is not closed");
        unsigned char c = s->p[s->at];
        if (c == '"') {
            ++s->at;
            return true;
        }
        if (c == '\\') {
            ++s->at;
            if (!escape(s, out)) return false;
        } else if (c < 0x20) {
            return refuse(s, "a string holds a control character that is not escaped");
        } else if (c >= 0x80) {
            if (!utf8Sequence(s, out)) return false;
        } else {
            out->push_back(static_cast<char>(c));
            ++s->at;
        }
    }
}

bool digits(Scanner* s)
{
    size_t start = s->at;
    while (more(s) && s->p[s->at] >= '0' && s->p[s->at] <= '9') ++s->at;
    return s->at > start;
}

// True when the digits of an integer (no sign, no leading zero) are at
// most those of limit, which has as many digits or more.
bool notAbove(const unsigned char* digits, size_t len, const char* limit)
{
    size_t limitLen = strlen(limit);
    return len < limitLen || (len == limitLen && memcmp(digits, limit, len) <= 0);
}

// json-c keeps an integer as int64_t, or uint64_t when it is positive, and
// clamps any other to the nearest bound; another reader keeps the number
// written. So an integer must fit one of the two exactly.
bool integerFits(const unsigned char* text, size_t len)
{
    if (text[0] == '-') return notAbove(text + 1, len - 1, "9223372036854775808");
    return notAbove(text, len, "18446744073709551615");
}

// The signed message is json-c's serialisation of what it read, so a
// number counts only when json-c writes it back byte for byte (it writes
// the integer -0 as 0, for one). Asked of json-c itself, one number at a
// time, in an array of its own so that its end is seen.
bool writtenBackAsIs(Scanner* s, const unsigned char* text, size_t len)
{
    if (len > static_cast<size_t>(INT_MAX) - 2) return false;
    std::string alone = "[" + std::string(reinterpret_cast<const char*>(text), len) + "]";
    json_tokener_reset(s->numberReader);
    json_object* array =
        json_tokener_parse_ex(s->numberReader, alone.data(), static_cast<int>(alone.size()));
    json_object* number = array != nullptr ? json_object_array_get_idx(array, 0) : nullptr;
    const char* back = number != nullptr
                           ? json_object_to_json_string_ext(number, JSON_C_TO_STRING_PLAIN)
                           : nullptr;
    bool same = back != nullptr && strlen(back) == len && memcmp(back, text, len) == 0;
    json_object_put(array);
    return same;
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool number(Scanner* s)
{
    const char* bad = "a malformed number";
    const size_t start = s->at;
    if (s->p[s->at] == '-') ++s->at;
    if (!more(s)) return refuse(s, bad);
    if (s->p[s->at] == '0') {
        ++s->at;
    } else if (!digits(s)) {
        return refuse(s, bad);
    }
    bool integer = true;
    if (more(s) && s->p[s->at] == '.') {
        ++s->at;
        integer = false;
        if (!digits(s)) return refuse(s, bad);
    }
    if (more(s) && (s->p[s->at] == 'e' || s->p[s->at] == 'E')) {
        ++s->at;
        integer = false;
        if (more(s) && (s->p[s->at] == '+' || s->p[s->at] == '-')) ++s->at;
        if (!digits(s)) return refuse(s, bad);
    }
    const unsigned char* text = s->p + start;
    const size_t len = s->at - start;
    if (integer && !integerFits(text, len))
        return refuse(s, "an integer does not fit in 64 bits (json-c would change it)");
    if (!writtenBackAsIs(s, text, len))
        return refuse(s, "a number that json-c would not write back as it stands (such as -0)");
    return true;
}

bool literal(Scanner* s, const char* word)
{
    size_t len = strlen(word);
    if (s->n - s->at < len || memcmp(s->p + s->at, word, len) != 0)
        return refuse(s, "not strict JSON (a comment, a single quote or a bare word)");
    s->at += len;
    return true;
}

// Declared early because objects and arrays hold values, and values can be objects or arrays.
// depth counts the containers already open around the value.
bool value(Scanner* s, int depth);

bool object(Scanner* s, int depth)
{
    // The outermost container arrives with depth 1, so 32 levels pass and the 33rd is refused. The
    // limit also bounds the recursion of this parser.
    if (depth > QOR_POLICY_STRICT_MAX_DEPTH) return refuse(s, "nested more than 32 levels deep");
    ++s->at;  // '{'
    skipSpace(s);
    if (more(s) && s->p[s->at] == '}') {
        ++s->at;
        return true;
    }
    // One set per object: the same name may appear again in a nested or neighbouring object.
    std::set<std::string> names;
    for (;;) {
        skipSpace(s);
        if (!more(s)) return refuse(s, "an object is not closed");
        if (s->p[s->at] != '"')
            return refuse(s,
                          "a member name is not a double-quoted string (a trailing comma, a "
                          "comment or a single quote)");
        std::string name;
        if (!string(s, &name)) return false;
        if (!names.insert(name).second)
            return refuse(s, "a member name appears twice in one object");
        skipSpace(s);
        if (!more(s) || s->p[s->at] != ':') return refuse(s, "a member name without a ':'");
        ++s->at;
        if (!value(s, depth)) return false;
        skipSpace(s);
        if (!more(s)) return refuse(s, "an object is not closed");
        unsigned char c = s->p[s->at++];
        if (c == '}') return true;
        if (c != ',') return refuse(s, "members not separated by ','");
    }
}

bool array(Scanner* s, int depth)
{
    if (depth > QOR_POLICY_STRICT_MAX_DEPTH) return refuse(s, "nested more than 32 levels deep");
    ++s->at;  // '['
    skipSpace(s);
    // The empty array is settled here because the loop insists on a value first, so [1,] is
    // refused at its closing bracket.
    if (more(s) && s->p[s->at] == ']') {
        ++s->at;
        return true;
    }
    for (;;) {
        if (!value(s, depth)) return false;
        skipSpace(s);
        if (!more(s)) return refuse(s, "an array is not closed");
        unsigned char c = s->p[s->at++];
        if (c == ']') return true;
        if (c != ',') return refuse(s, "array elements not separated by ','");
    }
}

bool value(Scanner* s, int depth)
{
    skipSpace(s);
    if (!more(s)) return refuse(s, "the document ends early");
    std::string scratch;
    switch (s->p[s->at]) {
        case '{':
            return object(s, depth + 1);
        case '[':
            return array(s, depth + 1);
        case '"':
            return string(s, &scratch);
        case 't':
            return literal(s, "true");
        case 'f':
            return literal(s, "false");
        case 'n':
            return literal(s, "null");
        default:
            if (s->p[s->at] == '-' || (s->p[s->at] >= '0' && s->p[s->at] <= '9')) return number(s);
            return refuse(s, "not strict JSON (a comment, a single quote or a bare word)");
    }
}

json_object* objectMember(json_object* obj, const char* name)
{
    json_object* member = nullptr;
    if (!json_object_object_get_ex(obj, name, &member)) return nullptr;
    // A member holding JSON null comes back as a null pointer, which json-c counts as type null,
    // so it is treated like a missing one. The result is borrowed from obj.
    return json_object_is_type(member, json_type_object) ? member : nullptr;
}

// json-c's strict reading of the n bytes the validator accepted; it must
// take exactly all of them.
json_object* parseWithJsonC(const char* text, size_t n)
{
    // json-c takes the length as an int, and a larger size would not survive the cast.
    if (n > static_cast<size_t>(INT_MAX)) return nullptr;
    // One level above the validator's limit, because json-c needs a level for the values inside
    // the innermost container as well.
    json_tokener* tok = json_tokener_new_ex(QOR_POLICY_STRICT_MAX_DEPTH + 1);
    if (tok == nullptr) return nullptr;
    json_tokener_set_flags(tok, JSON_TOKENER_STRICT | JSON_TOKENER_VALIDATE_UTF8);
    json_object* obj = json_tokener_parse_ex(tok, text, static_cast<int>(n));
    bool whole = obj != nullptr && json_tokener_get_error(tok) == json_tokener_success &&
                 json_tokener_get_parse_end(tok) == n;
    json_tokener_free(tok);
    if (!whole && obj != nullptr) {
        json_object_put(obj);
        obj = nullptr;
    }
    return obj;
}

}  // namespace

const char* QorPolicyStrictRefusal(const char* file, size_t size)
{
    if (file == nullptr || size == 0 || file[size - 1] != '\0') return kNoZeroEnd;
    const size_t n = size - 1;
    if (memchr(file, '\0', n) != nullptr) return kEarlyZero;
    json_tokener* numberReader = json_tokener_new_ex(2);
    if (numberReader == nullptr) return "out of memory reading the document";
    json_tokener_set_flags(numberReader, JSON_TOKENER_STRICT);
    Scanner s = {reinterpret_cast<const unsigned char*>(file), n, 0, nullptr, numberReader};
    skipSpace(&s);
    const char* why = nullptr;
    if (!value(&s, 0)) {
        why = s.why;
    } else if (s.at != n) {
        why = "something follows the document before its zero byte";
    }
    json_tokener_free(numberReader);
    return why;
}

int QorPolicyReadSigned(const char* file, size_t size, QorPolicy* policy, const char** why)
{
    const char* unused = nullptr;
    if (why == nullptr) why = &unused;
    *why = nullptr;
    if (policy == nullptr) {
        *why = "no document to read into";
        return QOR_ERROR;
    }
    policy->root = policy->content = policy->symbol = nullptr;
    if ((*why = QorPolicyStrictRefusal(file, size)) != nullptr) return QOR_ERROR;
    json_object* root = parseWithJsonC(file, size - 1);
    if (root == nullptr) {
        *why = "json-c does not read the document strictly";
        return QOR_ERROR;
    }
    json_object* content = objectMember(root, "Content");
    json_object* symbol = content != nullptr ? objectMember(content, "Symbol") : nullptr;
    if (symbol == nullptr) {
        json_object_put(root);
        *why = "not a policy document (JSON with a \"Content\" object holding \"Symbol\")";
        return QOR_ERROR;
    }
    policy->root = root;
    policy->content = content;
    policy->symbol = symbol;
    return 0;
}
