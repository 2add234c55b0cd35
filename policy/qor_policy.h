// qor_policy: the integrity policy document over json-c: parsing a policy
// text, reading, writing and removing fields at the root, "Content" and
// "Symbol" levels, merging a period update, printing and serialising.
//
// Every function returns 0 or QOR_ERROR and logs its failures. Serialised text is
// json-c's own; the signed "Content" text is its plain form.
#pragma once

#include <stdint.h>

struct json_object;

typedef struct QorPolicy {
    struct json_object* root;     // owns the document
    struct json_object* content;  // the root's "Content" (borrowed)
    struct json_object* symbol;   // "Content"."Symbol" (borrowed)
} QorPolicy;

// Parses exactly `size` bytes of `text` (no terminating zero needed).
// Whitespace and zero bytes may follow the document; anything else fails.
int QorPolicyInit(const char* text, uint32_t size, QorPolicy* policy);
int QorPolicyFinalize(QorPolicy* policy);
// One DEBUG log line with the pretty-printed document.
int QorPolicyPrint(QorPolicy* policy);

// The whole document (spaced form) / "Content" (plain form) in a new buffer
// ending with a zero byte; *outLen counts that byte. The caller frees *out.
int QorPolicyJsonString(QorPolicy* policy, char** out, uint32_t* outLen);
int QorPolicyJsonContentString(QorPolicy* policy, char** out, uint32_t* outLen);

// Fields of object member `key` of the root, "Content" or "Symbol". String
// results point into the document and die with the field or the document.
int QorPolicyGetInt(QorPolicy* policy, const char* key, const char* field, int32_t* out);
int QorPolicyGetString(QorPolicy* policy, const char* key, const char* field, const char** out);
int QorPolicySetInt(QorPolicy* policy, const char* key, const char* field, int32_t value);
int QorPolicySetString(QorPolicy* policy, const char* key, const char* field, const char* value);
int QorPolicyRemove(QorPolicy* policy, const char* key, const char* field);

int QorPolicyGetContentInt(QorPolicy* policy, const char* key, const char* field, int32_t* out);
int QorPolicyGetContentString(QorPolicy* policy, const char* key, const char* field,
                              const char** out);
int QorPolicySetContentInt(QorPolicy* policy, const char* key, const char* field, int32_t value);
int QorPolicySetContentString(QorPolicy* policy, const char* key, const char* field,
                              const char* value);
int QorPolicyRemoveContent(QorPolicy* policy, const char* key, const char* field);

int QorPolicyGetSymbolInt(QorPolicy* policy, const char* key, const char* field, int32_t* out);
int QorPolicyGetSymbolString(QorPolicy* policy, const char* key, const char* field,
                             const char** out);
int QorPolicySetSymbolInt(QorPolicy* policy, const char* key, const char* field, int32_t value);
int QorPolicySetSymbolString(QorPolicy* policy, const char* key, const char* field,
                             const char* value);
int QorPolicyRemoveSymbol(QorPolicy* policy, const char* key, const char* field);

// Merges "Symbol"."LKM"."Period" of an update text into "Symbol"."lkm" of
// the document; periods below 30 are refused.
int QorPolicyUpdate(QorPolicy* policy, const char* text, uint32_t size);

// Helpers named in the log messages.
int QorPolicyJsonObject(const char* text, uint32_t size, QorPolicy* policy);
int QorPolicyGetKeyObject(struct json_object* base, const char* key, struct json_object** out);
int QorPolicyGetFieldObject(struct json_object* base, const char* key, const char* field,
                            struct json_object** out);
