// qor_policy: see qor_policy.h.
#include "qor_policy.h"

#include <json-c/json.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "qor_errors.h"
#include "qor_log.h"

namespace {

// Holds a policy as one json-c tree and gives read and write access to it at three levels. A
// QorPolicy is three pointers into that tree: root carries the reference, while content and symbol
// are borrowed from it and die with it. Parsing sets them together, and the field functions go
// from the level's base object to a member key and then to a field in it. Their helpers take the
// name of the API function as fn, so that log lines name the function that was called. Strings
// from the getters still belong to the tree, whereas the two serialisers hand out fresh copies.
enum PolicyLevel { LEVEL_ROOT, LEVEL_CONTENT, LEVEL_SYMBOL };

// The base object of a level, or null when the document lacks it (the
// root is required at every level).
json_object* levelBase(const QorPolicy* policy, PolicyLevel level)
{
    if (policy == nullptr || policy->root == nullptr) return nullptr;
    switch (level) {
        case LEVEL_ROOT:
            return policy->root;
        case LEVEL_CONTENT:
            return policy->content;
        case LEVEL_SYMBOL:
            return policy->symbol;
    }
    return nullptr;
}

int inputIsNull(const char* fn)
{
    QorLogWrite(QOR_LEVEL_ERROR, fn, "Input is NULL");
    return QOR_ERROR;
}

void clearFields(QorPolicy* policy)
{
    policy->root = nullptr;
    policy->content = nullptr;
    policy->symbol = nullptr;
}

// Drops the one reference the document holds; json-c frees it then.
void releaseRoot(json_object* root)
{
    // json_object_put returns 1 once the object is freed and 0 while references remain, so
    // references taken elsewhere are dropped as well. root must not be null: the call gives 0 for
    // null and the loop would not end.
    while (json_object_put(root) == 0) {
    }
}

bool isJsonSpaceOrZero(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\0';
}

// Parses exactly `size` bytes. After the document only whitespace and zero
// bytes may follow (files often end in a newline, and the tool's own output
// ends in a zero byte); anything else means the text is not one document.
json_object* parseExactly(const char* text, uint32_t size)
{
    if (size > static_cast<uint32_t>(INT_MAX)) return nullptr;
    json_tokener* tok = json_tokener_new();
    if (tok == nullptr) return nullptr;
    json_object* obj = json_tokener_parse_ex(tok, text, static_cast<int>(size));
    bool ok = obj != nullptr && json_tokener_get_error(tok) == json_tokener_success;
    // Starts where json-c stopped. For {}{} that is index 2, where the second opening brace makes
    // the text fail; a newline and a zero byte after {} pass.
    for (size_t i = json_tokener_get_parse_end(tok); ok && i < size; ++i) {
        ok = isJsonSpaceOrZero(text[i]);
    }
    json_tokener_free(tok);
    if (!ok && obj != nullptr) {
        releaseRoot(obj);
        obj = nullptr;
    }
    return obj;
}

// Member `name` of `obj` when it exists and is an object.
json_object* objectMember(json_object* obj, const char* name)
{
    json_object* member = nullptr;
    if (!json_object_object_get_ex(obj, name, &member)) return nullptr;
    return json_object_is_type(member, json_type_object) ? member : nullptr;
}

// Copies serialised text into a new zero-terminated buffer.
int copyText(const char* fn, const char* text, char** out, uint32_t* outLen)
{
    size_t len = strlen(text);
    if (len >= UINT32_MAX) {
        QorLogWrite(QOR_LEVEL_ERROR, fn, "malloc fail");
        return QOR_ERROR;
    }
    char* buf = static_cast<char*>(malloc(len + 1));
    if (buf == nullptr) {
        QorLogWrite(QOR_LEVEL_ERROR, fn, "malloc fail");
        return QOR_ERROR;
    }
    memcpy(buf, text, len + 1);
    *out = buf;
    *outLen = static_cast<uint32_t>(len + 1);
    return 0;
}

// ---- the field family, one text for the three levels ----------------------

// Finds the field object for a getter; logs its failures under `fn`.
int fieldForGetter(const char* fn, const QorPolicy* policy, PolicyLevel level, const char* key,
                   const char* field, const void* out, json_object** found)
{
    json_object* base = levelBase(policy, level);
    if (base == nullptr || key == nullptr || field == nullptr || out == nullptr) {
        return inputIsNull(fn);
    }
    if (QorPolicyGetFieldObject(base, key, field, found) != 0) {
        // A missing optional entry field is routine for the symbol level.
        int logLevel =
            strcmp(fn, "QorPolicyGetSymbolString") == 0 ? QOR_LEVEL_WARNING : QOR_LEVEL_ERROR;
        QorLogWrite(logLevel, fn, "QorPolicyGetFieldObject() error");
        return QOR_ERROR;
    }
    return 0;
}

int getInt(const char* fn, QorPolicy* policy, PolicyLevel level, const char* key, const char* field,
           int32_t* out)
{
    json_object* obj = nullptr;
    if (fieldForGetter(fn, policy, level, key, field, out, &obj) != 0) return QOR_ERROR;
    if (!json_object_is_type(obj, json_type_int)) {
        QorLogWrite(QOR_LEVEL_ERROR, fn, "type miss match");
        return QOR_ERROR;
    }
    *out = json_object_get_int(obj);
    return 0;
}

int getString(const char* fn, QorPolicy* policy, PolicyLevel level, const char* key,
              const char* field, const char** out)
{
    json_object* obj = nullptr;
    if (fieldForGetter(fn, policy, level, key, field, out, &obj) != 0) return QOR_ERROR;
    if (!json_object_is_type(obj, json_type_string)) {
        QorLogWrite(QOR_LEVEL_ERROR, fn, "type miss match");
        return QOR_ERROR;
    }
    *out = json_object_get_string(obj);
    return 0;
}

// The object that a setter or remover changes: member `key` of the level's
// base, which must be an object.
json_object* targetObject(const char* fn, const QorPolicy* policy, PolicyLevel level,
                          const char* key)
{
    json_object* target = nullptr;
    if (QorPolicyGetKeyObject(levelBase(policy, level), key, &target) != 0) {
        QorLogWrite(QOR_LEVEL_ERROR, fn, "QorPolicyGetKeyObject() error");
        return nullptr;
    }
    // Only an object has members to change; anything else fails quietly.
    return json_object_is_type(target, json_type_object) ? target : nullptr;
}

// Adds or replaces `field` (json-c keeps a replaced member in its place).
// Takes ownership of `value`.
int setValue(const char* fn, QorPolicy* policy, PolicyLevel level, const char* key,
             const char* field, json_object* value)
{
    json_object* target = targetObject(fn, policy, level, key);
    if (target == nullptr || json_object_object_add(target, field, value) != 0) {
        json_object_put(value);
        return QOR_ERROR;
    }
    return 0;
}

int setInt(const char* fn, QorPolicy* policy, PolicyLevel level, const char* key, const char* field,
           int32_t value)
{
    if (levelBase(policy, level) == nullptr || key == nullptr || field == nullptr) {
        return inputIsNull(fn);
    }
    json_object* obj = json_object_new_int(value);
    if (obj == nullptr) return QOR_ERROR;
    return setValue(fn, policy, level, key, field, obj);
}

int setString(const char* fn, QorPolicy* policy, PolicyLevel level, const char* key,
              const char* field, const char* value)
{
    if (levelBase(policy, level) == nullptr || key == nullptr || field == nullptr ||
        value == nullptr) {
        return inputIsNull(fn);
    }
    json_object* obj = json_object_new_string(value);
    if (obj == nullptr) return QOR_ERROR;
    return setValue(fn, policy, level, key, field, obj);
}

int removeField(const char* fn, QorPolicy* policy, PolicyLevel level, const char* key,
                const char* field)
{
    if (levelBase(policy, level) == nullptr || key == nullptr || field == nullptr) {
        return inputIsNull(fn);
    }
    json_object* target = targetObject(fn, policy, level, key);
    if (target == nullptr) return QOR_ERROR;
    json_object_object_del(target, field);
    return 0;
}

// Leading decimal digits of `text` as a number, saturating; 0 for none.
unsigned long long leadingDecimal(const char* text)
{
    // Reading stops at the first other character: "45s" gives 4, then 45, while "-5" and a null
    // text give 0.
    unsigned long long n = 0;
    for (const char* p = text; p != nullptr && *p >= '0' && *p <= '9'; ++p) {
        unsigned digit = static_cast<unsigned>(*p - '0');
        // True exactly when n * 10 + digit would pass ULLONG_MAX; testing first avoids the wrap
        // that could make a huge number look small.
        if (n > (ULLONG_MAX - digit) / 10) return ULLONG_MAX;
        n = n * 10 + digit;
    }
    return n;
}

// The smallest period that is accepted: 30 passes, 29 does not.
const unsigned long long kMinLkmPeriod = 30;

// Applies every "Period" of an "LKM" object to the target's "lkm" entry;
// logs under the name of the calling API function `fn`.
int applyLkmPeriods(const char* fn, QorPolicy* policy, json_object* lkm)
{
    json_object_object_foreach(lkm, name, value)
    {
        if (strcmp(name, "Period") != 0) continue;
        const char* text = json_object_get_string(value);
        if (text == nullptr) text = "";
        if (leadingDecimal(text) < kMinLkmPeriod) {
            QorLogWrite(QOR_LEVEL_ERROR, fn, "QOR_TZ_ERROR_LKM_PERIOD_IS_WRONG");
            return QOR_ERROR;
        }
        if (QorPolicySetSymbolString(policy, "lkm", "Period", text) != 0) {
            QorLogWrite(QOR_LEVEL_ERROR, fn, "QorPolicySetString() error");
            return QOR_ERROR;
        }
    }
    return 0;
}

}  // namespace

