// token_probe: see token_probe.h. Speaks PKCS#11 through the module's own
// function list (C_GetFunctionList), with the standard's header as p11-kit
// ships it; no session or login outlives the probe.
#include "token_probe.h"

#include <dlfcn.h>
#include <errno.h>
#include <grp.h>
#include <p11-kit/pkcs11.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qor_convert.h"
#include "qorutil.h"

namespace {

// sizeof counts the terminating zero, so the parser subtracts 1 to get the 7 characters of the
// prefix.
const char kScheme[] = "pkcs11:";
// The size of the slot array in findToken. A module with more token slots than this answers the
// list call with an error, so the probe refuses it rather than searching only some of the slots.
constexpr CK_ULONG kMaxSlots = 64;
// findKey asks for one key more than this, so that it can tell a full list from a shortened one.
constexpr CK_ULONG kMaxKeysListed = 16;

// ---- the module and PIN files ----

std::string userName(uid_t uid)
{
    // An id without an account entry is shown as its number. The name is copied into the returned
    // string because getpwuid may reuse its storage on the next call.
    const struct passwd* pw = getpwuid(uid);
    return pw != nullptr ? pw->pw_name : std::to_string(uid);
}

std::string groupName(gid_t gid)
{
    const struct group* gr = getgrgid(gid);
    return gr != nullptr ? gr->gr_name : std::to_string(gid);
}

// The effective user id decides: when the program runs as root, only root's own files pass.
bool trustedOwner(uid_t uid) { return uid == 0 || uid == geteuid(); }

// Why a user other than root and the caller could change what st
// describes, or "" when none can. A folder with the sticky bit lets others
// add files but not replace ours (when `ownerOfEntry` is trusted).
std::string whoElseCanWrite(const struct stat& st, bool isFolder, bool entryOwnerTrusted)
{
    // The owner is judged before the mode bits, because an owner can change those bits at will.
    if (!trustedOwner(st.st_uid)) return "it is owned by user " + userName(st.st_uid);
    // In a sticky folder an entry can be renamed or removed only by its own owner, the folder's
    // owner or root, so the bit helps only if the entry's owner is accepted too. With mode 1777,
    // as on /tmp, a root-owned entry passes, while an entry of some other user gives "every user
    // can write it".
    const bool sticky = isFolder && (st.st_mode & S_ISVTX) != 0 && entryOwnerTrusted;
    if ((st.st_mode & S_IWOTH) != 0 && !sticky) return "every user can write it";
    // Write access for group 0 is accepted, in line with accepting root as owner.
    if ((st.st_mode & S_IWGRP) != 0 && st.st_gid != 0 && !sticky)
        return "group " + groupName(st.st_gid) + " can write it";
    return "";
}

std::string folderOf(const std::string& path)
{
    // "/usr/lib/m.so" gives "/usr/lib", and "/m.so" gives "/" rather than an empty string. The
    // path must hold a slash; QuCheckModulePath passes only absolute paths.
    size_t slash = path.find_last_of('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The file at path and its folder may be changed by nobody but root and
// the caller; false, with the reason printed.
bool safeFromOthers(const char* command, const char* what, const std::string& path)
{
    struct stat file, folder;
    const std::string dir = folderOf(path);
    // stat follows links, so the status is that of the link's target, while the folder is the one
    // that holds the name as given. That is why QuCheckModulePath calls this for both the link and
    // its target.
    if (stat(path.c_str(), &file) != 0) {
        QuError("%s: %s '%s': %s", command, what, path.c_str(), strerror(errno));
        return false;
    }
    std::string why = whoElseCanWrite(file, false, true);
    if (why.empty() && stat(dir.c_str(), &folder) != 0) {
        why = "its folder " + dir + " cannot be checked: " + strerror(errno);
    } else if (why.empty()) {
        // The folder is checked only after the file has passed, so the reason printed is the first
        // one found, with the file's own before its folder's.
        std::string folderWhy = whoElseCanWrite(folder, true, trustedOwner(file.st_uid));
        if (!folderWhy.empty()) why = "its folder " + dir + ": " + folderWhy;
    }
    if (why.empty()) return true;
    QuError("%s: %s '%s' is refused: %s (another user could replace it with code of their own)",
            command, what, path.c_str(), why.c_str());
    return false;
}

// ---- the URI ----

bool percentDecode(const std::string& text, std::string* out)
{
    out->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out->push_back(text[i]);
            continue;
        }
        // Two characters must follow the percent sign. "%41" has size 3, so at i = 0 the test 2 >=
        // 3 is false and decoding goes on; "%4" has size 2 and is refused.
        if (i + 2 >= text.size()) return false;
        int hi = QorHexDigitValue(static_cast<unsigned char>(text[i + 1]));
        int lo = QorHexDigitValue(static_cast<unsigned char>(text[i + 2]));
        if (hi == QOR_NOT_HEX_DIGIT || lo == QOR_NOT_HEX_DIGIT) return false;
        // "%2F" gives 2 * 16 + 15 = 47, a slash. "%00" gives a zero byte, which the string keeps,
        // so binary key ids survive.
        out->push_back(static_cast<char>(hi * 16 + lo));
        // Skips the two digits; the loop's own increment steps past the percent sign.
        i += 2;
    }
    return true;
}

// ---- PKCS#11 ----

struct RvName {
    CK_RV rv;
    const char* name;
    const char* meaning;
};

// Searched by value from the top, so the order of the rows does not matter. A code that is not
// listed is still reported, as a hexadecimal number.
const RvName kRvNames[] = {
    {CKR_GENERAL_ERROR, "CKR_GENERAL_ERROR",
     "the module failed (a missing or wrong configuration?)"},
    {CKR_FUNCTION_FAILED, "CKR_FUNCTION_FAILED", "the module failed"},
    {CKR_HOST_MEMORY, "CKR_HOST_MEMORY", "out of memory"},
    {CKR_ARGUMENTS_BAD, "CKR_ARGUMENTS_BAD", "the module refuses the arguments"},
    {CKR_CANT_LOCK, "CKR_CANT_LOCK", "the module cannot lock"},
    {CKR_PIN_INCORRECT, "CKR_PIN_INCORRECT", "the PIN is wrong"},
    {CKR_PIN_INVALID, "CKR_PIN_INVALID", "the PIN holds characters the token does not accept"},
    {CKR_PIN_LEN_RANGE, "CKR_PIN_LEN_RANGE", "the PIN is too long or too short for the token"},
    {CKR_PIN_EXPIRED, "CKR_PIN_EXPIRED", "the PIN has expired"},
    {CKR_PIN_LOCKED, "CKR_PIN_LOCKED", "the PIN is locked after too many wrong tries"},
    {CKR_USER_PIN_NOT_INITIALIZED, "CKR_USER_PIN_NOT_INITIALIZED",
     "the token's user PIN was never set"},
    {CKR_TOKEN_NOT_PRESENT, "CKR_TOKEN_NOT_PRESENT", "the token was removed"},
    {CKR_TOKEN_NOT_RECOGNIZED, "CKR_TOKEN_NOT_RECOGNIZED", "the module does not know the token"},
    {CKR_DEVICE_ERROR, "CKR_DEVICE_ERROR", "the device failed"},
    {CKR_DEVICE_REMOVED, "CKR_DEVICE_REMOVED", "the device was removed"},
    {CKR_SESSION_COUNT, "CKR_SESSION_COUNT", "the token has no session left"},
};

std::string rvText(CK_RV rv)
{
    for (const RvName& n : kRvNames) {
        if (n.rv == rv) return std::string(n.name) + ": " + n.meaning;
    }
    char text[48];
    snprintf(text, sizeof text, "PKCS#11 error 0x%lx", static_cast<unsigned long>(rv));
    return text;
}

// A blank-padded field of CK_TOKEN_INFO as text.
std::string padded(const unsigned char* field, size_t size)
{
    // These fields have a fixed size and no terminating zero, so the length has to be given.
    std::string s(reinterpret_cast<const char*>(field), size);
    // An all-blank field has no last character to find and gives an empty string. Blanks inside
    // the text are kept; only the trailing ones go.
    size_t end = s.find_last_not_of(' ');
    return end == std::string::npos ? "" : s.substr(0, end + 1);
}

// Writes each byte as a percent escape, so the bytes 01 and af become "%01%af". percentDecode
// reads the same form, so an id shown in a message can be used in a token URI. The unsigned loop
// variable keeps bytes above 127 from giving a negative index.
std::string idText(const std::string& id)
{
    static const char hex[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : id) {
        s += '%';
        s += hex[c >> 4];
        s += hex[c & 15];
    }
    return s;
}

// What loadModule has obtained so far. The defaults describe a module that was not loaded, which
// lets unloadModule run after a failure at any step.
struct Module {
    void* handle = nullptr;
    CK_FUNCTION_LIST_PTR f = nullptr;
    // True only when this probe's own C_Initialize succeeded. If the module was already
    // initialised, finalising it here would end it for its other user in the process.
    bool initialised = false;
};

int loadModule(const char* command, const char* path, Module* m)
{
    // Discards an older error, so that the text printed below belongs to this load.
    dlerror();
    // RTLD_NOW makes unresolved functions fail here instead of at their first call, and RTLD_LOCAL
    // keeps the module's symbols from serving libraries loaded later.
    m->handle = dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (m->handle == nullptr) {
        QuError("%s: %s: cannot load the PKCS#11 module: %s", command, path, dlerror());
        return QU_EXIT_USAGE;
    }
    CK_C_GetFunctionList get =
        reinterpret_cast<CK_C_GetFunctionList>(dlsym(m->handle, "C_GetFunctionList"));
    if (get == nullptr) {
        QuError("%s: %s: not a PKCS#11 module (%s)", command, path, dlerror());
        return QU_EXIT_USAGE;
    }
    CK_RV rv = get(&m->f);
    if (rv != CKR_OK || m->f == nullptr) {
        QuError("%s: %s: the PKCS#11 module gives no function list (%s)", command, path,
                rvText(rv).c_str());
        return QU_EXIT_USAGE;
    }
    // With the mutex callbacks left null and this flag set, the module may use the operating
    // system's own locks for calls from several threads.
    CK_C_INITIALIZE_ARGS args;
    memset(&args, 0, sizeof args);
    args.flags = CKF_OS_LOCKING_OK;
    rv = m->f->C_Initialize(&args);
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
        QuError("%s: %s: the PKCS#11 module cannot be initialised: %s", command, path,
                rvText(rv).c_str());
        return QU_EXIT_USAGE;
    }
    m->initialised = rv == CKR_OK;
    return QU_EXIT_OK;
}

