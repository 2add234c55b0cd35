// qor_tool: see qor_tool.h.
#include "qor_tool.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "cryptomanagerApi.h"
#include "policy_tool.h"
#include "qor_common.h"
#include "qor_scope.h"
#include "secure_storage_tool.h"
#include "ss_session.h"

namespace {

// Options that take a value, in the parser's option string.
const char kOptionLetters[] = "pcvdofisrt";
// Of those, the options the tool accepts; 'f' is listed but refused.
const char kAcceptedLetters[] = "cdioprstv";

bool isListedOption(char c) { return c != '\0' && strchr(kOptionLetters, c) != nullptr; }
bool isAcceptedOption(char c) { return c != '\0' && strchr(kAcceptedLetters, c) != nullptr; }

// Copies text into an option entry; false when it does not fit whole.
bool storeEntry(char* entry, const char* text)
{
    size_t len = strlen(text);
    if (len >= QOR_OPTION_SIZE) return false;
    memcpy(entry, text, len + 1);
    return true;
}

// One step of a getopt-style scan over argv: every option takes a value,
// attached ("-pfile") or as the next word; non-option words are skipped and
// "--" ends the options. Returns the option character, '?' for an unknown
// letter or a missing value, or 0 at the end.
struct OptionScanner {
    int argc;
    char** argv;
    int next;  // index of the next word to look at
};

char scanOption(OptionScanner* s, const char** value)
{
    while (s->next < s->argc) {
        const char* word = s->argv[s->next++];
        if (strcmp(word, "--") == 0) {
            s->next = s->argc;
            return 0;
        }
        if (word[0] != '-' || word[1] == '\0') continue;  // not an option word
        char letter = word[1];
        if (!isListedOption(letter)) return '?';
        if (word[2] != '\0') {
            *value = word + 2;
        } else if (s->next < s->argc) {
            *value = s->argv[s->next++];
        } else {
            return '?';
        }
        return letter;
    }
    return 0;
}

// A sub-command that works on a loaded storage: its word, the names of its
// failure line and its success line (which may name the property, -r).
// changesStorage: the command writes the -p file back, so it holds the
// storage lock from before the file is read until it has been replaced.
// storageCryptoOnly: the command uses the crypto library only through the
// crypto manager (see startStorageCrypto).
struct StorageCommand {
    const char* word;
    const char* name;
    int (*run)(char** inputBuffers, SSSession* session);
    const char* successLine;
    bool changesStorage;
    bool storageCryptoOnly;
};

// The policy generator needs only the open context of the storage.
int runPolicyTool(char** inputBuffers, SSSession* session)
{
    return RunPolicyTool(inputBuffers, session->ctx);
}

const StorageCommand kStorageCommands[] = {
    {"policyGen", "RunPolicyTool", runPolicyTool, "[DEBUG] policy file generation success", false,
     false},
    {"propertyIns", "PropertyInsert", PropertyInsert, "[DEBUG] Property insert success : %s", true,
     true},
    {"propertyDel", "PropertyDelete", PropertyDelete, "[DEBUG] Property delete success", true,
     true},
    {"propertyRead", "PropertyRead", PropertyRead, "[DEBUG] Property read success", false, true},
};

const StorageCommand* findStorageCommand(const char* word)
{
    for (const StorageCommand& c : kStorageCommands) {
        if (strcmp(word, c.word) == 0) return &c;
    }
    return nullptr;
}

bool reportFailure(const char* name, const char* argText, int rc)
{
    if (rc == 0) return false;
    QorConsole("%s(%s) returned %d", name, argText, rc);
    return true;
}

enum RunOutcome { RUN_OK, RUN_FAILED };

// For the storage commands, before their first crypto operation: they fetch
// every algorithm by its current name and print no crypto library texts, so
// the library can skip building its legacy name tables and loading its error
// texts, together a third of such a command's work. The policy commands read
// keys and certificates, which may need those names, so they start as usual.
void startStorageCrypto(void)
{
    (void)CryptoManagerStart(CM_START_CURRENT_NAMES_ONLY | CM_START_NO_ERROR_TEXTS);
}

RunOutcome runCreateSS(char** inputBuffers)
{
    startStorageCrypto();
    // CreateSS's session sizes the storage from the file its -o resolves to.
    if (reportFailure("CreateSS", "inputBuffers", CreateSS(inputBuffers))) return RUN_FAILED;
    QorConsole("[DEBUG] SecureStorage create success");
    return RUN_OK;
}

// The -p file is read with the tool's console lines; no storage is larger
// than the largest capacity, so a larger file is refused from its size,
// before it is read.
int readStorageFile(const char* path, uint32_t maxBytes, ByteBuf* out, void*)
{
    return ReadFileToBuffAtMost(path, out, maxBytes);
}

// The console lines of a failed lock. Where no lock file can be made because
// the folder is missing, no storage can be there either, and the read
// reports that.
void reportLockFailure(const SSSession& session, int rc)
{
    const char* path = session.path;
    const int lockErrno = session.lockErrno;
    if (rc == SS_ERROR_LOCK_FAILED && lockErrno == ENOENT) {
        ByteBuf probe = {nullptr, 0};
        const bool missing = ReadFileToBuff(path, &probe) != 0;
        ByteBufWipe(&probe);
        if (missing) {
            reportFailure("ReadFileToBuff", "inputBuffers['p'], &policyFileBuf", QOR_ERROR);
            return;
        }
    }
    if (rc == SS_ERROR_LOCK_TIMEOUT)
        QorConsole("[ERROR] Timed out after %d s waiting for the storage lock %s",
                   SS_LOCK_WAIT_MS / 1000, session.lock.lockPath);
    reportFailure("SSLockStorage", "inputBuffers['p']", rc);
}

// The failure line of the step an open stopped at.
void reportOpenFailure(const SSSession& session, int rc)
{
    switch (session.failedStep) {
        case SS_STEP_OWNER:
            QorConsole("[ERROR] %s is owned by user %s; only its owner may change it", session.path,
                       session.ownerName);
            reportFailure("SSCheckStorageOwner", "inputBuffers['p']", rc);
            break;
        case SS_STEP_LOCK:
            reportLockFailure(session, rc);
            break;
        case SS_STEP_READ:
            reportFailure("ReadFileToBuff", "inputBuffers['p'], &policyFileBuf", rc);
            break;
        case SS_STEP_CAPACITY:
            reportFailure("SetSSMaxSize", "inputBuffers['p']", rc);
            break;
        default:
            reportFailure("SSCryptoInit", "policyFileBuf.data, policyFileBuf.sz, &ssCryptoCtx", rc);
            break;
    }
}

// A command that changes a storage holds its lock from before the file is
// read, whether or not the file exists yet (a storage that another run is
// creating must not be read unlocked), until the session closes.
RunOutcome runStorageCommand(char** inputBuffers)
{
    const char* word = inputBuffers[QOR_SUBCMD_ENTRY];
    const StorageCommand* command = findStorageCommand(word);
    if (command == nullptr) {
        // Nothing to load a storage for: say so before touching any file.
        QorConsole("[ERROR] Unknown sub-command : %s", word);
        helpCommand();
        return RUN_FAILED;
    }
    if (command->storageCryptoOnly) startStorageCrypto();
    const char* path = inputBuffers['p'];
    const bool change = command->changesStorage && path[0] != '\0';
    const SSSessionReader reader = {readStorageFile, nullptr, SS_LARGEST_MAX_SIZE};
    SSSession session;
    int rc = SSSessionOpen(&session, path, change ? SS_SESSION_CHANGE : SS_SESSION_USE, &reader);
    if (rc != 0) {
        reportOpenFailure(session, rc);
        return RUN_FAILED;
    }
    QorScopeExit closeSession([&] { SSSessionClose(&session); });
    if (reportFailure(command->name, "inputBuffers, ssCryptoCtx",
                      command->run(inputBuffers, &session)))
        return RUN_FAILED;
    // Only the insert line has a %s; the other lines ignore the argument.
    QorConsole(command->successLine, inputBuffers['r']);
    return RUN_OK;
}

}  // namespace

