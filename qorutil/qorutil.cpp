// qorutil: see qorutil.h. Sub-commands live in files of their own and are
// listed in the table below.
#include "qorutil.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "qorutil_commands.h"

namespace {

// The sub-commands, in the order --help lists them.
const QorUtilCommand kCommands[] = {
    {"import-key", "put the model key and certificate into a secure storage", QuImportKeyCommand},
    {"verify", "check a signed policy file as a device does", QuVerifyCommand},
    {"list", "list the properties of a secure storage (names and sizes)", QuListCommand},
    {"elf-add-section", "add a .tlbss section holding a file's bytes to an ELF image",
     QuElfAddSectionCommand},
    {"elf-patch", "copy a file's bytes into an ELF image at an address", QuElfPatchCommand},
    {nullptr, nullptr, nullptr},
};

void printUsage(FILE* out)
{
    fprintf(out,
            "Usage: qorutil COMMAND [OPTIONS]\n"
            "\n"
            "Companion of QorTool: key import, policy verification, storage listing\n"
            "and kernel image editing.\n"
            "\n"
            "Commands:\n");
    for (const QorUtilCommand* c = kCommands; c->name != nullptr; ++c)
        fprintf(out, "  %-18s %s\n", c->name, c->summary);
    fprintf(out, "\nRun 'qorutil COMMAND --help' for a command's options.\n");
}

}  // namespace

void QuError(const char* fmt, ...)
{
    fputs("qorutil: ", stderr);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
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
    if (strcmp(word, "-h") == 0 || strcmp(word, "--help") == 0 || strcmp(word, "help") == 0) {
        printUsage(stdout);
        return QU_EXIT_OK;
    }
    if (strcmp(word, "--version") == 0) {
        printf("qorutil %s\n", QOR_VERSION);
        return QU_EXIT_OK;
    }
    for (const QorUtilCommand* c = kCommands; c->name != nullptr; ++c) {
        if (strcmp(word, c->name) == 0) return c->run(argc - 1, argv + 1);
    }
    QuError("unknown command '%s' (see 'qorutil --help')", word);
    return QU_EXIT_USAGE;
}