void unloadModule(Module* m)
{
    // Finalising comes before dlclose, since it calls through the module's function list.
    if (m->initialised) m->f->C_Finalize(nullptr);
    // The module stays mapped (RTLD_NODELETE): the engine loads it next.
    if (m->handle != nullptr) dlclose(m->handle);
}

bool tokenMatches(const CK_TOKEN_INFO& info, const QuTokenUri& uri)
{
    // An attribute the URI leaves out, or gives as empty, matches whatever the token has. A URI
    // with none of these four attributes therefore takes the first initialised token.
    auto same = [](const std::string& wanted, const unsigned char* field, size_t size) {
        return wanted.empty() || padded(field, size) == wanted;
    };
    return same(uri.token, info.label, sizeof info.label) &&
           same(uri.manufacturer, info.manufacturerID, sizeof info.manufacturerID) &&
           same(uri.serial, info.serialNumber, sizeof info.serialNumber) &&
           same(uri.model, info.model, sizeof info.model);
}

// The slot of the first token the URI names; QU_EXIT_OK or the refusal.
int findToken(const char* command, const Module& m, const QuTokenUri& uri, CK_SLOT_ID* slot,
              CK_TOKEN_INFO* info)
{
    CK_SLOT_ID slots[kMaxSlots];
    // count goes in as the capacity of the array and comes back as the number of slots filled.
    // CK_TRUE limits the list to slots that have a token in them.
    CK_ULONG count = kMaxSlots;
    CK_RV rv = m.f->C_GetSlotList(CK_TRUE, slots, &count);
    if (rv != CKR_OK) {
        QuError("%s: the PKCS#11 module cannot list its tokens: %s", command, rvText(rv).c_str());
        return QU_EXIT_USAGE;
    }
    std::string present;
    for (CK_ULONG i = 0; i < count; ++i) {
        // A slot that cannot be read is passed over, so one bad slot does not hide the token
        // wanted. info is overwritten on each turn and describes the chosen token only when
        // QU_EXIT_OK is returned.
        if (m.f->C_GetTokenInfo(slots[i], info) != CKR_OK) continue;
        if ((info->flags & CKF_TOKEN_INITIALIZED) == 0) continue;  // an empty slot
        if (tokenMatches(*info, uri)) {
            *slot = slots[i];
            return QU_EXIT_OK;
        }
        // The labels that did not match are gathered so that the refusal can show what the user
        // could have asked for.
        present += (present.empty() ? "'" : ", '") + padded(info->label, sizeof info->label) + "'";
    }
    QuError("%s: no token labelled '%s' in the module (%s)", command,
            uri.token.empty() ? "(any)" : uri.token.c_str(),
            present.empty() ? "it has no token" : ("tokens present: " + present).c_str());
    return QU_EXIT_CHECK_FAILED;
}

