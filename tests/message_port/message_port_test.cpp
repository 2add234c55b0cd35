// The message-port layer, within one process: the process sends to its own
// ports and runs its Ecore main loop to receive.
#include <gtest/gtest.h>

#include <Ecore.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bundle.h"
#include "message_port.h"
#include "msgport_frame.h"

namespace {

// Removes a scratch directory and everything below it.
int removeTree(const std::string& path)
{
    return nftw(
        path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); },
        16, FTW_DEPTH | FTW_PHYS);
}

struct Received {
    int port;
    std::string sender;
    bool senderPortNull;
    bool trusted;
    std::string body;  // value of "v"
};

double monotonic()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

Eina_Bool quitLoop(void*)
{
    ecore_main_loop_quit();
    return ECORE_CALLBACK_RENEW;
}

bundle* message(const std::string& v)
{
    bundle* b = bundle_create();
    bundle_add_byte(b, "v", v.data(), v.size());
    return b;
}

class MessagePort : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/kovra-msgport-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        runDir = dir + "/run";
        setenv("MSGPORT_RUNTIME_DIR", runDir.c_str(), 1);
        setenv("MSGPORT_APP_ID", "org.test.self", 1);
        setenv("ECORE_NO_SYSTEM_MODULES", "1", 1);
        ASSERT_TRUE(ecore_init());
    }
    void TearDown() override
    {
        for (int id : ports) message_port_unregister_local_port(id);
        ecore_shutdown();
        EXPECT_EQ(removeTree(dir), 0);
    }

    int registerPort(const char* name)
    {
        int id = message_port_register_local_port(name, onMessage, this);
        if (id > 0) ports.push_back(id);
        return id;
    }

    int send(const char* app, const char* port, const std::string& v)
    {
        bundle* b = message(v);
        int rc = message_port_send_message(app, port, b);
        bundle_free(b);
        return rc;
    }

    // Runs the main loop until n messages are in or the time is up.
    bool await(size_t n, double seconds = 5)
    {
        double deadline = monotonic() + seconds;
        Ecore_Timer* tick = ecore_timer_add(0.002, quitLoop, nullptr);
        while (got.size() < n && monotonic() < deadline) ecore_main_loop_begin();
        ecore_timer_del(tick);
        return got.size() >= n;
    }

    static void onMessage(int port, const char* sender, const char* senderPort, bool trusted,
                          bundle* b, void* data)
    {
        void* v = nullptr;
        size_t size = 0;
        bundle_get_byte(b, "v", &v, &size);
        static_cast<MessagePort*>(data)->got.push_back({port, sender, senderPort == nullptr,
                                                        trusted,
                                                        std::string(static_cast<char*>(v), size)});
    }

    std::string dir, runDir;
    std::vector<int> ports;
    std::vector<Received> got;
};

}  // namespace

