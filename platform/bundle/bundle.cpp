/*
** Platform bundle: storage of typed values and their transport encoding.
**
** Encoding (all integers little-endian, 32 bits):
**   "KBN1" | count | count x entry
**   entry  = type | keyLen | key bytes | body
**   body   = valLen | bytes                     (text or bytes)
**          | items | items x (len | bytes)      (arrays)
** Texts carry no NUL and may contain none. Keys are unique and non-empty.
** Nothing may follow the last entry.
*/
#include "bundle.h"
#include "bundle_wire.h"
#include "wire.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

/* One allocation per value: the entry, then its value and its key, each
** followed by a NUL (a text is handed out as a C string, and so is a key).
** The value comes first, so that it starts 8-aligned, as a value kept in a
** string did. An array keeps its items in a list of their own. */
struct bundle_keyval_s {
    int type;
    uint32_t keyLen;
    size_t valueLen;
    std::vector<std::string>* items; /* an array's items, else null */

    char* value() { return reinterpret_cast<char*>(this + 1); }
    const char* value() const { return reinterpret_cast<const char*>(this + 1); }
    const char* key() const { return value() + valueLen + 1; }
    std::string_view keyView() const { return {key(), keyLen}; }
    std::string_view valueView() const { return {value(), valueLen}; }
};

namespace {

struct EntryFree {
    void operator()(bundle_keyval_s* kv) const
    {
        delete kv->items;
        kv->~bundle_keyval_s();
        free(kv);
    }
};

using Entry = std::unique_ptr<bundle_keyval_s, EntryFree>;

}  // namespace

/* Values in the order they were added. A bundle usually holds a handful,
** which are found fastest by looking at each in turn; only a bundle with
** many gets a hash index (so that a decoded message of thousands of keys
** still costs linear time). The index's keys view the values' own keys. */
struct bundle_s {
    std::vector<Entry> values;
    std::unordered_map<std::string_view, bundle_keyval_s*> index;
};