std::string attributeOf(const Module& m, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                        CK_ATTRIBUTE_TYPE type)
{
    // The first call has a null value pointer and only asks for the length; the second fills a
    // buffer of that size.
    CK_ATTRIBUTE a = {type, nullptr, 0};
    // A missing or withheld attribute, or one longer than 1024 bytes, gives an empty string. The
    // caller cannot tell that from an empty value, which is enough for the messages it is used in.
    if (m.f->C_GetAttributeValue(session, object, &a, 1) != CKR_OK ||
        a.ulValueLen == CK_UNAVAILABLE_INFORMATION || a.ulValueLen > 1024)
        return "";
    std::string value(a.ulValueLen, '\0');
    a.pValue = &value[0];
    if (m.f->C_GetAttributeValue(session, object, &a, 1) != CKR_OK) return "";
    return value;
}

// The private keys the template finds (at most `max`).
std::vector<CK_OBJECT_HANDLE> findKeys(const Module& m, CK_SESSION_HANDLE session,
                                       CK_ATTRIBUTE* wanted, CK_ULONG wantedCount, CK_ULONG max)
{
    std::vector<CK_OBJECT_HANDLE> found(max);
    CK_ULONG n = 0;
    if (m.f->C_FindObjectsInit(session, wanted, wantedCount) != CKR_OK) return {};
    if (m.f->C_FindObjects(session, found.data(), max, &n) != CKR_OK) n = 0;
    // A session allows one search at a time, so the search is ended even when C_FindObjects
    // failed. Otherwise the second search that findKey makes in this session could not start.
    m.f->C_FindObjectsFinal(session);
    found.resize(n);
    return found;
}

