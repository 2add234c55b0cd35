// command_options: see command_options.h.
#include "command_options.h"

#include <string.h>

#include "policy_resolve.h"
#include "qorutil.h"

namespace {

constexpr size_t kMaxSuggestions = 3;

// Matches command-line words against a sub-command's option table and stores the results through
// the table's pointers. One pass over argv separates options, looked up by long or short name,
// from positional words, which keep their order. Values and positional words are pointers into
// argv, not copies. Results are stored as the pass goes, so when a word is refused the earlier
// ones have already been written.
const QuOption* findLong(const char* word, size_t nameLen, const QuOption* options, int count)
{
    for (int i = 0; i < count; ++i) {
        const char* name = options[i].longName;
        // The name may run on into "=VALUE", so only nameLen characters count: "--json=x" gives 4.
        // The length test keeps "--js" from matching "json".
        if (name != nullptr && strlen(name) == nameLen && strncmp(name, word, nameLen) == 0)
            return &options[i];
    }
    return nullptr;
}

const QuOption* findShort(char letter, const QuOption* options, int count)
{
    for (int i = 0; i < count; ++i) {
        if (options[i].shortName != 0 && options[i].shortName == letter) return &options[i];
    }
    return nullptr;
}

// The long options a command accepts, as typed ("--name"), with the ones
// every command takes.
std::vector<std::string> longOptionWords(const QuOption* options, int count)
{
    std::vector<std::string> words = {"--help", "--version"};
    for (int i = 0; i < count; ++i) {
        if (options[i].longName != nullptr)
            words.push_back(std::string("--") + options[i].longName);
    }
    return words;
}

}  // namespace

std::string QuDidYouMean(const std::vector<std::string>& nearest)
{
    if (nearest.empty()) return "";
    std::string text = "; did you mean ";
    for (size_t i = 0; i < nearest.size(); ++i) {
        if (i > 0) text += i + 1 == nearest.size() ? " or " : ", ";
        text += nearest[i];
    }
    return text + "?";
}

std::string QuSuggestionAmong(const char* typed, const std::vector<std::string>& known)
{
    return QuDidYouMean(PolicyNearestOf(typed, known, kMaxSuggestions));
}

bool QuParseOptions(const char* command, int argc, char** argv, const QuOption* options,
                    int optionCount, std::vector<const char*>* positional)
{
    for (int i = 1; i < argc; ++i) {
        const char* word = argv[i];
        if (strcmp(word, "--") == 0) {
            for (++i; i < argc; ++i) positional->push_back(argv[i]);
            return true;
        }
        if (word[0] != '-' || word[1] == '\0') {
            positional->push_back(word);
            continue;
        }
        const QuOption* option = nullptr;
        const char* attached = nullptr;  // a value given as --name=VALUE
        if (word[1] == '-') {
            const char* name = word + 2;
            const char* eq = strchr(name, '=');
            size_t nameLen = eq != nullptr ? static_cast<size_t>(eq - name) : strlen(name);
            option = findLong(name, nameLen, options, optionCount);
            if (eq != nullptr) attached = eq + 1;
        } else if (word[2] == '\0') {
            option = findShort(word[1], options, optionCount);
        }
        if (option == nullptr) {
            std::string typed(word, attached != nullptr ? static_cast<size_t>(attached - 1 - word)
                                                        : strlen(word));
            std::string hint =
                word[1] == '-'
                    ? QuSuggestionAmong(typed.c_str(), longOptionWords(options, optionCount))
                    : "";
            QuError("%s: unknown option '%s'%s (see 'qorutil %s --help')", command, word,
                    hint.c_str(), command);
            return false;
        }
        if (option->flag != nullptr) {
            if (attached != nullptr) {
                QuError("%s: option '%s' takes no value", command, word);
                return false;
            }
            *option->flag = true;
            continue;
        }
        if (attached == nullptr) {
            if (i + 1 >= argc) {
                QuError("%s: option '%s' needs a value", command, word);
                return false;
            }
            attached = argv[++i];
        }
        *option->value = attached;
    }
    return true;
}
