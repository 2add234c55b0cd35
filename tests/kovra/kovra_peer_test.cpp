// Faulty and hostile peers against a real application process: this process
// is the service (or a peer speaking the wire form directly on raw sockets),
// the test application serves on its own Ecore main loop.
#include "service_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "msgport_frame.h"
#include "msgport_paths.h"

using namespace kovra_test;

namespace {

const char* const kPort = "KOVRA_APP_SDK_PORT_516";

double monotonic()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

std::string socketPath(const std::string& app)
{
    sockaddr_un addr;
    EXPECT_EQ(msgport::portAddress(app.c_str(), kPort, &addr), 0);
    return addr.sun_path;
}

int rawConnect(const std::string& path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// True when the peer hung up on fd within the time (it sends us nothing).
bool hungUpWithin(int fd, double seconds)
{
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, int(seconds * 1000)) != 1) return false;
    char b;
    ssize_t n = recv(fd, &b, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

// A request frame as the service would write it.
std::string requestFrame(const std::string& action, uint64_t id, const std::string& params)
{
    bundle* b = bundle_create();
    bundle_add_str(b, "actionId", action.c_str());
    bundle_add_str(b, "actionType", "type");
    bundle_add_str(b, "actionParams", params.c_str());
    bundle_add_byte(b, "requestId", &id, sizeof id);
    std::string frame;
    EXPECT_EQ(msgport::buildFrame(KOVRA_SERVICE_APP_ID, nullptr, b, &frame), 0);
    bundle_free(b);
    return frame;
}

// The start of a frame that promises a payload of `declared` bytes.
std::string frameStart(uint32_t declared, size_t bytes)
{
    std::string f = "KMP1";
    for (int i = 0; i < 4; i++) f += char((declared >> (8 * i)) & 0xff);
    f.resize(bytes, 'z');
    return f;
}

// The service's port played on a raw socket: it accepts the application's
// reply connections and reads their frames, and can write to them. While it
// waits, pump runs this process's main loop (which sends the requests).
class RawServicePort {
public:
    RawServicePort(const std::string& path, std::function<void()> pump) : pump_(std::move(pump))
    {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        unlink(path.c_str());
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(listen(fd_, 8), 0);
    }
    ~RawServicePort() { close(fd_); }

    // The next connection, or -1 when none came in time.
    int accept(double seconds)
    {
        if (!await(fd_, seconds)) return -1;
        return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }

    // The next message on conn as "requestId-bytes|chunk_result", or "" when
    // none came in time.
    std::string readReply(int conn, double seconds)
    {
        double deadline = monotonic() + seconds;
        for (;;) {
            size_t size = 0;
            const auto* data = reinterpret_cast<const unsigned char*>(in_.data());
            if (!in_.empty() &&
                msgport::peekFrame(data, in_.size(), &size) == msgport::FrameStatus::Complete) {
                msgport::Message msg;
                bool ok = msgport::parsePayload(data + msgport::kFrameHeaderSize,
                                                size - msgport::kFrameHeaderSize, &msg);
                in_.erase(0, size);
                if (!ok) return "<bad frame>";
                void* id = nullptr;
                void* chunk = nullptr;
                size_t idSize = 0, chunkSize = 0;
                bundle_get_byte(msg.body, "requestId", &id, &idSize);
                bundle_get_byte(msg.body, "chunk_result", &chunk, &chunkSize);
                std::string out = std::string(static_cast<char*>(id), idSize) + "|" +
                                  std::string(static_cast<char*>(chunk), chunkSize);
                bundle_free(msg.body);
                return out;
            }
            if (!await(conn, deadline - monotonic())) return "";
            char buf[65536];
            ssize_t n = read(conn, buf, sizeof buf);
            if (n <= 0) return "";
            in_.append(buf, size_t(n));
        }
    }

private:
    bool await(int fd, double seconds)
    {
        double deadline = monotonic() + seconds;
        for (;;) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 0) == 1) return true;
            if (monotonic() >= deadline) return false;
            pump_();
        }
    }

    std::function<void()> pump_;
    int fd_ = -1;
    std::string in_;
};