int findKey(const char* command, const Module& m, CK_SESSION_HANDLE session, const QuTokenUri& uri,
            const std::string& label)
{
    CK_OBJECT_CLASS privateKey = CKO_PRIVATE_KEY;
    // The template takes pointers to non-const data, so it points at copies, which must live until
    // the searches are done.
    std::string id = uri.id, object = uri.object;
    // The class stays first, because the later listing passes a count of 1 to search by class
    // alone.
    CK_ATTRIBUTE wanted[3] = {{CKA_CLASS, &privateKey, sizeof privateKey}};
    CK_ULONG count = 1;
    // The flag decides, not the text: an id given as empty is still part of the search and does
    // not stand for any id.
    if (uri.hasId) wanted[count++] = {CKA_ID, id.empty() ? nullptr : &id[0], id.size()};
    if (uri.hasObject)
        wanted[count++] = {CKA_LABEL, object.empty() ? nullptr : &object[0], object.size()};
    // One match is enough, as the probe only needs to know that such a key exists.
    if (!findKeys(m, session, wanted, count, 1).empty()) return QU_EXIT_OK;
    std::string keys;
    // Asks for 17 keys: up to 16 are printed, and a 17th only causes ", and more" to be added.
    const std::vector<CK_OBJECT_HANDLE> all = findKeys(m, session, wanted, 1, kMaxKeysListed + 1);
    for (size_t i = 0; i < all.size() && i < kMaxKeysListed; ++i) {
        keys += keys.empty() ? "" : ", ";
        keys += "id " + idText(attributeOf(m, session, all[i], CKA_ID)) + " label '" +
                attributeOf(m, session, all[i], CKA_LABEL) + "'";
    }
    if (all.size() > kMaxKeysListed) keys += ", and more";
    std::string named;
    if (uri.hasId) named += "id " + idText(uri.id);
    if (uri.hasObject) named += (named.empty() ? "label '" : " and label '") + uri.object + "'";
    QuError("%s: token '%s' holds no private key with %s (%s)", command, label.c_str(),
            named.empty() ? "any attributes" : named.c_str(),
            keys.empty() ? "it holds no private key" : ("its private keys: " + keys).c_str());
    return QU_EXIT_CHECK_FAILED;
}