namespace {

constexpr char kMagic[4] = {'K', 'B', 'N', '1'};
/* Room made at the first value: a message rarely has more. */
constexpr size_t kFirstReserve = 8;
/* Bundles with more values than this are indexed. */
constexpr size_t kIndexFrom = 16;

bool isArray(int type) { return (type & BUNDLE_TYPE_ARRAY) != 0; }

bool validKey(const char* key) { return key && key[0] != '\0'; }

bundle_keyval_s* findKey(const bundle* b, std::string_view key)
{
    if (!b->index.empty()) {
        auto it = b->index.find(key);
        return it == b->index.end() ? nullptr : it->second;
    }
    for (const auto& kv : b->values)
        if (kv->keyLen == key.size() && memcmp(kv->key(), key.data(), key.size()) == 0)
            return kv.get();
    return nullptr;
}

bundle_keyval_s* findValue(const bundle* b, const char* key)
{
    if (!b || !validKey(key)) return nullptr;
    return findKey(b, key);
}

/* Keeps the index whole: once it exists it holds every value, so each new
** value joins it; a bundle that grows past kIndexFrom gets one. */
void indexNewest(bundle* b)
{
    if (b->index.empty()) {
        if (b->values.size() <= kIndexFrom) return;
        b->index.reserve(b->values.size() * 2);
        for (const auto& kv : b->values) b->index.emplace(kv->keyView(), kv.get());
        return;
    }
    bundle_keyval_s* kv = b->values.back().get();
    b->index.emplace(kv->keyView(), kv);
}

/* A new entry with room for a basic value of valueLen bytes (copied from
** value unless null) and its key written in; throws std::bad_alloc. */
Entry newEntry(int type, std::string_view key, const char* value, size_t valueLen)
{
    constexpr size_t kFixed = sizeof(bundle_keyval_s) + 2;
    if (valueLen > SIZE_MAX - kFixed - key.size()) throw std::bad_alloc();
    void* mem = malloc(kFixed + valueLen + key.size());
    if (!mem) throw std::bad_alloc();
    Entry kv(new (mem) bundle_keyval_s{type, uint32_t(key.size()), valueLen, nullptr});
    char* v = kv->value();
    if (valueLen && value) memcpy(v, value, valueLen);
    v[valueLen] = '\0';
    char* k = v + valueLen + 1;
    memcpy(k, key.data(), key.size());
    k[key.size()] = '\0';
    return kv;
}

/* Adds an entry whose key is known to be valid and not present. */
int addEntry(bundle* b, Entry&& kv)
{
    try {
        if (b->values.empty()) b->values.reserve(kFirstReserve);
        b->values.push_back(std::move(kv));
    } catch (const std::bad_alloc&) {
        return BUNDLE_ERROR_OUT_OF_MEMORY;
    }
    try {
        indexNewest(b);
    } catch (const std::bad_alloc&) {
        /* No index is correct, only slower; a partial one is not. */
        b->index.clear();
        b->values.pop_back();
        return BUNDLE_ERROR_OUT_OF_MEMORY;
    }
    return BUNDLE_ERROR_NONE;
}

/* Adds a basic value (value, size) or an array (items) under key. */
int addValue(bundle* b, const char* key, int type, const char* value, size_t size,
             std::vector<std::string>&& items)
{
    if (!b || !validKey(key)) return BUNDLE_ERROR_INVALID_PARAMETER;
    if (findKey(b, key)) return BUNDLE_ERROR_KEY_EXISTS;
    try {
        Entry kv = newEntry(type, key, value, size);
        if (isArray(type)) kv->items = new std::vector<std::string>(std::move(items));
        return addEntry(b, std::move(kv));
    } catch (const std::bad_alloc&) {
        return BUNDLE_ERROR_OUT_OF_MEMORY;
    }
}

bool knownType(uint32_t type)
{
    return type == BUNDLE_TYPE_STR || type == BUNDLE_TYPE_BYTE || type == BUNDLE_TYPE_STR_ARRAY ||
           type == BUNDLE_TYPE_BYTE_ARRAY;
}

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

/* An entry whose key is new to the bundle, of a known type, whose texts hold
** no NUL; false for anything else. */
bool decodeEntry(wire::Reader& r, bundle* b)
{
    uint32_t type = 0;
    std::string_view key;
    if (r.u32(&type) != wire::kOk || !knownType(type) || r.blob(&key) != wire::kOk || key.empty() ||
        hasNul(key) || findKey(b, key))
        return false;
    const bool text = (type & ~uint32_t(BUNDLE_TYPE_ARRAY)) == BUNDLE_TYPE_STR;
    auto readItem = [&](std::string_view* v) {
        return r.blob(v) == wire::kOk && !(text && hasNul(*v));
    };
    Entry kv;
    if (!isArray(int(type))) {
        /* The value is copied once, straight into its entry. */
        std::string_view v;
        if (!readItem(&v)) return false;
        kv = newEntry(int(type), key, v.data(), v.size());
    } else {
        uint32_t n = 0;
        /* every array item needs at least its 4-byte length */
        if (r.u32(&n) != wire::kOk || n > r.remaining() / 4) return false;
        kv = newEntry(int(type), key, nullptr, 0);
        kv->items = new std::vector<std::string>(n);
        for (auto& item : *kv->items) {
            std::string_view v;
            if (!readItem(&v)) return false;
            item.assign(v.data(), v.size());
        }
    }
    return addEntry(b, std::move(kv)) == BUNDLE_ERROR_NONE;
}

}  // namespace

