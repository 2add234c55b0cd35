/*
** Leak-check setting for qorutil in the sanitizer build. libp11's PKCS#11
** engine makes its RSA, EC and key method tables when OpenSSL loads it
** (ENGINE_by_id) and again as OpenSSL removes it at exit (ENGINE_remove),
** and keeps them in its own variables; the module is unloaded with them, so
** the tables look leaked. They are made inside those two calls, below which
** none of our code runs, so the suppression hides nothing of ours. Matching it needs the whole
*stack
** of each allocation, not just the frames the fast unwinder finds above
** libcrypto (which has no frame pointers).
*/
const char* __asan_default_options(void);
const char* __lsan_default_suppressions(void);

const char* __asan_default_options(void) { return "fast_unwind_on_malloc=0"; }

const char* __lsan_default_suppressions(void) { return "leak:ENGINE_by_id\nleak:ENGINE_remove\n"; }
