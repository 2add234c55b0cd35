// qorutil: see qorutil.h. Sub-commands live in files of their own and are
// listed in the table below.
#include "qorutil.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "command_options.h"
#include "json_output.h"
#include "qorutil_commands.h"

namespace {

// The sub-commands, in the order --help lists them.
const QorUtilCommand kCommands[] = {
    {"import-key", "put the model key and certificate into a secure storage", QuImportKeyCommand},
    {"verify", "check a signed policy file as a device does", QuVerifyCommand},
    {"list", "list the properties of a secure storage (names and sizes)", QuListCommand},
    {"sign", "resolve and sign a policy with a storage, key file, token or helper", QuSignCommand},
    {"show", "print a signed policy's entries and signer (checks nothing)", QuShowCommand},
    {"diff", "compare the entries of two signed policies", QuDiffCommand},
    {"elf-add-section", "add a .tlbss section holding a file's bytes to an ELF image",
     QuElfAddSectionCommand},
    {"elf-patch", "copy a file's bytes into an ELF image at an address", QuElfPatchCommand},
    {nullptr, nullptr, nullptr},
};

// The caller picks the stream: standard output when help was asked for, standard error when the
// program was started without a command, so a pipeline never mistakes the usage text for a result.
void printUsage(FILE* out)
{
    fprintf(out,
            "Usage: qorutil COMMAND [OPTIONS]\n"
            "\n"
            "Companion of QorTool: key import, policy signing, verification and\n"
            "comparison, storage listing and kernel image editing.\n"
            "\n"
            "Commands:\n");
    // The walk stops at the row whose name is null, so that row must stay last in kCommands; a new
    // command needs only a row before it to show up here, in findCommand and in the suggestions.
    for (const QorUtilCommand* c = kCommands; c->name != nullptr; ++c)
        fprintf(out, "  %-18s %s\n", c->name, c->summary);
    fprintf(out,
            "\nRun 'qorutil COMMAND --help' or 'qorutil help COMMAND' for a command's\n"
            "options. Every command takes --help and --version; with --json a failure is\n"
            "also one JSON object {\"ok\": false, \"error\": ...} on standard output.\n"
            "\n"
            "Exit status: 0 done, 1 refused or a check failed, 2 bad usage or unreadable\n"
            "input.\n");
}

// Matches the whole word, case included, and returns a pointer into the static table, or null when
// no row fits. An abbreviation such as "ver" finds nothing.
const QorUtilCommand* findCommand(const char* word)
{
    for (const QorUtilCommand* c = kCommands; c->name != nullptr; ++c) {
        if (strcmp(word, c->name) == 0) return c;
    }
    return nullptr;
}

// "; did you mean sign?" for a misspelt command, or "".
std::string commandSuggestion(const char* word)
{
    // "help" is handled in QorUtilMain and has no row in kCommands, so it is added by hand to be
    // suggested as well.
    std::vector<std::string> names = {"help"};
    for (const QorUtilCommand* c = kCommands; c->name != nullptr; ++c) names.push_back(c->name);
    return QuSuggestionAmong(word, names);
}

// True when one of the command's words (before a "--") is `flag`.
bool hasFlag(int argc, char** argv, const char* flag)
{
    // Starts at 1 because argv[0] is the command's own name. It runs before the command parses its
    // options, so it compares bare words and knows nothing of options that take a value.
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--") == 0) return false;
        if (strcmp(argv[i], flag) == 0) return true;
    }
    return false;
}

void printVersion() { printf("qorutil %s\n", QOR_VERSION); }

// What the failure reports of one run collect for --json.
struct FailureLog {
    // Set before a command runs; while it is false, QuError prints its message but stores nothing.
    bool collecting = false;
    // The first message only: later ones are often consequences of it. Empty means that nothing
    // was reported, and failureMeaning then supplies the text.
    std::string first;
};

// One log for the whole process, built on first use. QuError reaches it here because its signature
// has no place for run state.
FailureLog& failureLog()
{
    static FailureLog log;
    return log;
}

// What a failure of the command means when nothing says more.
const char* failureMeaning(const QorUtilCommand* c, int status)
{
    // For `diff`, status 1 means that the comparison worked and found differences, so the general
    // wording for a refusal would mislead.
    if (status == QU_EXIT_CHECK_FAILED && strcmp(c->name, "diff") == 0)
        return "the policies differ";
    return status == QU_EXIT_CHECK_FAILED ? "refused or a check failed"
                                          : "bad usage or unreadable input";
}