int probeSession(const char* command, const Module& m, CK_SLOT_ID slot, const CK_TOKEN_INFO& info,
                 const QuTokenUri& uri, const char* pinFile, const std::string* pin)
{
    const std::string label = padded(info.label, sizeof info.label);
    CK_SESSION_HANDLE session = 0;
    // Without CKF_RW_SESSION the session is read-only, which is enough for a login and a search.
    // PKCS#11 requires the serial flag.
    CK_RV rv = m.f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    if (rv != CKR_OK) {
        QuError("%s: token '%s' opens no session: %s", command, label.c_str(), rvText(rv).c_str());
        return QU_EXIT_CHECK_FAILED;
    }
    int status = QU_EXIT_OK;
    bool loggedIn = false;
    if (pin != nullptr) {
        // C_Login takes a pointer to non-const data, so it gets a copy. The copy is wiped straight
        // after the call, with explicit_bzero because a plain memset could be optimised away; the
        // caller's own string is left as it is.
        std::string copy = *pin;
        rv = m.f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(&copy[0]),
                          copy.size());
        explicit_bzero(&copy[0], copy.size());
        // Login state is shared by all the application's sessions with a token. Only a login made
        // here is undone below; one that was already in place is accepted and left alone.
        loggedIn = rv == CKR_OK;
        if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) {
            QuError("%s: token '%s' refuses the PIN of %s: %s", command, label.c_str(), pinFile,
                    rvText(rv).c_str());
            status = QU_EXIT_CHECK_FAILED;
        }
    }
    // Without a PIN the keys that need a login are not visible yet.
    if (status == QU_EXIT_OK && (pin != nullptr || (info.flags & CKF_LOGIN_REQUIRED) == 0))
        status = findKey(command, m, session, uri, label);
    if (loggedIn) m.f->C_Logout(session);
    m.f->C_CloseSession(session);
    return status;
}

}  // namespace

// Fills out from the path attributes of a PKCS#11 URI. Names it does not know are ignored, though
// their escapes must still be valid, and a repeated attribute keeps its last value. On false, out
// may hold the attributes read before the bad one.
bool QuParseTokenUri(const char* uri, QuTokenUri* out, std::string* why)
{
    *out = QuTokenUri();
    // The scheme prefix is optional, so a bare "token=a;id=%01" is read the same way.
    std::string rest =
        uri + (strncmp(uri, kScheme, sizeof kScheme - 1) == 0 ? sizeof kScheme - 1 : 0);
    // Drops the query part. Without a question mark find returns npos, and substr then keeps the
    // whole text.
    rest = rest.substr(0, rest.find('?'));
    size_t from = 0;
    // For "token=a;id=%01", of length 14, the first attribute ends at 7 and from becomes 8; the
    // second ends at 14 and from becomes 15, which ends the loop. At the last attribute, at is set
    // to the length, so from always moves past it.
    while (from <= rest.size()) {
        size_t at = rest.find(';', from);
        if (at == std::string::npos) at = rest.size();
        const std::string attribute = rest.substr(from, at - from);
        from = at + 1;
        size_t eq = attribute.find('=');
        if (attribute.empty() || eq == std::string::npos) continue;
        const std::string name = attribute.substr(0, eq);
        std::string value;
        if (!percentDecode(attribute.substr(eq + 1), &value)) {
            *why = "a malformed percent escape in '" + attribute + "'";
            return false;
        }
        if (name == "token") out->token = value;
        if (name == "manufacturer") out->manufacturer = value;
        if (name == "serial") out->serial = value;
        if (name == "model") out->model = value;
        if (name == "id") {
            out->id = value;
            out->hasId = true;
        }
        if (name == "object") {
            out->object = value;
            out->hasObject = true;
        }
    }
    return true;
}