Request action(const std::string& name, uint64_t id)
{
    Request r;
    r.actionId = name;
    r.requestId = idBytes(id);
    return r;
}

}  // namespace

// ---------------------------------------------------------------------------
// A service that writes on the application's reply connection.

class ReplyConnection : public ServiceFixture {};

TEST_F(ReplyConnection, StrayBytesAreDiscardedAndTheNextReplyFindsTheServiceAgain)
{
    closeServicePort();
    RawServicePort service(socketPath(KOVRA_SERVICE_APP_ID), [this] { idle(0.005); });
    startApp({{}, true});
    confirm("reg play", "rc reg 0");
    confirm("auto text:done", "ok auto");

    sendRequest(action("play", 1));
    int conn = service.accept(5);
    ASSERT_GE(conn, 0);
    EXPECT_EQ(service.readReply(conn, 5), idBytes(1) + "|done");

    // One stray byte: the application reads it, says so once, and rests.
    ASSERT_EQ(write(conn, "x", 1), 1);
    EXPECT_TRUE(awaitStderr("Discarding bytes"));
    double cpu = appCpuSeconds();
    idle(1.0);
    EXPECT_LT(appCpuSeconds() - cpu, 0.3) << "the application spins";

    // The service goes away and comes back: the next reply is not written
    // into the dead connection but reaches the service anew.
    close(conn);
    sendRequest(action("play", 2));
    int again = service.accept(5);
    ASSERT_GE(again, 0) << "the reply never came";
    EXPECT_EQ(service.readReply(again, 5), idBytes(2) + "|done");
    close(again);
    EXPECT_EQ(stderrCount("Discarding bytes"), 1u);
}

// ---------------------------------------------------------------------------
// An application out of file descriptors.

class Descriptors : public ServiceFixture {};

TEST_F(Descriptors, RunningOutPausesAcceptingAndRecovers)
{
    startApp({{}, true});
    confirm("reg play", "rc reg 0");
    confirm("auto text:back", "ok auto");
    confirm("exhaust_fds", "ok exhaust_fds");
    // A connection waits in the backlog while nothing can be accepted.
    int pending = rawConnect(socketPath(appId));
    ASSERT_GE(pending, 0);
    EXPECT_TRUE(awaitStderr("Cannot accept connections"));
    double cpu = appCpuSeconds();
    idle(1.0);
    EXPECT_LT(appCpuSeconds() - cpu, 0.3) << "the application spins";
    EXPECT_EQ(stderrCount("Cannot accept connections"), 1u);

    confirm("release_fds", "ok release_fds");
    sendRequest(action("play", 3));
    ASSERT_TRUE(awaitReplies(1));
    EXPECT_EQ(replies[0].bytes["chunk_result"], "back");
    EXPECT_TRUE(awaitStderr("Accepting connections on port KOVRA_APP_SDK_PORT_516 again"));
    close(pending);
}

// ---------------------------------------------------------------------------
// Limits on what peers may hold. The application runs with small limits set
// through the environment, as the documentation describes.

class PeerLimits : public ServiceFixture {
protected:
    void startWith(const std::vector<std::string>& env)
    {
        startApp({env, true});
        confirm("reg play", "rc reg 0");
        confirm("auto text:served", "ok auto");
    }
    void expectServed(uint64_t id)
    {
        replies.clear();
        sendRequest(action("play", id));
        ASSERT_TRUE(awaitReplies(1));
        EXPECT_EQ(replies[0].bytes["requestId"], idBytes(id));
        EXPECT_EQ(replies[0].bytes["chunk_result"], "served");
    }
};