int QorPolicyJsonObject(const char* text, uint32_t size, QorPolicy* policy)
{
    if (text == nullptr || size == 0 || policy == nullptr) return inputIsNull(__func__);
    json_object* root = parseExactly(text, size);
    if (root == nullptr) {
        QOR_LOGE("json_tokener_parse() error");
        return QOR_ERROR;
    }
    json_object* content = objectMember(root, "Content");
    json_object* symbol = content != nullptr ? objectMember(content, "Symbol") : nullptr;
    if (symbol == nullptr) {
        QOR_LOGE("json_object_object_get_ex()) error");
        releaseRoot(root);
        return QOR_ERROR;
    }
    policy->root = root;
    policy->content = content;
    policy->symbol = symbol;
    return 0;
}

int QorPolicyGetKeyObject(json_object* base, const char* key, json_object** out)
{
    if (base == nullptr || key == nullptr || out == nullptr) return inputIsNull(__func__);
    if (!json_object_object_get_ex(base, key, out)) {
        QOR_LOGE("json_object_object_get_ex() error in key");
        return QOR_ERROR;
    }
    return 0;
}

int QorPolicyGetFieldObject(json_object* base, const char* key, const char* field,
                            json_object** out)
{
    if (field == nullptr || out == nullptr) return inputIsNull(__func__);
    json_object* keyObj = nullptr;
    if (QorPolicyGetKeyObject(base, key, &keyObj) != 0) return QOR_ERROR;
    if (!json_object_object_get_ex(keyObj, field, out)) {
        QOR_LOGW("json_object_object_get_ex() error in field");
        return QOR_ERROR;
    }
    return 0;
}

