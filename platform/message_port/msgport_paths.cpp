/*
** Where message ports live. The socket of port P of application A is
** "<runtime dir>/A:P". Names hold no ':' (nor '/'), so the path names one
** pair only and nothing escapes the directory; the directory's 0700 mode
** keeps other users out.
*/
#include "msgport_paths.h"

#include "message_port.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace msgport {

namespace {

/* The characters a name may hold, as a table: names are checked on every
** message sent and received. */
struct NameChars {
    bool ok[256] = {};
    constexpr NameChars()
    {
        for (int c = 'a'; c <= 'z'; c++) ok[c] = true;
        for (int c = 'A'; c <= 'Z'; c++) ok[c] = true;
        for (int c = '0'; c <= '9'; c++) ok[c] = true;
        ok[int('.')] = ok[int('_')] = ok[int('-')] = true;
    }
};

constexpr NameChars kNameChars;

/* Between the application id and the port name in a socket's file name: a
** character no name may hold. */
constexpr char kPortSeparator = ':';
static_assert(!kNameChars.ok[int(kPortSeparator)] && !kNameChars.ok[int('/')]);

}  // namespace

bool validName(const char* name)
{
    if (!name || name[0] == '\0' || name[0] == '.') return false;
    size_t n = 0;
    for (const char* p = name; *p; p++, n++)
        if (!kNameChars.ok[static_cast<unsigned char>(*p)] || n >= 255) return false;
    return true;
}

const char* ownAppId()
{
    /* Read on every message, since the variable is the truth; setenv never
    ** changes a string it handed out, so an id checked once stays good while
    ** getenv hands back the same one. */
    static const char* checked = nullptr;
    const char* id = getenv("MSGPORT_APP_ID");
    if (id && id == checked) return id;
    if (!validName(id)) return nullptr;
    checked = id;
    return id;
}

static std::string configuredDir()
{
    const char* dir = getenv("MSGPORT_RUNTIME_DIR");
    if (dir && dir[0]) return dir;
    const char* xdg = getenv("XDG_RUNTIME_DIR");
    if (xdg && xdg[0]) return std::string(xdg) + "/msgport";
    return "/tmp/msgport-" + std::to_string(getuid());
}

int runtimeDir(std::string* dir)
{
    std::string path = configuredDir();
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return MESSAGE_PORT_ERROR_IO_ERROR;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 077) != 0)
        return MESSAGE_PORT_ERROR_IO_ERROR;
    *dir = path;
    return MESSAGE_PORT_ERROR_NONE;
}

int portAddress(const char* app, const char* port, sockaddr_un* addr)
{
    if (!validName(app) || !validName(port)) return MESSAGE_PORT_ERROR_INVALID_PARAMETER;
    std::string dir;
    int rc = runtimeDir(&dir);
    if (rc != MESSAGE_PORT_ERROR_NONE) return rc;
    std::string path = dir + "/" + app + kPortSeparator + port;
    if (path.size() >= sizeof addr->sun_path) return MESSAGE_PORT_ERROR_INVALID_PARAMETER;
    memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return MESSAGE_PORT_ERROR_NONE;
}

}  // namespace msgport
