// printable: text from a file made safe for a terminal. Names in a storage
// or a policy may be any bytes; printed raw, a carriage return or an escape
// sequence in one could draw a row that is not there.
#pragma once

#include <stddef.h>

#include <string>

// The bytes with everything outside printable ASCII, and the backslash
// itself, written as \xNN.
std::string QuPrintable(const void* bytes, size_t len);
std::string QuPrintable(const std::string& text);
