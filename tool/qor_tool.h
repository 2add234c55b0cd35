// qor_tool: the QorTool program: option table, option parsing, input checks,
// usage text and dispatch of the five sub-commands.
#pragma once

// The option table: QOR_OPTION_COUNT zero-filled texts of QOR_OPTION_SIZE
// bytes indexed by option letter (an unused option reads as ""). Entry
// QOR_SUBCMD_ENTRY holds the sub-command word.
enum {
    QOR_OPTION_COUNT = 256,
    QOR_OPTION_SIZE = 2048,
    QOR_SUBCMD_ENTRY = 1,
};

// Runs one sub-command with the program's arguments. Success or failure shows
// only in the console lines; the program's exit status is always 0.
void RunQorTool(int argc, char** argv);

int helpCommand(void);
int checkInput(char** inputBuffers);

// Allocates the option table: QOR_OPTION_COUNT zero-filled entries in one
// block. Prints the failure line and returns null when memory runs out.
char** allocOptionTable(void);
// Frees the entries and the table; accepts null.
void finalizeTool(char** inputBuffers);

// Fills the option table from argv (entry 1 from the first argument, then the
// options). Prints why and returns -1 on a refused or oversized option, after
// printing the usage text where that is due.
int parseOptions(int argc, char** argv, char** inputBuffers);
