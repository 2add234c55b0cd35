// command_options: the option parser the qorutil sub-commands share.
// Options are "--name VALUE", "--name=VALUE", "-x VALUE" or a bare flag;
// "--" ends them; every other word is a positional argument.
#pragma once

#include <string>
#include <vector>

// One option a sub-command accepts. Exactly one of value / flag is set: a
// value option stores its argument in *value, a flag sets *flag to true.
typedef struct QuOption {
    const char* longName;  // without the leading "--"
    char shortName;        // 0 when there is none
    const char** value;
    bool* flag;
} QuOption;

// Parses argv[1..] (argv[0] is the sub-command). On a refused word prints
// why on standard error, naming the command, and returns false.
bool QuParseOptions(const char* command, int argc, char** argv, const QuOption* options,
                    int optionCount, std::vector<const char*>* positional);

// "; did you mean a?" or "; did you mean a, b or c?" for names found
// nearest to a misspelt one, or "" when there are none.
std::string QuDidYouMean(const std::vector<std::string>& nearest);

// The same for `typed` among `known`: only names one slip (or, for long
// names, a few slips) away are offered.
std::string QuSuggestionAmong(const char* typed, const std::vector<std::string>& known);