TEST_F(PeerLimits, ANewcomerPushesOutTheConnectionQuietLongest)
{
    startWith({"MSGPORT_MAX_CONNECTIONS=3"});
    std::vector<int> idle3;
    for (int i = 0; i < 3; i++) {
        idle3.push_back(rawConnect(socketPath(appId)));
        ASSERT_GE(idle3.back(), 0);
        idle(0.05);  // accepted in this order
    }
    // The service's own connection is the fourth.
    expectServed(1);
    EXPECT_TRUE(hungUpWithin(idle3[0], 2));
    EXPECT_FALSE(hungUpWithin(idle3[1], 0.1));
    EXPECT_FALSE(hungUpWithin(idle3[2], 0.1));
    EXPECT_TRUE(awaitStderr("too many connections"));
    for (int fd : idle3) close(fd);
}

TEST_F(PeerLimits, UnfinishedMessagesShareOneBudget)
{
    startWith({"MSGPORT_MAX_BUFFERED=65536"});
    int first = rawConnect(socketPath(appId));
    int second = rawConnect(socketPath(appId));
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    // Each holds 40 KiB of a frame promising 100 KiB: together over 64 KiB.
    std::string part = frameStart(100 * 1024, 40 * 1024);
    ASSERT_EQ(write(first, part.data(), part.size()), ssize_t(part.size()));
    idle(0.1);
    EXPECT_FALSE(hungUpWithin(first, 0));
    ASSERT_EQ(write(second, part.data(), part.size()), ssize_t(part.size()));
    EXPECT_TRUE(hungUpWithin(first, 2)) << "the frame that began first must go";
    EXPECT_FALSE(hungUpWithin(second, 0.1));
    EXPECT_TRUE(awaitStderr("over the budget for unfinished messages"));
    expectServed(2);
    close(first);
    close(second);
}

TEST_F(PeerLimits, StartedMessagesHaveDeadlinesButSlowHonestPeersAreServed)
{
    startWith({"MSGPORT_IDLE_TIMEOUT=0.5", "MSGPORT_FRAME_TIMEOUT=4"});
    const std::string path = socketPath(appId);
    // Stalls after the header.
    int stalled = rawConnect(path);
    // Trickles a byte every 0.1 s into a frame it never finishes.
    int trickler = rawConnect(path);
    // Sends a whole request one byte at a time, 5 ms apart, finishing well
    // within the deadline.
    int honest = rawConnect(path);
    ASSERT_TRUE(stalled >= 0 && trickler >= 0 && honest >= 0);
    std::string header = frameStart(1000, 8);
    ASSERT_EQ(write(stalled, header.data(), header.size()), 8);
    const std::string request = requestFrame("play", 7, "slowly");
    ASSERT_GT(request.size(), 100u);
    double start = monotonic();
    double stalledGone = 0, tricklerGone = 0;
    size_t sent = 0;
    std::string trickle = frameStart(1000, 1000);
    size_t trickled = 0;
    while (monotonic() - start < 8 && (!tricklerGone || sent < request.size())) {
        double t = monotonic() - start;
        if (sent < request.size() && t >= double(sent) * 0.005) {
            ASSERT_EQ(write(honest, &request[sent], 1), 1);
            sent++;
        }
        if (!tricklerGone && t >= double(trickled) * 0.1 && trickled < trickle.size()) {
            if (write(trickler, &trickle[trickled], 1) == 1) trickled++;
        }
        if (!stalledGone && hungUpWithin(stalled, 0)) stalledGone = t;
        if (!tricklerGone && hungUpWithin(trickler, 0)) tricklerGone = t;
        idle(0.005);
    }
    EXPECT_GT(stalledGone, 0.3);
    EXPECT_LT(stalledGone, 2.0);
    EXPECT_GT(tricklerGone, 3.5);
    EXPECT_LT(tricklerGone, 6.5);
    ASSERT_TRUE(awaitReplies(1));
    EXPECT_EQ(replies[0].bytes["requestId"], idBytes(7));
    EXPECT_TRUE(awaitStderr("frame stalled"));
    EXPECT_TRUE(awaitStderr("frame not finished in time"));
    for (int fd : {stalled, trickler, honest}) close(fd);
}

// ---------------------------------------------------------------------------
// A peer that pauses inside a frame.

class PausingPeer : public ServiceFixture {};

