// policy_tool: see policy_tool.h.
#include "policy_tool.h"

#include <json-c/json.h>
#include <string.h>

#include "byte_buf.h"
#include "elf_parse.h"
#include "file_read.h"
#include "policy_sign.h"
#include "qor_console.h"
#include "qor_convert.h"
#include "qor_errors.h"

namespace {

const char kGenSymbolsArgs[] = "inputBuffers, ssCryptoCtx, &qorPolicy";
const char kSignPolicyArgs[] = "ssCryptoCtx, &qorPolicy";

// Option table entries read here, by option letter.
constexpr int kOptConfig = 'c';
constexpr int kOptType = 't';
constexpr int kOptImage = 'v';
constexpr int kOptOutput = 'o';
const char kStaticMemory[] = "static_memory";

void printCallFailure(const char* callee, const char* argText, int code)
{
    QorConsole("%s(%s) returned %d", callee, argText, code);
}

bool isEmpty(const char* text) { return text == nullptr || text[0] == '\0'; }

// "static_memory" spans from the start of ".text" to the end of ".rodata".
int resolveSection(const char* name, KernelAddress* start, KernelAddress* end)
{
    KernelAddress scratch;
    if (strcmp(name, kStaticMemory) != 0) {
        int rc = ParseSection(name, start, end);
        if (rc != 0) printCallFailure("ParseSection", "symbolName, startAddress, endAddress", rc);
        return rc;
    }
    int rc = ParseSection(".text", start, &scratch);
    if (rc != 0) {
        printCallFailure("ParseSection", "\".text\", startAddress, &tmpAddr", rc);
        return rc;
    }
    rc = ParseSection(".rodata", &scratch, end);
    if (rc != 0) printCallFailure("ParseSection", "\".rodata\", &tmpAddr, endAddress", rc);
    return rc;
}

int resolveSymbol(const char* name, KernelAddress* start, KernelAddress* end)
{
    int rc = ParseSymbol(name, start, end);
    if (rc != 0) {
        QorConsole("ParseSymbol error : %s", name);
        return rc;
    }
    if (start->is64 == 1) {
        QorConsole("ParseSymbol [%s] : [%llx]~[%llx]", name,
                   static_cast<unsigned long long>(start->addr64),
                   static_cast<unsigned long long>(end->addr64));
    } else {
        QorConsole("ParseSymbol [%s] : [%08x]~[%08x]", name, start->addr32, end->addr32);
    }
    return 0;
}

// Writes the two addresses into the entry as fixed-width hex text.
int storeAddresses(QorPolicy* qorPolicy, const char* name, const KernelAddress& start,
                   const KernelAddress& end)
{
    char startText[17] = {0};
    char endText[17] = {0};
    if (start.is64 == 1) {
        VirtAddr64ToHexString(start.addr64, startText);
        VirtAddr64ToHexString(end.addr64, endText);
    } else {
        VirtAddr32ToHexString(start.addr32, startText);
        VirtAddr32ToHexString(end.addr32, endText);
    }
    // Both are attempted, as a failure of the first says nothing of the second.
    int rcStart = QorPolicySetSymbolString(qorPolicy, name, "StartAddress", startText);
    int rcEnd = QorPolicySetSymbolString(qorPolicy, name, "EndAddress", endText);
    return rcStart == 0 && rcEnd == 0 ? 0 : -1;
}

// Resolves one member of "Symbol". The image is opened for this entry and
// closed again on every path.
int resolveEntry(char** inputBuffers, QorPolicy* qorPolicy, const char* name)
{
    const char* symbolType = nullptr;
    int rc = QorPolicyGetSymbolString(qorPolicy, name, "SymbolType", &symbolType);
    if (rc != 0) return rc;
    if (strcmp(symbolType, "File") == 0) return 0;

    const char* kSymbolType = nullptr;
    rc = QorPolicyGetSymbolString(qorPolicy, name, "KSymbolType", &kSymbolType);
    if (rc != 0) return rc;
    const char* vmLinuxFName = inputBuffers[kOptImage];
    if (kSymbolType == nullptr || isEmpty(vmLinuxFName) || isEmpty(name)) {
        QorConsole("[ERROR] The argument is not sufficient : %d", QOR_ERROR_INVALID_ARGUMENT);
        return QOR_ERROR_INVALID_ARGUMENT;
    }

    rc = InitElf(vmLinuxFName);
    if (rc != 0) {
        printCallFailure("InitElf", "vmLinuxFName", rc);
        FinalizeElf();
        return rc;
    }
    KernelAddress start = {0, 0, 0};
    KernelAddress end = {0, 0, 0};
    if (strcmp(kSymbolType, "Section") == 0) {
        rc = resolveSection(name, &start, &end);
    } else if (strcmp(kSymbolType, "Symbol") == 0) {
        rc = resolveSymbol(name, &start, &end);
    } else {
        // Kinds other than these two are passed through untouched.
        FinalizeElf();
        return 0;
    }
    FinalizeElf();
    if (rc != 0) return rc;
    return storeAddresses(qorPolicy, name, start, end);
}

}  // namespace

int GenSymbols(char** inputBuffers, SSCryptoContext* ssCryptoCtx, QorPolicy* qorPolicy)
{
    (void)ssCryptoCtx;  // phase two needs it; resolution does not
    if (inputBuffers == nullptr || qorPolicy == nullptr || qorPolicy->symbol == nullptr) {
        QorConsole("Input is NULL");
        return -1;
    }
    if (inputBuffers[kOptType] == nullptr || strcmp(inputBuffers[kOptType], "kernel") != 0) {
        QorConsole("Unknown type");
        return -1;
    }
    json_object_object_foreach(qorPolicy->symbol, name, value)
    {
        (void)value;
        int rc = resolveEntry(inputBuffers, qorPolicy, name);
        if (rc != 0) return rc;
    }
    QorPolicyPrint(qorPolicy);
    return 0;
}

int RunPolicyTool(char** inputBuffers, SSCryptoContext* ssCryptoCtx)
{
    if (inputBuffers == nullptr || ssCryptoCtx == nullptr) return QOR_ERROR_INVALID_ARGUMENT;

    QorPolicy qorPolicy = {nullptr, nullptr, nullptr};
    ByteBuf policyBuf = {nullptr, 0};
    int rc = ReadFileToBuff(inputBuffers[kOptConfig], &policyBuf);
    if (rc != 0) {
        printCallFailure("ReadFileToBuff", "inputBuffers['c'], &policyBuf", rc);
        ByteBufWipe(&policyBuf);
        return rc;
    }
    rc = QorPolicyInit(reinterpret_cast<const char*>(policyBuf.data), policyBuf.sz, &qorPolicy);
    ByteBufWipe(&policyBuf);
    if (rc != 0) {
        printCallFailure("QorPolicyInit", "(char*)policyBuf.data, policyBuf.sz, &qorPolicy", rc);
        return rc;
    }
    rc = GenSymbols(inputBuffers, ssCryptoCtx, &qorPolicy);
    if (rc != 0) {
        printCallFailure("GenSymbols", kGenSymbolsArgs, rc);
    } else {
        rc = SignPolicy(ssCryptoCtx, &qorPolicy);
        if (rc != 0) {
            printCallFailure("SignPolicy", kSignPolicyArgs, rc);
        } else {
            // Only a fully resolved and signed document reaches the file.
            rc = WritePolicyFile(inputBuffers[kOptOutput], &qorPolicy);
        }
    }
    QorPolicyFinalize(&qorPolicy);
    return rc;
}
