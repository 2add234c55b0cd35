// policy_tool: see policy_tool.h.
#include "policy_tool.h"

#include <json-c/json.h>
#include <string.h>

#include "byte_buf.h"
#include "file_read.h"
#include "policy_resolve.h"
#include "policy_storage_sign.h"
#include "qor_console.h"
#include "qor_errors.h"

namespace {

// Drives policy generation from the option table to the written file. RunPolicyTool owns the
// configuration text and the document for the length of the run. GenSymbols fills addresses into
// that document, SignPolicy then signs it and WritePolicyFile saves it, so the order is fixed. A
// phase runs only when the one before returned 0, and the first failing code is what the caller
// gets.
const char kGenSymbolsArgs[] = "inputBuffers, ssCryptoCtx, &qorPolicy";
// Printed as it stands inside the failure line, not evaluated: "SignPolicy(ssCryptoCtx,
// &qorPolicy) returned -1".
const char kSignPolicyArgs[] = "ssCryptoCtx, &qorPolicy";

// Option table entries read here, by option letter.
constexpr int kOptConfig = 'c';
constexpr int kOptType = 't';
// The letters index inputBuffers directly, and 'v' (118) is the highest here, so the table needs
// at least 119 entries.
constexpr int kOptImage = 'v';
constexpr int kOptOutput = 'o';

void printCallFailure(const char* callee, const char* argText, int code)
{
    QorConsole("%s(%s) returned %d", callee, argText, code);
}

// policyGen's console lines for one resolved (or failed) entry.
void printEntryLines(const char* name, const PolicyEntryResult& r)
{
    switch (r.failed) {
        case POLICY_RESOLVE_NO_ARGUMENT:
            QorConsole("[ERROR] The argument is not sufficient : %d", QOR_ERROR_INVALID_ARGUMENT);
            return;
        case POLICY_RESOLVE_NO_TEXT:
            printCallFailure("ParseSection", "\".text\", startAddress, &tmpAddr", QOR_ERROR);
            return;
        case POLICY_RESOLVE_NO_RODATA:
            printCallFailure("ParseSection", "\".rodata\", &tmpAddr, endAddress", QOR_ERROR);
            return;
        case POLICY_RESOLVE_NO_SECTION:
            printCallFailure("ParseSection", "symbolName, startAddress, endAddress", QOR_ERROR);
            return;
        case POLICY_RESOLVE_NO_SYMBOL:
            QorConsole("ParseSymbol error : %s", name);
            return;
        // A failed store still gets its range line below, as a success does.
        case POLICY_RESOLVE_OK:
        case POLICY_RESOLVE_STORE:
            break;
        default:  // no line of its own; the GenSymbols line follows
            return;
    }
    if (r.kind != POLICY_ENTRY_SYMBOL) return;
    // The width of start decides for both ends. 0x8000 prints as [8000] in the 64-bit form and as
    // [00008000] in the 32-bit one.
    if (r.start.is64 == 1) {
        QorConsole("ParseSymbol [%s] : [%llx]~[%llx]", name,
                   static_cast<unsigned long long>(r.start.addr64),
                   static_cast<unsigned long long>(r.end.addr64));
    } else {
        QorConsole("ParseSymbol [%s] : [%08x]~[%08x]", name, r.start.addr32, r.end.addr32);
    }
}

}  // namespace

int GenSymbols(char** inputBuffers, SSCryptoContext* ssCryptoCtx, QorPolicy* qorPolicy)
{
    (void)ssCryptoCtx;  // phase two needs it; resolution does not
    if (inputBuffers == nullptr || qorPolicy == nullptr || qorPolicy->symbol == nullptr) {
        QorConsole("Input is NULL");
        return QOR_ERROR;
    }
    if (inputBuffers[kOptType] == nullptr || strcmp(inputBuffers[kOptType], "kernel") != 0) {
        QorConsole("Unknown type");
        return QOR_ERROR;
    }
    // One image for the whole document, opened by its first kernel entry.
    ElfsImage image = kNoKernelImage;
    int rc = 0;
    json_object_object_foreach(qorPolicy->symbol, name, value)
    {
        (void)value;
        PolicyEntryResult result;
        rc = PolicyResolveEntry(qorPolicy, inputBuffers[kOptImage], &image, name, true, nullptr,
                                &result);
        if (result.failed == POLICY_RESOLVE_OPEN_IMAGE) {
            printCallFailure("InitElf", "vmLinuxFName", rc);
            break;
        }
        printEntryLines(name, result);
        if (rc != 0) break;
    }
    FinalizeElf(&image);
    if (rc != 0) return rc;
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
    // json-c has made its own copies of the text, so the buffer can go before rc is looked at, on
    // success and failure alike.
    ByteBufWipe(&policyBuf);
    if (rc != 0) {
        printCallFailure("QorPolicyInit", "(char*)policyBuf.data, policyBuf.sz, &qorPolicy", rc);
        // QorPolicyInit leaves the document empty when it fails, so there is nothing to finalize.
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
    // Every path after a successful QorPolicyInit ends here, and rc keeps the code of the failed
    // phase.
    QorPolicyFinalize(&qorPolicy);
    return rc;
}