// Runs a command; with --json its result, or its failure, is one JSON
// object of the shared shape, so a script always has one object to read.
int runCommand(const QorUtilCommand* c, int argc, char** argv)
{
    // Answered before the command sees its arguments, so `sign --version` works without the
    // options that sign otherwise insists on.
    if (hasFlag(argc, argv, "--version")) {
        printVersion();
        return QU_EXIT_OK;
    }
    const bool asJson = hasFlag(argc, argv, "--json");
    // Must come before run(), or the messages of the command would not be kept for the failure
    // object.
    failureLog().collecting = asJson;
    int status = c->run(argc, argv);
    // A failure gets its JSON ending whether or not the command printed an object; a success gets
    // it only if one was printed. So `show --json --help` prints plain help and no object.
    if (asJson && (status != QU_EXIT_OK || QuJsonPrinted()))
        QuFinishJson(c->name, status, failureLog().first, failureMeaning(c, status));
    return status;
}

int helpFor(int argc, char** argv)
{
    // argv is still the program's own here: argv[1] is "help" and argv[2] the command asked about.
    // Plain `qorutil help` prints the general usage.
    if (argc < 3) {
        printUsage(stdout);
        return QU_EXIT_OK;
    }
    const QorUtilCommand* c = findCommand(argv[2]);
    if (c == nullptr) {
        QuError("help: unknown command '%s'%s (see 'qorutil --help')", argv[2],
                commandSuggestion(argv[2]).c_str());
        return QU_EXIT_USAGE;
    }
    // Builds the argument list of `COMMAND --help`, so each command keeps a single help text. The
    // word sits in a writable array because run() takes char**, and the list ends in a null
    // pointer as argv does.
    char help[] = "--help";
    char* args[] = {const_cast<char*>(c->name), help, nullptr};
    return c->run(2, args);
}

}  // namespace

namespace {

// One line on standard error under the program's prefix; the text stays
// in `text` for whoever wants it.
void printLine(char (&text)[4096], const char* fmt, va_list ap)
{
    // Taking the array by reference keeps its size known, so sizeof is 4096 and not that of a
    // pointer. A longer message is cut to 4095 characters and a zero byte.
    vsnprintf(text, sizeof text, fmt, ap);
    fprintf(stderr, "qorutil: %s\n", text);
}

}  // namespace

void QuError(const char* fmt, ...)
{
    char text[4096];
    va_list ap;
    va_start(ap, fmt);
    printLine(text, fmt, ap);
    va_end(ap);
    FailureLog& log = failureLog();
    // Keeps the text without the "qorutil: " prefix, which printLine adds only on standard error.
    if (log.collecting && log.first.empty()) log.first = text;
}

void QuNote(const char* fmt, ...)
{
    char text[4096];
    va_list ap;
    va_start(ap, fmt);
    printLine(text, fmt, ap);
    va_end(ap);
}

bool QuWantsHelp(int argc, char** argv)
{
    // The commands call this before parsing their options, so help is given even when the rest of
    // the line is incomplete or wrong.
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--") == 0) return false;
        if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) return true;
    }
    return false;
}

int QorUtilMain(int argc, char** argv)
{
    if (argc < 2) {
        printUsage(stderr);
        return QU_EXIT_USAGE;
    }
    const char* word = argv[1];
    if (strcmp(word, "-h") == 0 || strcmp(word, "--help") == 0) {
        printUsage(stdout);
        return QU_EXIT_OK;
    }
    if (strcmp(word, "help") == 0) return helpFor(argc, argv);
    if (strcmp(word, "--version") == 0 || strcmp(word, "-V") == 0) {
        printVersion();
        return QU_EXIT_OK;
    }
    const QorUtilCommand* c = findCommand(word);
    // Shifts the arguments by one so that the command's name becomes its argv[0]: `qorutil show p`
    // arrives as argc 2 with "show" and "p".
    if (c != nullptr) return runCommand(c, argc - 1, argv + 1);
    // No command runs for an unknown word, so the steps of runCommand are repeated here: look for
    // --json, collect, report, then print the failure object.
    const bool asJson = hasFlag(argc - 1, argv + 1, "--json");
    failureLog().collecting = asJson;
    QuError("unknown command '%s'%s (see 'qorutil --help')", word, commandSuggestion(word).c_str());
    if (asJson) QuFinishJson(word, QU_EXIT_USAGE, failureLog().first, "unknown command");
    return QU_EXIT_USAGE;
}
