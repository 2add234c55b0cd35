// qorutil: see qorutil.h. Sub-commands live in files of their own and are
// listed in the table below.
#include "qorutil.h"

#include <json-c/json.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>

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
// program was started without a command word.
void printUsage(FILE* out)
{
    fprintf(out,
            "Usage: qorutil COMMAND [OPTIONS]\n"
            "\n"
            "Companion of QorTool: key import, policy signing, verification and\n"
            "comparison, storage listing and kernel image editing.\n"
            "\n"
            "Commands:\n");
    // The loop stops at the row whose name is null, so that row must stay last in kCommands; a new
    // command goes above it and then shows up here and in findCommand.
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

// Matches the whole word, case included, and returns null for a word that is not in the table. The
// closing null row ends the loop before strcmp could see it.
const QorUtilCommand* findCommand(const char* word)
{
    for (const QorUtilCommand* c = kCommands; c->name != nullptr; ++c) {
        if (strcmp(word, c->name) == 0) return c;
    }
    return nullptr;
}

// True when one of the command's words (before a "--") is `flag`.
bool hasFlag(int argc, char** argv, const char* flag)
{
    // Starts at 1 because argv[0] is the command's own name, which is no option.
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--") == 0) return false;
        if (strcmp(argv[i], flag) == 0) return true;
    }
    return false;
}

void printVersion() { printf("qorutil %s\n", QOR_VERSION); }

// What the failure reports of one run collect for --json.
struct FailureLog {
    // Stays false until runCommand finds --json, so a plain run keeps no message text.
    bool collecting = false;
    std::string first;
};

// One object shared by runCommand, which turns collecting on and reads the text, and QuError,
// which fills it in. As a local static it is built on the first call and lasts until the program
// ends.
FailureLog& failureLog()
{
    static FailureLog log;
    return log;
}

// Runs a command; with --json a failure that printed no JSON object of its
// own is also reported as one, so a script always has one object to read.
int runCommand(const QorUtilCommand* c, int argc, char** argv)
{
    // Answered before the command runs, so --version wins over whatever else is on the line,
    // --help and bad options included.
    if (hasFlag(argc, argv, "--version")) {
        printVersion();
        return QU_EXIT_OK;
    }
    const bool asJson = hasFlag(argc, argv, "--json");
    // Must be set before run(), because QuError keeps a message only while collecting is on.
    failureLog().collecting = asJson;
    int status = c->run(argc, argv);
    // The QuJsonPrinted test keeps a failing command that already printed its own object from
    // being followed by a second one.
    if (asJson && status != QU_EXIT_OK && !QuJsonPrinted()) {
        json_object* o = json_object_new_object();
        json_object_object_add(o, "ok", json_object_new_boolean(false));
        const std::string& why = failureLog().first;
        json_object_object_add(o, "error",
                               json_object_new_string(why.empty() ? "failed" : why.c_str()));
        json_object_object_add(o, "command", json_object_new_string(c->name));
        json_object_object_add(o, "status", json_object_new_int(status));
        QuPrintJson(o);
    }
    return status;
}

// Gets the program's full argv, so the command asked about is argv[2]. With "help" alone argc is 2
// and the general usage is printed.
int helpFor(int argc, char** argv)
{
    if (argc < 3) {
        printUsage(stdout);
        return QU_EXIT_OK;
    }
    const QorUtilCommand* c = findCommand(argv[2]);
    if (c == nullptr) {
        QuError("help: unknown command '%s' (see 'qorutil --help')", argv[2]);
        return QU_EXIT_USAGE;
    }
    // run() takes char**, so the flag is a writable array rather than a literal. The command sees
    // the same words as for "qorutil COMMAND --help", with the usual null after the last one.
    char help[] = "--help";
    char* args[] = {const_cast<char*>(c->name), help, nullptr};
    return c->run(2, args);
}

}  // namespace

// Formats once into a buffer so that standard error and the failure log get the same text.
// vsnprintf cuts a message at 4095 bytes and still ends it with a zero.
void QuError(const char* fmt, ...)
{
    char text[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    fprintf(stderr, "qorutil: %s\n", text);
    FailureLog& log = failureLog();
    // Only the first message is kept; later ones reach standard error alone.
    if (log.collecting && log.first.empty()) log.first = text;
}

bool QuWantsHelp(int argc, char** argv)
{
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
    // Drops the program name, so the command finds its own name in argv[0]: "qorutil sign --json"
    // has argc 3 here and reaches runCommand with argc 2.
    if (c != nullptr) return runCommand(c, argc - 1, argv + 1);
    QuError("unknown command '%s' (see 'qorutil --help')", word);
    return QU_EXIT_USAGE;
}