extern "C" {

bundle* bundle_create(void) { return new (std::nothrow) bundle_s(); }

int bundle_free(bundle* b)
{
    if (!b) return BUNDLE_ERROR_INVALID_PARAMETER;
    delete b;
    return BUNDLE_ERROR_NONE;
}

int bundle_get_count(const bundle* b) { return b ? int(b->values.size()) : 0; }

int bundle_add_str(bundle* b, const char* key, const char* str)
{
    if (!str) return BUNDLE_ERROR_INVALID_PARAMETER;
    try {
        return addValue(b, key, BUNDLE_TYPE_STR, str, strlen(str), {});
    } catch (const std::bad_alloc&) {
        return BUNDLE_ERROR_OUT_OF_MEMORY;
    }
}

int bundle_add_byte(bundle* b, const char* key, const void* bytes, size_t size)
{
    if (!bytes && size) return BUNDLE_ERROR_INVALID_PARAMETER;
    if (size > UINT32_MAX) return BUNDLE_ERROR_INVALID_PARAMETER;
    try {
        return addValue(b, key, BUNDLE_TYPE_BYTE, static_cast<const char*>(bytes), size, {});
    } catch (const std::bad_alloc&) {
        return BUNDLE_ERROR_OUT_OF_MEMORY;
    }
}

int bundle_add_str_array(bundle* b, const char* key, const char* const* items, int count)
{
    if (count < 0 || (count > 0 && !items)) return BUNDLE_ERROR_INVALID_PARAMETER;
    try {
        std::vector<std::string> v;
        for (int i = 0; i < count; i++) {
            if (!items[i]) return BUNDLE_ERROR_INVALID_PARAMETER;
            v.emplace_back(items[i]);
        }
        return addValue(b, key, BUNDLE_TYPE_STR_ARRAY, nullptr, 0, std::move(v));
    } catch (const std::bad_alloc&) {
        return BUNDLE_ERROR_OUT_OF_MEMORY;
    }
}

int bundle_add_byte_array(bundle* b, const char* key, const void* const* items, const size_t* sizes,
                          int count)
{
    if (count < 0 || (count > 0 && (!items || !sizes))) return BUNDLE_ERROR_INVALID_PARAMETER;
    try {
        std::vector<std::string> v;
        for (int i = 0; i < count; i++) {
            if ((!items[i] && sizes[i]) || sizes[i] > UINT32_MAX)
                return BUNDLE_ERROR_INVALID_PARAMETER;
            v.emplace_back(sizes[i] ? std::string(static_cast<const char*>(items[i]), sizes[i])
                                    : std::string());
        }
        return addValue(b, key, BUNDLE_TYPE_BYTE_ARRAY, nullptr, 0, std::move(v));
    } catch (const std::bad_alloc&) {
        return BUNDLE_ERROR_OUT_OF_MEMORY;
    }
}

int bundle_del(bundle* b, const char* key)
{
    bundle_keyval_s* kv = findValue(b, key);
    if (!kv)
        return b && validKey(key) ? BUNDLE_ERROR_KEY_NOT_AVAILABLE : BUNDLE_ERROR_INVALID_PARAMETER;
    if (!b->index.empty()) b->index.erase(kv->keyView());
    for (auto it = b->values.begin(); it != b->values.end(); ++it)
        if (it->get() == kv) {
            b->values.erase(it);
            break;
        }
    /* A small bundle is searched in order again. */
    if (b->values.size() <= kIndexFrom) b->index.clear();
    return BUNDLE_ERROR_NONE;
}

static int lookup(bundle* b, const char* key, int type, bundle_keyval_s** out)
{
    if (!b || !validKey(key)) return BUNDLE_ERROR_INVALID_PARAMETER;
    bundle_keyval_s* kv = findValue(b, key);
    if (!kv) return BUNDLE_ERROR_KEY_NOT_AVAILABLE;
    if (type && kv->type != type) return BUNDLE_ERROR_INVALID_TYPE;
    *out = kv;
    return BUNDLE_ERROR_NONE;
}

int bundle_get_str(bundle* b, const char* key, char** str)
{
    bundle_keyval_s* kv = nullptr;
    if (!str) return BUNDLE_ERROR_INVALID_PARAMETER;
    int rc = lookup(b, key, BUNDLE_TYPE_STR, &kv);
    if (rc == BUNDLE_ERROR_NONE) *str = kv->value();
    return rc;
}

int bundle_get_byte(bundle* b, const char* key, void** bytes, size_t* size)
{
    bundle_keyval_s* kv = nullptr;
    if (!bytes) return BUNDLE_ERROR_INVALID_PARAMETER;
    int rc = lookup(b, key, BUNDLE_TYPE_BYTE, &kv);
    if (rc == BUNDLE_ERROR_NONE) {
        *bytes = kv->value();
        if (size) *size = kv->valueLen;
    }
    return rc;
}

int bundle_get_type(bundle* b, const char* key)
{
    bundle_keyval_s* kv = nullptr;
    int rc = lookup(b, key, 0, &kv);
    return rc == BUNDLE_ERROR_NONE ? kv->type : rc;
}

int bundle_get_array_count(bundle* b, const char* key, int* count)
{
    bundle_keyval_s* kv = nullptr;
    if (!count) return BUNDLE_ERROR_INVALID_PARAMETER;
    int rc = lookup(b, key, 0, &kv);
    if (rc != BUNDLE_ERROR_NONE) return rc;
    if (!isArray(kv->type)) return BUNDLE_ERROR_INVALID_TYPE;
    *count = int(kv->items->size());
    return BUNDLE_ERROR_NONE;
}

int bundle_get_array_item(bundle* b, const char* key, int index, void** item, size_t* size)
{
    bundle_keyval_s* kv = nullptr;
    int rc = lookup(b, key, 0, &kv);
    if (rc != BUNDLE_ERROR_NONE) return rc;
    return bundle_keyval_get_array_item(kv, index, item, size);
}

void bundle_foreach(bundle* b, bundle_iterator_t iter, void* user_data)
{
    if (!b || !iter) return;
    for (const auto& kv : b->values) iter(kv->key(), kv->type, kv.get(), user_data);
}

int bundle_keyval_type_is_array(bundle_keyval_t* kv) { return kv && isArray(kv->type) ? 1 : 0; }

int bundle_keyval_get_type(bundle_keyval_t* kv)
{
    return kv ? kv->type : BUNDLE_ERROR_INVALID_PARAMETER;
}

int bundle_keyval_get_basic_val(bundle_keyval_t* kv, void** val, size_t* size)
{
    if (!kv || !val) return BUNDLE_ERROR_INVALID_PARAMETER;
    if (isArray(kv->type)) return BUNDLE_ERROR_INVALID_TYPE;
    *val = kv->value();
    if (size) *size = kv->valueLen;
    return BUNDLE_ERROR_NONE;
}

int bundle_keyval_get_array_count(bundle_keyval_t* kv)
{
    if (!kv) return BUNDLE_ERROR_INVALID_PARAMETER;
    return isArray(kv->type) ? int(kv->items->size()) : BUNDLE_ERROR_INVALID_TYPE;
}

int bundle_keyval_get_array_item(bundle_keyval_t* kv, int index, void** item, size_t* size)
{
    if (!kv || !item || index < 0) return BUNDLE_ERROR_INVALID_PARAMETER;
    if (!isArray(kv->type)) return BUNDLE_ERROR_INVALID_TYPE;
    std::vector<std::string>& items = *kv->items;
    if (size_t(index) >= items.size()) return BUNDLE_ERROR_INVALID_PARAMETER;
    *item = &items[size_t(index)][0];
    if (size) *size = items[size_t(index)].size();
    return BUNDLE_ERROR_NONE;
}

int bundle_encode(bundle* b, unsigned char** out, size_t* size)
{
    if (!b || !out || !size) return BUNDLE_ERROR_INVALID_PARAMETER;
    size_t n = bundlewire::encodedSize(b);
    auto* buf = static_cast<unsigned char*>(malloc(n));
    if (!buf) return BUNDLE_ERROR_OUT_OF_MEMORY;
    bundlewire::encodeInto(b, buf);
    *out = buf;
    *size = n;
    return BUNDLE_ERROR_NONE;
}

bundle* bundle_decode(const unsigned char* data, size_t size)
{
    wire::Reader r(data, size);
    uint32_t count = 0;
    if (r.expect(kMagic, sizeof kMagic) != wire::kOk || r.u32(&count) != wire::kOk) return nullptr;
    std::unique_ptr<bundle_s> b(new (std::nothrow) bundle_s());
    if (!b) return nullptr;
    try {
        /* An entry takes at least 13 bytes: never reserve past what the
        ** input could hold. */
        b->values.reserve(std::min<size_t>(count, r.remaining() / 13));
        for (uint32_t i = 0; i < count; i++)
            if (!decodeEntry(r, b.get())) return nullptr;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    if (!r.done()) return nullptr;
    return b.release();
}

}  // extern "C"

namespace bundlewire {

size_t encodedSize(const bundle* b)
{
    size_t n = sizeof kMagic + 4;
    for (const auto& kv : b->values) {
        n += 4 + wire::blobSize(kv->keyLen);
        if (!isArray(kv->type)) {
            n += wire::blobSize(kv->valueLen);
            continue;
        }
        n += 4;
        for (const auto& item : *kv->items) n += wire::blobSize(item.size());
    }
    return n;
}

void encodeInto(const bundle* b, unsigned char* dst)
{
    unsigned char* p = wire::putBytes(dst, kMagic, sizeof kMagic);
    p = wire::putU32(p, uint32_t(b->values.size()));
    for (const auto& kv : b->values) {
        p = wire::putU32(p, uint32_t(kv->type));
        p = wire::putBlob(p, kv->keyView());
        if (!isArray(kv->type)) {
            p = wire::putBlob(p, kv->valueView());
            continue;
        }
        p = wire::putU32(p, uint32_t(kv->items->size()));
        for (const auto& item : *kv->items) p = wire::putBlob(p, item);
    }
}

}  // namespace bundlewire