// The application finds exactly one read's worth (64 KiB) of a larger
// frame waiting: the read that fills its buffer is followed by one that
// hears EAGAIN, which is a pause, not the end of the stream.
TEST_F(PausingPeer, APauseAfterExactly64KiBOfAFrameKeepsTheConnection)
{
    startApp({{}, true});
    confirm("reg play", "rc reg 0");
    confirm("auto text:whole", "ok auto");
    int conn = rawConnect(socketPath(appId));
    ASSERT_GE(conn, 0);
    const std::string frame = requestFrame("play", 9, std::string(100 * 1024, 'p'));
    const size_t kFirst = 64 * 1024;
    ASSERT_GT(frame.size(), kFirst);
    // While the application's loop is busy, exactly 64 KiB arrive.
    confirm("block 300", "ok block");
    ASSERT_EQ(write(conn, frame.data(), kFirst), ssize_t(kFirst));
    EXPECT_FALSE(hungUpWithin(conn, 0.6)) << "the pause cost the connection";
    ASSERT_EQ(write(conn, frame.data() + kFirst, frame.size() - kFirst),
              ssize_t(frame.size() - kFirst));
    ASSERT_TRUE(awaitReplies(1));
    EXPECT_EQ(replies[0].bytes["requestId"], idBytes(9));
    EXPECT_EQ(replies[0].bytes["chunk_result"], "whole");
    close(conn);
}

// ---------------------------------------------------------------------------
// Standard error that nobody reads.

class StalledLog : public ServiceFixture {};

TEST_F(StalledLog, RequestsAreStillAnsweredAndDroppedLinesAreCounted)
{
    startApp({{}, true});
    confirm("reg play", "rc reg 0");
    confirm("auto text:ok", "ok auto");
    // Each request logs its 10,000-byte parameters: 300 of them fill the
    // pipe and the logger's buffer many times over.
    const std::string params(10000, 'p');
    for (uint64_t id = 1; id <= 300; id++) {
        Request r = action("play", id);
        r.actionParams = params;
        sendRequest(r);
        ASSERT_TRUE(awaitReplies(size_t(id), 5)) << "no answer to request " << id;
    }
    // Once standard error is read again, the count of dropped lines follows.
    EXPECT_TRUE(awaitStderr("log lines dropped: standard error was full", 10));
}

// ---------------------------------------------------------------------------
// The service's user id.

class ServiceUser : public ServiceFixture {};

TEST_F(ServiceUser, RequestsFromAnotherUserThanTheServicesAreDropped)
{
    const std::string other = std::to_string(getuid() + 1);
    startApp({{"KOVRA_SERVICE_UID=" + other}, true});
    confirm("reg play", "rc reg 0");
    confirm("auto text:x", "ok auto");
    sendRequest(action("play", 1));
    EXPECT_TRUE(awaitStderr("Request dropped: sent by user " + std::to_string(getuid()) +
                            ", the service runs as user " + other));
    idle(0.2);
    EXPECT_TRUE(replies.empty());
    for (const auto& l : lines) EXPECT_NE(l.rfind("action", 0), 0u) << l;
}

TEST_F(ServiceUser, RequestsFromTheServicesUserAreServed)
{
    startApp({{"KOVRA_SERVICE_UID=" + std::to_string(getuid())}, true});
    confirm("reg play", "rc reg 0");
    confirm("auto text:x", "ok auto");
    sendRequest(action("play", 1));
    ASSERT_TRUE(awaitReplies(1));
    EXPECT_EQ(replies[0].bytes["chunk_result"], "x");
}

