// json_output: see json_output.h.
#include "json_output.h"

#include <json-c/json.h>
#include <stdio.h>

namespace {
// Writes a result object to standard output and keeps a process-wide flag that is never reset.
bool printedOne = false;
}

bool QuJsonPrinted(void) { return printedOne; }

void QuPrintJson(json_object* object)
{
    printedOne = true;
    printf("%s\n", json_object_to_json_string_ext(
                       object, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE));
    // The printed text belongs to the object, so the release comes last.
    json_object_put(object);
}
