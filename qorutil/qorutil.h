// qorutil: the companion program of QorTool. Unlike QorTool, whose console
// lines and exit status are fixed, it follows ordinary command-line
// conventions: --help and --version for the program and each sub-command,
// `qorutil help COMMAND`, messages about failures on standard error, one
// JSON object for a failure with --json, and an exit status a script can
// test.
#pragma once

enum QorUtilExit {
    QU_EXIT_OK = 0,            // the command did what was asked
    QU_EXIT_CHECK_FAILED = 1,  // a check ran and said no (verify, refused input)
    QU_EXIT_USAGE = 2,         // bad usage or unreadable input
};

// One sub-command: run() gets argv with argv[0] being the sub-command's own
// name and returns a QorUtilExit value. It handles its own --help.
typedef struct QorUtilCommand {
    const char* name;
    const char* summary;  // one line for the program's --help
    int (*run)(int argc, char** argv);
} QorUtilCommand;

// Prints "qorutil: <message>\n" on standard error. In a run with --json the
// first such message of a failing command also becomes the "error" of the
// failure object printed on standard output (unless the command printed a
// JSON object of its own).
void QuError(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Prints "qorutil: <message>\n" on standard error as a remark (a warning,
// what a library said): it never becomes the "error" of a --json failure.
void QuNote(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// True when any argument after argv[0] is "-h" or "--help" (before a "--").
bool QuWantsHelp(int argc, char** argv);

// Runs the program: picks the sub-command from argv[1].
int QorUtilMain(int argc, char** argv);