// The service's settings are read when the client is initialised: changing
// them later takes effect at the next initialisation.
TEST_F(ServiceUser, SettingsTakeEffectAtTheNextInitialisation)
{
    const std::string other = std::to_string(getuid() + 1);
    startApp({{"KOVRA_SERVICE_UID=" + other}, true});
    confirm("setenv KOVRA_SERVICE_UID=" + std::to_string(getuid()), "ok setenv");
    confirm("setenv KOVRA_SERVICE_APP_ID=org.example.elsewhere", "ok setenv");
    confirm("reg play", "rc reg 0");
    confirm("auto text:x", "ok auto");
    sendRequest(action("play", 1));
    EXPECT_TRUE(awaitStderr("Request dropped: sent by user " + std::to_string(getuid()) +
                            ", the service runs as user " + other));

    // After a new initialisation the other id is the service's, checked
    // against our own user. Its replies go to a port nobody listens on: the
    // callback's report shows which request was served.
    confirm("deinit", "rc deinit 0");
    confirm("init", "rc init 0");
    confirm("reg play", "rc reg 0");
    Request fromDefault = action("play", 2);
    fromDefault.actionParams = "default";
    sendRequest(fromDefault);
    Request fromElsewhere = action("play", 3);
    fromElsewhere.actionParams = "elsewhere";
    sendRequest(fromElsewhere, "org.example.elsewhere");
    EXPECT_EQ(awaitLine("action ").rfind("action 2 play elsewhere ", 0), 0u);
    idle(0.1);
    for (const auto& l : lines) EXPECT_NE(l.rfind("action", 0), 0u) << l;
    EXPECT_TRUE(replies.empty());

    confirm("unsetenv KOVRA_SERVICE_APP_ID", "ok unsetenv");
    confirm("deinit", "rc deinit 0");
    confirm("init", "rc init 0");
    confirm("reg play", "rc reg 0");
    sendRequest(action("play", 4));
    ASSERT_TRUE(awaitReplies(1));
    EXPECT_EQ(replies[0].bytes["chunk_result"], "x");
}

// Values of KOVRA_SERVICE_UID: a user id or no check at all; anything else
// serves nobody and says so for every request it drops.
TEST_F(ServiceUser, AValueThatIsNoUserIdServesNobody)
{
    struct Case {
        std::string value;
        bool served;
    };
    const std::vector<Case> cases = {{std::to_string(getuid()), true},
                                     {"", true},
                                     {"none", true},
                                     {"abc", false},
                                     {"-1", false},
                                     {"12x", false},
                                     {"4294967295", false},
                                     {"99999999999999999999", false}};
    startApp({{}, true});
    confirm("auto text:x", "ok auto");
    uint64_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("KOVRA_SERVICE_UID=" + c.value);
        confirm("setenv KOVRA_SERVICE_UID=" + c.value, "ok setenv");
        confirm("deinit", "rc deinit 0");
        confirm("init", "rc init 0");
        confirm("reg play", "rc reg 0");
        replies.clear();
        appStderr.clear();
        for (int i = 0; i < 2; i++) {
            sendRequest(action("play", ++id));
            if (c.served) {
                ASSERT_TRUE(awaitReplies(1));
                EXPECT_EQ(replies[0].bytes["requestId"], idBytes(id));
                replies.clear();
                continue;
            }
            EXPECT_TRUE(awaitStderrCount("KOVRA_SERVICE_UID is not a user id: request dropped",
                                         size_t(i + 1)));
        }
        EXPECT_TRUE(replies.empty());
    }
}

// ---------------------------------------------------------------------------
// Teardown from inside a callback.

class CallbackTeardown : public ServiceFixture {};

TEST_F(CallbackTeardown, DeferredRequestOutlivesATeardownInsideItsCallback)
{
    startApp();
    confirm("deinit_inside on", "ok deinit_inside");
    confirm("reg_after play 30", "ok reg_after");
    Request r = action("play", 5);
    r.actionParams = "still-readable";
    sendRequest(r);
    EXPECT_EQ(awaitLine("rc reg"), "rc reg 0");
    // The callback tore the client down, then read its parameters.
    EXPECT_NE(awaitLine("action 2 play still-readable"), "");
    confirm("deinit_inside off", "ok deinit_inside");
    confirm("init", "rc init 0");
    confirm("reg play", "rc reg 0");
    confirm("auto text:again", "ok auto");
    sendRequest(action("play", 6));
    ASSERT_TRUE(awaitReplies(1));
    EXPECT_EQ(replies[0].bytes["chunk_result"], "again");
}