int helpCommand(void)
{
    QorConsole("*********************************************************");
    QorConsole("******************* QOR 2.0 Tool ***********************");
    QorConsole("*********************************************************\n");
    QorConsole("usage : ./QorTool subcmd [options]");
    QorConsole("subcmd : ");
    QorConsole("\t\t%s, policy file generate", "policyGen");
    QorConsole("\t\t%s, create secure storage file", "ssGen");
    QorConsole("\t\t%s, insert property to secure storage", "propertyIns");
    QorConsole("\t\t%s, delete property in secure storage", "propertyDel");
    QorConsole("\t\t%s, read property from secure storage", "propertyRead");
    QorConsole("options : ");
    QorConsole("\t\t-p, input secure storage file name");
    QorConsole("\t\t-t, type (fim or kernel)");
    QorConsole("\t\t-c, policy conf file name");
    QorConsole("\t\t-v, vmlinux file name");
    QorConsole("\t\t-r, property name");
    QorConsole("\t\t-o, output file name");
    QorConsole("sample : ");
    QorConsole(
        "\t\t./QorTool policyGen -t kernel -p ss_policy.dat -c policy.conf -v vmlinux -o "
        "policy.dat");
    QorConsole(
        "\t\t./QorTool policyGen -t fim -p ss_policy.dat -c policy.conf -o policy.dat -s "
        "[$INSTALL_ROOT]");
    QorConsole("\t\t./QorTool ssGen -o ss_policy.dat");
    QorConsole(
        "\t\t./QorTool propertyIns -p ss_policy.dat -r [property name] -i [input data file]");
    QorConsole("\t\t./QorTool propertyRead -p ss_policy.dat -r [property name] -o [out file name]");
    QorConsole("\t\t./QorTool propertyDel -p ss_policy.dat -r [property name]");
    return 0;
}

