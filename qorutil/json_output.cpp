// json_output: see json_output.h.
#include "json_output.h"

#include <json-c/json.h>
#include <stdio.h>
#include <string.h>

namespace {

json_object* pending = nullptr;
// Stays true after QuFinishJson has released the object, so it cannot be derived from pending.
bool handedOver = false;

// Adding a key that exists replaces its value, so a command's own "status" would overwrite the
// frame's. Such members are dropped on success too.
bool isFrameMember(const char* key)
{
    return strcmp(key, "ok") == 0 || strcmp(key, "error") == 0 || strcmp(key, "command") == 0 ||
           strcmp(key, "status") == 0;
}

std::string reasonOf(json_object* object)
{
    json_object* reason = nullptr;
    // A missing object or a "reason" that is not a string counts as no reason.
    if (object != nullptr && json_object_object_get_ex(object, "reason", &reason) &&
        json_object_is_type(reason, json_type_string))
        return json_object_get_string(reason);
    return "";
}

}  // namespace

bool QuJsonPrinted(void) { return handedOver; }

void QuPrintJson(json_object* object)
{
    json_object_put(pending);
    pending = object;
    handedOver = true;
}

// With status 2, no error and {"reason":"x","n":1} pending, this prints
// {"ok":false,"error":"x","command":"sign","status":2,"reason":"x","n":1}.
void QuFinishJson(const char* command, int status, const std::string& error, const char* fallback)
{
    json_object* frame = json_object_new_object();
    json_object_object_add(frame, "ok", json_object_new_boolean(status == 0));
    if (status != 0) {
        std::string why = !error.empty() ? error : reasonOf(pending);
        json_object_object_add(frame, "error",
                               json_object_new_string(why.empty() ? fallback : why.c_str()));
        json_object_object_add(frame, "command", json_object_new_string(command));
        json_object_object_add(frame, "status", json_object_new_int(status));
    }
    if (pending != nullptr) {
        json_object_object_foreach(pending, key, value)
        {
            if (isFrameMember(key)) continue;
            // The add takes over a reference, and pending still holds its own; the extra one lets
            // both be released below.
            json_object_object_add(frame, key, json_object_get(value));
        }
    }
    // The text belongs to frame, so it is printed before frame is released.
    printf("%s\n", json_object_to_json_string_ext(
                       frame, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE));
    fflush(stdout);
    json_object_put(frame);
    json_object_put(pending);
    pending = nullptr;
}