TEST_F(MessagePort, DeliversToTheNamedPortWithTheSendersIdentity)
{
    int a = registerPort("alpha");
    int b = registerPort("beta");
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    EXPECT_NE(a, b);
    EXPECT_EQ(registerPort("alpha"), a);  // the same name keeps its id
    ports.pop_back();
    EXPECT_EQ(send("org.test.self", "beta", "to beta"), 0);
    EXPECT_EQ(send("org.test.self", "alpha", "to alpha"), 0);
    ASSERT_TRUE(await(2));
    EXPECT_EQ(got[0].port, b);
    EXPECT_EQ(got[0].body, "to beta");
    EXPECT_EQ(got[1].port, a);
    EXPECT_EQ(got[1].sender, "org.test.self");
    EXPECT_TRUE(got[1].senderPortNull);
    EXPECT_TRUE(got[1].trusted);
    // The runtime directory is private.
    struct stat st;
    ASSERT_EQ(stat(runDir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(MessagePort, KeepsOrderAndNeverBlocksOnAPeerThatIsNotReading)
{
    ASSERT_GT(registerPort("p"), 0);
    // The receiver is this very process, which reads nothing until the loop
    // runs: far more than a socket buffer must queue without blocking.
    const std::string big(900 * 1024, 'b');
    std::vector<std::string> sent;
    for (int i = 0; i < 300; i++) {
        sent.push_back(i % 100 == 50 ? big + std::to_string(i) : "message " + std::to_string(i));
        ASSERT_EQ(send("org.test.self", "p", sent.back()), 0) << i;
    }
    ASSERT_TRUE(await(sent.size(), 20));
    for (size_t i = 0; i < sent.size(); i++) EXPECT_EQ(got[i].body, sent[i]) << i;
}

TEST_F(MessagePort, RefusesBadSendsWithClearErrors)
{
    ASSERT_GT(registerPort("p"), 0);
    const std::string longName(256, 'a');
    const struct {
        const char* what;
        const char* app;
        const char* port;
        int rc;
    } cases[] = {
        {"nobody listens", "org.test.other", "p", MESSAGE_PORT_ERROR_PORT_NOT_FOUND},
        {"unknown port", "org.test.self", "q", MESSAGE_PORT_ERROR_PORT_NOT_FOUND},
        {"path in app id", "../run/org.test.self", "p", MESSAGE_PORT_ERROR_INVALID_PARAMETER},
        {"slash in port", "org.test.self", "a/p", MESSAGE_PORT_ERROR_INVALID_PARAMETER},
        {"hidden name", ".self", "p", MESSAGE_PORT_ERROR_INVALID_PARAMETER},
        {"empty app id", "", "p", MESSAGE_PORT_ERROR_INVALID_PARAMETER},
        {"null port", "org.test.self", nullptr, MESSAGE_PORT_ERROR_INVALID_PARAMETER},
        {"name too long", longName.c_str(), "p", MESSAGE_PORT_ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) EXPECT_EQ(send(c.app, c.port, "x"), c.rc) << c.what;
    EXPECT_EQ(message_port_send_message("org.test.self", "p", nullptr),
              MESSAGE_PORT_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(send("org.test.self", "p", std::string(MESSAGE_PORT_MAX_MESSAGE_SIZE, 'x')),
              MESSAGE_PORT_ERROR_MAX_EXCEEDED);
    EXPECT_EQ(message_port_register_local_port("p/q", onMessage, this),
              MESSAGE_PORT_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(message_port_register_local_port("r", nullptr, this),
              MESSAGE_PORT_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(message_port_unregister_local_port(12345), MESSAGE_PORT_ERROR_INVALID_PARAMETER);
    // Nothing of this reached the port; a good message still does.
    EXPECT_EQ(send("org.test.self", "p", "good"), 0);
    ASSERT_TRUE(await(1));
    EXPECT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].body, "good");

    unsetenv("MSGPORT_APP_ID");
    EXPECT_EQ(send("org.test.self", "p", "x"), MESSAGE_PORT_ERROR_NO_APP_ID);
    EXPECT_EQ(message_port_register_local_port("r", onMessage, this), MESSAGE_PORT_ERROR_NO_APP_ID);
}

TEST_F(MessagePort, RefusesARuntimeDirectoryOthersCanEnter)
{
    ASSERT_EQ(mkdir(runDir.c_str(), 0755), 0);
    ASSERT_EQ(chmod(runDir.c_str(), 0755), 0);
    EXPECT_EQ(registerPort("p"), MESSAGE_PORT_ERROR_IO_ERROR);
    ASSERT_EQ(chmod(runDir.c_str(), 0700), 0);
    EXPECT_GT(registerPort("p"), 0);
}

TEST_F(MessagePort, UnregisteredPortIsGoneEvenForACachedConnection)
{
    int id = registerPort("p");
    ASSERT_GT(id, 0);
    ASSERT_EQ(send("org.test.self", "p", "one"), 0);
    ASSERT_TRUE(await(1));
    ASSERT_EQ(message_port_unregister_local_port(id), 0);
    ports.clear();
    EXPECT_EQ(send("org.test.self", "p", "two"), MESSAGE_PORT_ERROR_PORT_NOT_FOUND);
    // A new registration under the same name receives again.
    ASSERT_GT(registerPort("p"), 0);
    EXPECT_EQ(send("org.test.self", "p", "three"), 0);
    ASSERT_TRUE(await(2));
    EXPECT_EQ(got[1].body, "three");
}

TEST_F(MessagePort, ReplacesTheSocketOfADeadProcess)
{
    ASSERT_EQ(mkdir(runDir.c_str(), 0700), 0);
    // A socket file that nobody listens on any more.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = runDir + "/org.test.self:p";
    strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
    ASSERT_GT(registerPort("p"), 0);
    EXPECT_EQ(send("org.test.self", "p", "after"), 0);
    ASSERT_TRUE(await(1));
}

namespace {

int rawConnect(const std::string& path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string frameOf(const char* sender, const std::string& v)
{
    bundle* b = message(v);
    std::string frame;
    EXPECT_EQ(msgport::buildFrame(sender, nullptr, b, &frame), 0);
    bundle_free(b);
    return frame;
}

// The same frame one byte shorter, its length field adjusted: the frame is
// whole but the bundle inside it is cut.
std::string truncatedBundle(const std::string& frame)
{
    std::string f = frame.substr(0, frame.size() - 1);
    uint32_t len = uint32_t(f.size() - msgport::kFrameHeaderSize);
    for (int i = 0; i < 4; i++) f[size_t(4 + i)] = char(len >> (8 * i));
    return f;
}

}  // namespace

TEST_F(MessagePort, DropsAConnectionThatSendsGarbage)
{
    ASSERT_GT(registerPort("p"), 0);
    const std::string path = runDir + "/org.test.self:p";
    std::string good = frameOf("org.test.peer", "fine");
    std::string badName = good;
    badName[12] = '/';  // inside the sender's application id
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"not a frame", "GET / HTTP/1.0\r\n\r\n"},
        {"oversized frame", std::string("KMP1\xff\xff\xff\x7f", 8)},
        {"invalid sender", badName},
        {"truncated bundle", truncatedBundle(good)},
    };
    for (const auto& c : cases) {
        int fd = rawConnect(path);
        ASSERT_GE(fd, 0);
        std::string bytes = c.bytes + good;  // the good frame after it must not count
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        await(1, 0.2);
        // The port closed the connection.
        char buf[1];
        EXPECT_EQ(read(fd, buf, 1), 0) << c.what;
        close(fd);
    }
    EXPECT_TRUE(got.empty());
    int fd = rawConnect(path);
    ASSERT_EQ(write(fd, good.data(), good.size()), ssize_t(good.size()));
    ASSERT_TRUE(await(1));
    EXPECT_EQ(got[0].sender, "org.test.peer");
    EXPECT_EQ(got[0].body, "fine");
    close(fd);
}

namespace {

// A frame around a bundle encoding of exactly `size` bytes (one byte value
// "v"), built by hand: the sender refuses to build one over the limit.
std::string frameWithBundleOf(size_t size)
{
    const size_t overhead = 4 + 4 + 4 + 4 + 1 + 4;  // magic, count, type, key, value length
    bundle* b = message(std::string(size - overhead, 'm'));
    unsigned char* enc = nullptr;
    size_t encSize = 0;
    EXPECT_EQ(bundle_encode(b, &enc, &encSize), 0);
    EXPECT_EQ(encSize, size);
    bundle_free(b);
    auto u32 = [](size_t v) {
        std::string out;
        for (int i = 0; i < 4; i++) out += char((v >> (8 * i)) & 0xff);
        return out;
    };
    const std::string app = "org.test.peer";
    std::string payload =
        u32(app.size()) + app + u32(0) + std::string(reinterpret_cast<char*>(enc), encSize);
    free(enc);
    return "KMP1" + u32(payload.size()) + payload;
}

}  // namespace

TEST_F(MessagePort, RefusesABundleOverTheMessageLimitWhateverTheFrame)
{
    ASSERT_GT(registerPort("p"), 0);
    const std::string path = runDir + "/org.test.self:p";
    // More than a socket holds: written while this process's loop reads.
    auto writeServed = [this](int fd, const std::string& bytes) {
        fcntl(fd, F_SETFL, O_NONBLOCK);
        size_t off = 0;
        for (int i = 0; i < 2000 && off < bytes.size(); i++) {
            ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
            if (n > 0) off += size_t(n);
            if (n < 0 && errno != EAGAIN) break;
            await(1, 0.002);
        }
        return off;
    };
    int over = rawConnect(path);
    std::string big = frameWithBundleOf(MESSAGE_PORT_MAX_MESSAGE_SIZE + 1);
    writeServed(over, big);
    await(1, 0.5);
    char buf[1];
    EXPECT_EQ(recv(over, buf, 1, 0), 0) << "the connection must be dropped";
    EXPECT_TRUE(got.empty());
    close(over);

    int limit = rawConnect(path);
    std::string exact = frameWithBundleOf(MESSAGE_PORT_MAX_MESSAGE_SIZE);
    ASSERT_EQ(writeServed(limit, exact), exact.size());
    ASSERT_TRUE(await(1));
    EXPECT_EQ(got[0].body.size(), MESSAGE_PORT_MAX_MESSAGE_SIZE - 21);
    close(limit);
}

// The sender's side of the same limit: a bundle that encodes to exactly
// the limit goes out and arrives whole, one byte more is refused.
TEST_F(MessagePort, SendsABundleOfExactlyTheMessageLimit)
{
    ASSERT_GT(registerPort("p"), 0);
    const size_t overhead = 4 + 4 + 4 + 4 + 1 + 4;  // magic, count, type, key, value length
    for (size_t extra : {0, 1}) {
        SCOPED_TRACE(extra);
        bundle* b = message(std::string(MESSAGE_PORT_MAX_MESSAGE_SIZE - overhead + extra, 'm'));
        unsigned char* enc = nullptr;
        size_t encSize = 0;
        ASSERT_EQ(bundle_encode(b, &enc, &encSize), 0);
        free(enc);
        EXPECT_EQ(encSize, MESSAGE_PORT_MAX_MESSAGE_SIZE + extra);
        int rc = message_port_send_message("org.test.self", "p", b);
        bundle_free(b);
        if (extra) {
            EXPECT_EQ(rc, MESSAGE_PORT_ERROR_MAX_EXCEEDED);
            continue;
        }
        ASSERT_EQ(rc, 0);
        ASSERT_TRUE(await(1));
        EXPECT_EQ(got[0].body, std::string(MESSAGE_PORT_MAX_MESSAGE_SIZE - overhead, 'm'));
    }
    await(2, 0.2);
    EXPECT_EQ(got.size(), 1u);
}

// The sender's user id is known only while its message is being handed
// over, and is then filled in: whatever the out value held before.
TEST_F(MessagePort, TellsTheSendersUserOnlyInsideTheCallback)
{
    struct Seen {
        int rc = 1;
        uid_t uid = 4242;
        int calls = 0;
    } seen;
    int id = message_port_register_local_port(
        "p",
        [](int, const char*, const char*, bool, bundle*, void* data) {
            auto* s = static_cast<Seen*>(data);
            s->rc = message_port_get_remote_uid(&s->uid);
            s->calls++;
        },
        &seen);
    ASSERT_GT(id, 0);
    ports.push_back(id);
    uid_t outside = 4242;
    EXPECT_EQ(message_port_get_remote_uid(&outside), MESSAGE_PORT_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(send("org.test.self", "p", "who"), 0);
    double deadline = monotonic() + 5;
    while (seen.calls == 0 && monotonic() < deadline) await(1, 0.01);
    ASSERT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.rc, MESSAGE_PORT_ERROR_NONE);
    EXPECT_EQ(seen.uid, getuid());
    // After the callback the sender is gone again.
    EXPECT_EQ(message_port_get_remote_uid(&outside), MESSAGE_PORT_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(outside, 4242u);
    EXPECT_EQ(message_port_get_remote_uid(nullptr), MESSAGE_PORT_ERROR_INVALID_PARAMETER);
}

// "a" with port "b.c" and "a.b" with port "c" are two ports.
TEST_F(MessagePort, PortsOfDifferentApplicationsNeverShareASocket)
{
    setenv("MSGPORT_APP_ID", "a", 1);
    int first = registerPort("b.c");
    setenv("MSGPORT_APP_ID", "a.b", 1);
    int second = registerPort("c");
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    EXPECT_EQ(send("a", "b.c", "to a"), 0);
    EXPECT_EQ(send("a.b", "c", "to a.b"), 0);
    ASSERT_TRUE(await(2));
    EXPECT_EQ(got[0].port, first);
    EXPECT_EQ(got[0].body, "to a");
    EXPECT_EQ(got[1].port, second);
    EXPECT_EQ(got[1].body, "to a.b");
}

TEST_F(MessagePort, IgnoresPeersOfAnotherUser)
{
    if (getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    ASSERT_GT(registerPort("p"), 0);
    const std::string path = runDir + "/org.test.self:p";
    // Let the other user reach the socket at all; the credentials check is
    // what must stop it.
    ASSERT_EQ(chmod(dir.c_str(), 0711), 0);
    ASSERT_EQ(chmod(runDir.c_str(), 0711), 0);
    ASSERT_EQ(chmod(path.c_str(), 0777), 0);
    std::string frame = frameOf("org.test.self", "from nobody");
    // The child reports through a pipe: the main loop may reap it before a
    // waitpid of ours could read its exit status.
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        char verdict = 'u';  // could not become the other user
        if (setgid(65534) == 0 && setuid(65534) == 0) {
            int fd = rawConnect(path);
            verdict = 'c';  // could not connect
            if (fd >= 0) {
                // The port may hang up before the frame is even written
                // (EPIPE), or with it unread (a reset instead of an end).
                auto isHangUp = [](ssize_t n) {
                    return n == 0 || (n < 0 && (errno == ECONNRESET || errno == EPIPE));
                };
                ssize_t sent = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
                bool hungUp = sent < 0 && isHangUp(sent);
                if (!hungUp && sent == ssize_t(frame.size())) {
                    char buf[1];
                    hungUp = isHangUp(read(fd, buf, 1));
                }
                verdict = hungUp ? 'y' : 'n';
            }
        }
        (void)!write(report[1], &verdict, 1);
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    close(report[1]);
    char verdict = '?';  // the child never answered
    for (int i = 0; i < 500 && verdict == '?'; i++) {
        pollfd p = {report[0], POLLIN, 0};
        if (poll(&p, 1, 0) == 1) {
            if (read(report[0], &verdict, 1) != 1) verdict = 'x';
        } else {
            await(1, 0.01);
        }
    }
    close(report[0]);
    if (verdict == '?') kill(pid, SIGKILL);
    waitpid(pid, nullptr, WNOHANG);
    EXPECT_EQ(verdict, 'y') << "u: setuid failed, c: connect failed, n: not hung up, "
                               "?: no answer, x: no report";
    EXPECT_TRUE(got.empty());
    chmod(runDir.c_str(), 0700);
}
