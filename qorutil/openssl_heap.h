// openssl_heap: OpenSSL's heap, wiped as it is freed. Key files, tokens and
// the checks of a key pair leave copies of private parts, passphrases and
// PINs in OpenSSL's scratch memory (a pairwise check's inverse, a decoder's
// buffer, the engine's PIN); wiping every block OpenSSL frees takes them
// all, so a key released is gone from memory before anything is written.
#pragma once

// Routes OpenSSL's allocations through a free that wipes. Must come before
// OpenSSL allocates anything (first thing in main); false when too late.
bool QuWipeOpenSslFrees();
