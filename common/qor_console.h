// qor_console: the tool's user-facing output. A console line is
// "[QOR-TOOL] " + message + "\n" on standard output; nothing goes to
// standard error.
#pragma once

#define QOR_CONSOLE_TAG "QOR-TOOL"

void QorConsole(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
