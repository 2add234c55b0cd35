/*
** Platform bundle: the transport encoding written straight into a buffer
** the caller owns, so that a sender can lay a message out in its output
** queue without an intermediate copy. bundle_encode is built on these.
*/
#ifndef KOVRA_PLATFORM_BUNDLE_WIRE_H
#define KOVRA_PLATFORM_BUNDLE_WIRE_H

#include <cstddef>

#include "bundle.h"

namespace bundlewire {

/* Exact size of the bundle's encoding. */
size_t encodedSize(const bundle* b);

/* Writes the encoding to dst, which has room for encodedSize(b) bytes. */
void encodeInto(const bundle* b, unsigned char* dst);

}  // namespace bundlewire

#endif