int QorPolicyInit(const char* text, uint32_t size, QorPolicy* policy)
{
    if (policy == nullptr) return inputIsNull(__func__);
    clearFields(policy);
    if (text == nullptr || size == 0) return inputIsNull(__func__);
    if (QorPolicyJsonObject(text, size, policy) != 0) {
        QOR_LOGE("QorPolicyJsonObject() error");
        return QOR_ERROR;
    }
    return 0;
}

// A second call finds the cleared pointers, logs and returns -1 instead of freeing twice. The
// QorPolicy struct itself remains the caller's.
int QorPolicyFinalize(QorPolicy* policy)
{
    if (policy == nullptr || policy->root == nullptr || policy->symbol == nullptr) {
        return inputIsNull(__func__);
    }
    releaseRoot(policy->root);
    clearFields(policy);
    return 0;
}

int QorPolicyPrint(QorPolicy* policy)
{
    if (policy == nullptr || policy->root == nullptr || policy->symbol == nullptr) {
        return inputIsNull(__func__);
    }
    // Serialising a large document for a line nobody keeps is wasted work.
    if (QOR_LOG_LEVEL <= QOR_LEVEL_DEBUG) {
        QOR_LOGD("%s", json_object_to_json_string_ext(policy->root, JSON_C_TO_STRING_PRETTY));
    }
    return 0;
}