int checkInput(char** inputBuffers)
{
    const char* subcmd = inputBuffers[QOR_SUBCMD_ENTRY];
    if (subcmd[0] == '\0') {
        QorConsole("subcommand is empty");
        return QOR_ERROR;
    }
    if (strcmp(subcmd, "policyGen") != 0) return 0;
    if (inputBuffers['t'][0] == '\0' || inputBuffers['p'][0] == '\0' ||
        inputBuffers['c'][0] == '\0') {
        QorConsole("parameter is wrong");
        return QOR_ERROR;
    }
    if (strcmp(inputBuffers['t'], "kernel") == 0 && inputBuffers['v'][0] == '\0') {
        QorConsole("vmlinux is needeed");
        return QOR_ERROR;
    }
    return 0;
}

char** allocOptionTable(void)
{
    char** table = static_cast<char**>(calloc(QOR_OPTION_COUNT, sizeof(char*)));
    if (table == nullptr) {
        QorConsole("[ERROC] inputBuffers malloc ERROR : %d", QOR_TOOL_ERROR_ALLOC);
        return nullptr;
    }
    // All entries share one block: at half a megabyte it comes straight from
    // the kernel as zero pages, so a run touches only the entries it fills
    // instead of faulting in every page of the table at start-up.
    char* texts = static_cast<char*>(calloc(QOR_OPTION_COUNT, QOR_OPTION_SIZE));
    if (texts == nullptr) {
        QorConsole("[ERROC] inputBuffers[i] malloc ERROR : %d", QOR_TOOL_ERROR_ALLOC);
        free(table);
        return nullptr;
    }
    for (int i = 0; i < QOR_OPTION_COUNT; ++i) table[i] = texts + (size_t)i * QOR_OPTION_SIZE;
    return table;
}

void finalizeTool(char** inputBuffers)
{
    if (inputBuffers == nullptr) return;
    free(inputBuffers[0]);  // the block of all entries
    free(inputBuffers);
}

int parseOptions(int argc, char** argv, char** inputBuffers)
{
    if (!storeEntry(inputBuffers[QOR_SUBCMD_ENTRY], argv[1])) {
        QorConsole("snprintf fail");
        return QOR_ERROR;
    }
    OptionScanner scanner = {argc, argv, 1};
    const char* value = nullptr;
    char opt;
    while ((opt = scanOption(&scanner, &value)) != 0) {
        if (!isAcceptedOption(opt)) {
            QorConsole("[ERROR] Unsolved option : %c", opt);
            helpCommand();
            return QOR_ERROR;
        }
        if (!storeEntry(inputBuffers[static_cast<unsigned char>(opt)], value)) {
            QorConsole("snprintf fail");
            return QOR_ERROR;
        }
    }
    return 0;
}

void RunQorTool(int argc, char** argv)
{
    QorConsole("[DEBUG] Start qor tool");
    char** inputBuffers = allocOptionTable();
    RunOutcome outcome = RUN_FAILED;
    if (inputBuffers == nullptr) {
        // allocation failure line already printed
    } else if (argc < 2) {
        helpCommand();
    } else if (parseOptions(argc, argv, inputBuffers) != 0) {
        // parseOptions printed why
    } else if (checkInput(inputBuffers) != 0) {
        helpCommand();
    } else if (strcmp(inputBuffers[QOR_SUBCMD_ENTRY], "ssGen") == 0) {
        outcome = runCreateSS(inputBuffers);
    } else {
        outcome = runStorageCommand(inputBuffers);
    }
    if (outcome == RUN_FAILED) QorConsole("QorTool error");
    finalizeTool(inputBuffers);
}
