// json_output: how the qorutil sub-commands print their --json results.
#pragma once

struct json_object;

// Prints the object as one line of plain JSON (slashes not escaped) on
// standard output, then releases it.
void QuPrintJson(struct json_object* object);

// True once QuPrintJson has printed an object in this run.
bool QuJsonPrinted(void);
