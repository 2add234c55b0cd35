/*
** Platform bundle: an ordered set of named, typed values (text, bytes, and
** arrays of either) that travels between processes in an encoded form.
**
** Keys are unique non-empty texts. Values are copied into the bundle when
** added; pointers handed out by the getters stay valid until the bundle is
** freed. Results are BUNDLE_ERROR_* codes (0 or negative).
*/
#ifndef KOVRA_PLATFORM_BUNDLE_H
#define KOVRA_PLATFORM_BUNDLE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct bundle_s bundle;
typedef struct bundle_keyval_s bundle_keyval_t;

/* Value type codes. An array type is its element type plus BUNDLE_TYPE_ARRAY. */
#define BUNDLE_TYPE_STR 1
#define BUNDLE_TYPE_BYTE 2
#define BUNDLE_TYPE_ARRAY 0x100
#define BUNDLE_TYPE_STR_ARRAY (BUNDLE_TYPE_STR | BUNDLE_TYPE_ARRAY)
#define BUNDLE_TYPE_BYTE_ARRAY (BUNDLE_TYPE_BYTE | BUNDLE_TYPE_ARRAY)

#define BUNDLE_ERROR_NONE 0
#define BUNDLE_ERROR_INVALID_PARAMETER (-22)
#define BUNDLE_ERROR_OUT_OF_MEMORY (-12)
#define BUNDLE_ERROR_KEY_NOT_AVAILABLE (-126)
#define BUNDLE_ERROR_KEY_EXISTS (-17)
#define BUNDLE_ERROR_INVALID_TYPE (-71)

bundle* bundle_create(void);
int bundle_free(bundle* b);
int bundle_get_count(const bundle* b);

int bundle_add_str(bundle* b, const char* key, const char* str);
int bundle_add_byte(bundle* b, const char* key, const void* bytes, size_t size);
int bundle_add_str_array(bundle* b, const char* key, const char* const* items, int count);
int bundle_add_byte_array(bundle* b, const char* key, const void* const* items, const size_t* sizes,
                          int count);
int bundle_del(bundle* b, const char* key);

/* The getters leave their out pointers unchanged unless they succeed. */
int bundle_get_str(bundle* b, const char* key, char** str);
int bundle_get_byte(bundle* b, const char* key, void** bytes, size_t* size);
int bundle_get_type(bundle* b, const char* key);
int bundle_get_array_count(bundle* b, const char* key, int* count);
int bundle_get_array_item(bundle* b, const char* key, int index, void** item, size_t* size);

/* Visits the values in the order they were added. */
typedef void (*bundle_iterator_t)(const char* key, const int type, const bundle_keyval_t* kv,
                                  void* user_data);
void bundle_foreach(bundle* b, bundle_iterator_t iter, void* user_data);

int bundle_keyval_type_is_array(bundle_keyval_t* kv);
int bundle_keyval_get_type(bundle_keyval_t* kv);
/* Text values report their length without the terminating NUL. */
int bundle_keyval_get_basic_val(bundle_keyval_t* kv, void** val, size_t* size);
int bundle_keyval_get_array_count(bundle_keyval_t* kv);
int bundle_keyval_get_array_item(bundle_keyval_t* kv, int index, void** item, size_t* size);

/* Transport encoding. bundle_encode allocates *out (release with free).
** bundle_decode returns null for any malformed, truncated or over-long
** input; it never reads outside [data, data + size). */
int bundle_encode(bundle* b, unsigned char** out, size_t* size);
bundle* bundle_decode(const unsigned char* data, size_t size);

#ifdef __cplusplus
}
#endif

#endif
