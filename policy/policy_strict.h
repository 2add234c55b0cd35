// policy_strict: the one reading of a signed policy file.
//
// A signed policy is checked by several programs (the device, `qorutil
// verify`, scripts with Python or jq). If they could read one file in two
// ways, a file could show one "Content" to a reviewer and have another
// signed. So a signed policy file is read strictly: exactly one JSON
// document (RFC 8259, nothing lenient: no comments, single quotes, trailing
// commas, bare words or unescaped control characters), valid UTF-8, no
// member name twice in one object at any depth, no name or string holding a
// NUL (\u0000) or an unpaired surrogate, no integer beyond what int64_t or
// uint64_t hold and no number that json-c would not write back byte for
// byte (the signature covers json-c's serialisation of what it read, so a
// number json-c changes would let the text say one thing and the signed
// message another), at most 32 levels deep, followed by exactly one zero
// byte and nothing else.
//
// The configuration that policyGen reads keeps its own, lenient parsing
// (QorPolicyInit); every file that QorTool writes passes this reader.
#pragma once

#include <stddef.h>

#include "qor_policy.h"

// How deep objects and arrays may nest (json-c's own default limit).
enum { QOR_POLICY_STRICT_MAX_DEPTH = 32 };

// Checks the bytes of a whole signed policy file without building the
// document (json-c sees each number alone).
// Null when they are one strict document and its zero byte, else a constant
// text saying why not (with no bytes of the file in it).
const char* QorPolicyStrictRefusal(const char* file, size_t size);

// Reads a whole signed policy file strictly into policy (which must have a
// "Content" object holding a "Symbol" object). 0 on success; QOR_ERROR with *why
// set otherwise (why may be null). The caller releases the document with
// QorPolicyFinalize.
int QorPolicyReadSigned(const char* file, size_t size, QorPolicy* policy, const char** why);
