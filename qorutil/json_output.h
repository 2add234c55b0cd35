// json_output: how the qorutil sub-commands print their --json results.
// A command hands its object over; when the command has returned, the one
// finisher below gives every result the same frame: "ok" first (true for
// exit status 0 only) and, for a failure, "error", "command" and "status",
// followed by the command's own members. A failure of a command that
// printed no object of its own is the frame alone.
#pragma once

#include <string>

struct json_object;

// Keeps the command's result object (taking it over) until the command
// has returned; a second object replaces the first.
void QuPrintJson(struct json_object* object);

// True once a command has handed over an object in this run.
bool QuJsonPrinted(void);

// Prints the result of `command` as one line of plain JSON (slashes not
// escaped) on standard output and releases it. `error` says why a failure
// failed; when it is empty the object's own "reason" is used, else
// `fallback`.
void QuFinishJson(const char* command, int status, const std::string& error, const char* fallback);