const char* QuDefaultPkcs11Module(void) { return QOR_DEFAULT_PKCS11_MODULE; }

// The default module goes through the same checks as one the user names. On success resolved gets
// the path as it was given, not the link's target; on failure it is not changed and the reason has
// been printed.
bool QuCheckModulePath(const char* command, const char* given, std::string* resolved)
{
    const char* path = given != nullptr ? given : QuDefaultPkcs11Module();
    if (path[0] != '/') {
        QuError(
            "%s: --module '%s' is not an absolute path: a bare name would be looked for in the "
            "library path, not where you see it; give the module's full path",
            command, path);
        return false;
    }
    struct stat st;
    if (stat(path, &st) != 0) {
        QuError("%s: %s: cannot load the PKCS#11 module: %s", command, path, strerror(errno));
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        QuError("%s: %s: cannot load the PKCS#11 module: not a regular file", command, path);
        return false;
    }
    // realpath allocates the result, so it is copied into a string and freed before the checks
    // that can return early.
    char* real = realpath(path, nullptr);
    if (real == nullptr) {
        QuError("%s: %s: cannot load the PKCS#11 module: %s", command, path, strerror(errno));
        return false;
    }
    const std::string target = real;
    free(real);
    // The link's folder too: whoever can write it can point the link elsewhere.
    if (target != path && !safeFromOthers(command, "PKCS#11 module", path)) return false;
    if (!safeFromOthers(command, "PKCS#11 module", target)) return false;
    *resolved = path;
    return true;
}

// Write access by others is refused, while read access only brings a warning. Mode 0600 passes
// silently, 0640 passes with the warning, and 0660 is refused unless the group is 0.
bool QuCheckPinFile(const char* command, const char* path)
{
    struct stat st;
    if (stat(path, &st) != 0) return true;  // the read says why
    std::string why = whoElseCanWrite(st, false, true);
    if (!why.empty()) {
        QuError("%s: PIN file '%s' is refused: %s (chmod 600 it, as its owner)", command, path,
                why.c_str());
        return false;
    }
    if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0)
        QuNote("%s: warning: PIN file '%s' can be read by other users (chmod 600 it)", command,
               path);
    return true;
}

// Runs the steps in order, each only if the one before it succeeded, and returns the first status
// that is not QU_EXIT_OK. pin may be null, in which case no login is tried; pinFile is used only
// to name the file in a message.
int QuProbeToken(const char* command, const char* module, const char* uri, const char* pinFile,
                 const std::string* pin)
{
    QuTokenUri parsed;
    std::string why;
    if (!QuParseTokenUri(uri, &parsed, &why)) {
        QuError("%s: %s: %s", command, uri, why.c_str());
        return QU_EXIT_USAGE;
    }
    Module m;
    int status = loadModule(command, module, &m);
    CK_SLOT_ID slot = 0;
    // Filled by findToken; probeSession reads its label and flags, so it may run only after that
    // search has succeeded.
    CK_TOKEN_INFO info;
    if (status == QU_EXIT_OK) status = findToken(command, m, parsed, &slot, &info);
    if (status == QU_EXIT_OK) status = probeSession(command, m, slot, info, parsed, pinFile, pin);
    // Runs on every path after loadModule, including a failed load, and relies on the defaults in
    // Module to skip what was not obtained.
    unloadModule(&m);
    return status;
}
