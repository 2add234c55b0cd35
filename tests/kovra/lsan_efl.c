/*
** Leak-check suppression for programs that run Ecore under the sanitizer
** build: EFL's object system keeps its class records after ecore_shutdown().
** They are allocated inside efl_class_new, below which none of our code
** runs, so the suppression hides nothing of ours.
*/
const char* __lsan_default_suppressions(void);

const char* __lsan_default_suppressions(void) { return "leak:efl_class_new\n"; }