int QorPolicyJsonString(QorPolicy* policy, char** out, uint32_t* outLen)
{
    if (policy == nullptr || policy->root == nullptr || out == nullptr || outLen == nullptr) {
        return inputIsNull(__func__);
    }
    const char* text = json_object_to_json_string(policy->root);
    if (text == nullptr) {
        QOR_LOGE("QorPolicyJsonString() error");
        return QOR_ERROR;
    }
    if (copyText(__func__, text, out, outLen) != 0) return QOR_ERROR;
    QOR_LOGD("Serialize Success");
    return 0;
}

int QorPolicyJsonContentString(QorPolicy* policy, char** out, uint32_t* outLen)
{
    if (policy == nullptr || policy->root == nullptr || policy->content == nullptr ||
        out == nullptr || outLen == nullptr) {
        return inputIsNull(__func__);
    }
    const char* text = json_object_to_json_string_ext(policy->content, JSON_C_TO_STRING_PLAIN);
    if (text == nullptr) {
        QOR_LOGE("json_object_to_json_string_ext() error");
        return QOR_ERROR;
    }
    return copyText(__func__, text, out, outLen);
}

int QorPolicyUpdate(QorPolicy* policy, const char* text, uint32_t size)
{
    if (policy == nullptr || policy->root == nullptr || policy->symbol == nullptr ||
        text == nullptr || size == 0) {
        return inputIsNull(__func__);
    }
    QorPolicy update = {nullptr, nullptr, nullptr};
    if (QorPolicyJsonObject(text, size, &update) != 0) {
        QOR_LOGE("QorPolicyJsonObject() error");
        return QOR_ERROR;
    }
    int result = 0;
    json_object_object_foreach(update.symbol, name, value)
    {
        if (strcmp(name, "LKM") != 0 || !json_object_is_type(value, json_type_object)) continue;
        result = applyLkmPeriods(__func__, policy, value);
        if (result != 0) break;
    }
    QorPolicyFinalize(&update);
    return result;
}

#define QOR_POLICY_LEVEL_FUNCS(Infix, level)                                                     \
    int QorPolicyGet##Infix##Int(QorPolicy* p, const char* key, const char* field, int32_t* out) \
    {                                                                                            \
        return getInt(__func__, p, level, key, field, out);                                      \
    }                                                                                            \
    int QorPolicyGet##Infix##String(QorPolicy* p, const char* key, const char* field,            \
                                    const char** out)                                            \
    {                                                                                            \
        return getString(__func__, p, level, key, field, out);                                   \
    }                                                                                            \
    int QorPolicySet##Infix##Int(QorPolicy* p, const char* key, const char* field, int32_t v)    \
    {                                                                                            \
        return setInt(__func__, p, level, key, field, v);                                        \
    }                                                                                            \
    int QorPolicySet##Infix##String(QorPolicy* p, const char* key, const char* field,            \
                                    const char* v)                                               \
    {                                                                                            \
        return setString(__func__, p, level, key, field, v);                                     \
    }

// The empty Infix yields the plain names, such as QorPolicyGetInt.
QOR_POLICY_LEVEL_FUNCS(, LEVEL_ROOT)
QOR_POLICY_LEVEL_FUNCS(Content, LEVEL_CONTENT)
QOR_POLICY_LEVEL_FUNCS(Symbol, LEVEL_SYMBOL)

int QorPolicyRemove(QorPolicy* policy, const char* key, const char* field)
{
    // Takes one field out of member key and leaves that member in place, even if it is now empty.
    return removeField(__func__, policy, LEVEL_ROOT, key, field);
}

// With "Symbol" as key, field is the name of a whole entry, and that entry goes with everything in
// it.
int QorPolicyRemoveContent(QorPolicy* policy, const char* key, const char* field)
{
    return removeField(__func__, policy, LEVEL_CONTENT, key, field);
}

int QorPolicyRemoveSymbol(QorPolicy* policy, const char* key, const char* field)
{
    return removeField(__func__, policy, LEVEL_SYMBOL, key, field);
}
