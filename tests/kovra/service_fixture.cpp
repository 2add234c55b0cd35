// The service side of the end-to-end tests.
#include "service_fixture.h"

#include <Ecore.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "message_port.h"

// Runs the application as a child process and plays the message-port service it talks to, both on
// one Ecore main loop. SetUp prepares the environment and the port, and startApp, which must come
// after it, copies that environment to the child. Tests then write commands to the child's
// standard input and send requests through the port. Output and replies are queued by onOutput and
// onMessage, which run only while runUntil turns the loop, so every wait goes through it. TearDown
// ends the child before it releases what SetUp made.
extern char** environ;

namespace kovra_test {

namespace {

// Removes a scratch directory and everything below it.
int removeTree(const std::string& path)
{
    // FTW_DEPTH visits a directory after its contents, so remove() finds it empty; FTW_PHYS
    // removes symbolic links instead of following them. The first failing remove() stops the walk
    // and its result is returned.
    return nftw(
        path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); },
        16, FTW_DEPTH | FTW_PHYS);
}

const char* const kPort = "KOVRA_APP_SDK_PORT_516";
// Reserved for barrier(): a test request with this id would have its reply taken for the
// barrier's.
const uint64_t kBarrierId = 0xBA77131EULL;

double monotonic()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The key is recorded before the value is read, so a value that cannot be read as a basic one
// still shows up in keys.
void collectValue(const char* key, const int type, const bundle_keyval_t* kv, void* data)
{
    auto* r = static_cast<Reply*>(data);
    r->keys.push_back(key);
    void* val = nullptr;
    size_t size = 0;
    auto* v = const_cast<bundle_keyval_t*>(kv);
    if (bundle_keyval_get_basic_val(v, &val, &size) != BUNDLE_ERROR_NONE) return;
    std::string s(static_cast<const char*>(val), size);
    if (type == BUNDLE_TYPE_BYTE)
        r->bytes[key] = s;
    else
        r->str[key] = s;
}

}  // namespace

std::string idBytes(uint64_t id)
{
    return std::string(reinterpret_cast<const char*>(&id), sizeof id);
}

// Must stay the same formula as makeText in the scripted application, whose len:N texts are
// compared with it. Index 0 gives A, 1 gives H, and 26 gives (182 + 1) % 26 = 1, so B: each run of
// 26 is shifted by one, which exposes lost or moved blocks.
std::string patternText(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = char('A' + (i * 7 + i / 26) % 26);
    return s;
}

void ServiceFixture::SetUp()
{
    char tmpl[] = "/tmp/kovra-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("MSGPORT_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
    setenv("MSGPORT_APP_ID", KOVRA_SERVICE_APP_ID, 1);
    // Ecore's optional system modules would look for a system bus.
    setenv("ECORE_NO_SYSTEM_MODULES", "1", 1);
    // The application logs every line, as the log tests expect.
    setenv("DLOG_LEVEL", "debug", 1);
    // Writing to an application that has ended then fails with an error instead of killing the
    // test program.
    signal(SIGPIPE, SIG_IGN);
    appId = "org.example.kovra-test";
    start_ = monotonic();
    ASSERT_TRUE(ecore_init());
    port_ = message_port_register_local_port(kPort, onMessage, this);
    ASSERT_GT(port_, 0);
}

void ServiceFixture::TearDown()
{
    if (pid_ > 0) {
        // The application may have ended already: no assertion on this write.
        (void)!write(toApp_, "quit\n", 5);
        // End of input is a second way out: the application also leaves its main loop when its
        // read returns 0.
        close(toApp_);
        int status = 0;
        pid_t done = 0;
        // At most 500 rounds of 10 ms, about five seconds, before the application is killed.
        for (int i = 0; i < 500 && done == 0; i++) {
            done = waitpid(pid_, &status, WNOHANG);
            if (done == 0) usleep(10000);
            // What the application still writes at exit must not block it.
            char buf[65536];
            while (errFromApp_ >= 0 && read(errFromApp_, buf, sizeof buf) > 0) {
            }
        }
        if (done == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            ADD_FAILURE() << "test application did not quit";
        } else if (done < 0) {
            // The main loop reaps children: the application ended while the
            // test was still running, and its status is lost.
            if (!appEndsByItself)
                ADD_FAILURE() << "test application ended before it was told to quit";
        } else {
            // A sanitizer report in the application ends it with a failure.
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "test application ended with status " << status;
        }
    }
    // The handler goes before its descriptor is closed, so Ecore never watches a closed one.
    if (fdHandler_) ecore_main_fd_handler_del(fdHandler_);
    if (fromApp_ >= 0) close(fromApp_);
    if (errFromApp_ >= 0) close(errFromApp_);
    if (port_ > 0) message_port_unregister_local_port(port_);
    ecore_shutdown();
    if (!dir_.empty()) {
        EXPECT_EQ(removeTree(dir_), 0);
    }
}

Eina_Bool ServiceFixture::onOutput(void* data, Ecore_Fd_Handler* h)
{
    auto* self = static_cast<ServiceFixture*>(data);
    char buf[65536];
    ssize_t n = read(ecore_main_fd_handler_fd_get(h), buf, sizeof buf);
    // The handler is kept even at end of output: cancelling would make Ecore free it while
    // fdHandler_ still points to it for TearDown.
    if (n <= 0) return ECORE_CALLBACK_RENEW;
    self->pending_.append(buf, size_t(n));
    size_t nl;
    // A read may end in the middle of a line. After "rc reg 0\nna" one line is queued and "na"
    // waits in pending_ for the rest.
    while ((nl = self->pending_.find('\n')) != std::string::npos) {
        self->lines.push_back(self->pending_.substr(0, nl));
        self->pending_.erase(0, nl + 1);
    }
    return ECORE_CALLBACK_RENEW;
}

void ServiceFixture::startApp(const AppOptions& options)
{
    int in[2], out[2], err[2] = {-1, -1};
    // Close-on-exec leaves the child only the ends duplicated below. If it inherited the write end
    // of its own input pipe, it would never see end of input.
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    if (options.captureStderr) {
        ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    if (options.captureStderr) posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);

    std::vector<std::string> env;
    // The test's own identity is left out, as the application gets appId instead; 15 is the length
    // of the prefix with its equals sign.
    for (char** e = environ; *e; e++)
        if (strncmp(*e, "MSGPORT_APP_ID=", 15) != 0) env.emplace_back(*e);
    env.push_back("MSGPORT_APP_ID=" + appId);
    env.insert(env.end(), options.env.begin(), options.env.end());
    // These pointers refer to the strings in env, which must not change or grow from here until
    // the spawn.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(KOVRA_SCRIPTED_APP), nullptr};
    int rc = posix_spawn(&pid_, KOVRA_SCRIPTED_APP, &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    if (options.captureStderr) {
        close(err[1]);
        errFromApp_ = err[0];
        // The loops draining this pipe read until nothing is left; on a blocking descriptor they
        // would hang while the application lives.
        fcntl(errFromApp_, F_SETFL, O_NONBLOCK);
    }
    ASSERT_EQ(rc, 0);
    toApp_ = in[1];
    fromApp_ = out[0];
    fcntl(fromApp_, F_SETFL, O_NONBLOCK);
    fdHandler_ =
        ecore_main_fd_handler_add(fromApp_, ECORE_FD_READ, onOutput, this, nullptr, nullptr);
    ASSERT_NE(fdHandler_, nullptr);
    ASSERT_EQ(awaitLine("ready"), "ready 0");
}

void ServiceFixture::command(const std::string& line)
{
    std::string l = line + "\n";
    ASSERT_EQ(write(toApp_, l.data(), l.size()), ssize_t(l.size()));
}

void ServiceFixture::confirm(const std::string& line, const std::string& expect)
{
    command(line);
    // The search from index 3 skips the blank after "rc" or "ok". "rc reg 0" gives the prefix "rc
    // reg", so another result code shows as a mismatch rather than a timeout; "ok unreg" has no
    // second blank and is used whole.
    std::string prefix = expect.substr(0, expect.find(' ', 3));
    EXPECT_EQ(awaitLine(prefix), expect) << "after command " << line;
}

void ServiceFixture::closeServicePort()
{
    ASSERT_EQ(message_port_unregister_local_port(port_), 0);
    // Zero tells TearDown that the port is already unregistered.
    port_ = 0;
}

double ServiceFixture::now() const { return monotonic() - start_; }

double ServiceFixture::appCpuSeconds() const
{
    // Fields 14 and 15 of /proc/PID/stat: user and system time in ticks.
    FILE* f = fopen(("/proc/" + std::to_string(pid_) + "/stat").c_str(), "r");
    if (!f) return -1;
    char buf[1024];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    const char* p = strrchr(buf, ')');  // the name may hold blanks
    // Parsing starts two characters after the bracket, at field 3. Eleven skipped conversions
    // cover fields 3 to 13, leaving 14 and 15 to be stored.
    unsigned long utime = 0, stime = 0;
    if (!p ||
        sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
        return -1;
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

bool ServiceFixture::awaitStderr(const std::string& needle, double seconds)
{
    return awaitStderrCount(needle, 1, seconds);
}

// Text is kept in appStderr, so the count covers everything read since the start; to wait for a
// new occurrence, ask for one more than stderrCount gives. Before TearDown only this drains the
// pipe, and an application that fills it blocks.
bool ServiceFixture::awaitStderrCount(const std::string& needle, size_t count, double seconds)
{
    return runUntil(
        [&] {
            char buf[65536];
            ssize_t n;
            while (errFromApp_ >= 0 && (n = read(errFromApp_, buf, sizeof buf)) > 0)
                appStderr.append(buf, size_t(n));
            return stderrCount(needle) >= count;
        },
        seconds);
}

size_t ServiceFixture::stderrCount(const std::string& needle) const
{
    size_t count = 0;
    // Matches do not overlap: "aa" counts twice in "aaaa". The needle must not be empty, or the
    // position would never advance.
    for (size_t at = appStderr.find(needle); at != std::string::npos;
         at = appStderr.find(needle, at + needle.size()))
        count++;
    return count;
}

namespace {

Eina_Bool quitLoop(void*)
{
    ecore_main_loop_quit();
    // Renewed because one timer serves every turn of the loop in runUntil.
    return ECORE_CALLBACK_RENEW;
}

}  // namespace

// The condition is checked before the first turn, so one already met returns without running the
// loop, and once more after the last turn, even when the deadline has passed.
bool ServiceFixture::runUntil(const std::function<bool()>& done, double seconds)
{
    double deadline = monotonic() + seconds;
    // The loop is left every few milliseconds to look at the condition.
    Ecore_Timer* tick = ecore_timer_add(0.002, quitLoop, nullptr);
    bool ok = false;
    while (!(ok = done()) && monotonic() < deadline) ecore_main_loop_begin();
    ecore_timer_del(tick);
    return ok;
}

// Takes the oldest matching line out of the queue and leaves the others for later calls; a timeout
// gives an empty string. The prefix is plain text, so "action 1" also matches "action 12".
std::string ServiceFixture::awaitLine(const std::string& prefix, double seconds)
{
    std::string found;
    runUntil(
        [&] {
            for (auto it = lines.begin(); it != lines.end(); ++it)
                if (it->rfind(prefix, 0) == 0) {
                    found = *it;
                    lines.erase(it);
                    return true;
                }
            return false;
        },
        seconds);
    return found;
}

// Counts all replies since the last barrier(), which empties the list.
bool ServiceFixture::awaitReplies(size_t n, double seconds)
{
    return runUntil([&] { return replies.size() >= n; }, seconds);
}

void ServiceFixture::idle(double seconds)
{
    runUntil([] { return false; }, seconds);
}

void ServiceFixture::onMessage(int, const char* sender, const char*, bool, bundle* msg, void* data)
{
    auto* self = static_cast<ServiceFixture*>(data);
    Reply r;
    r.sender = sender;
    r.at = self->now();
    bundle_foreach(msg, collectValue, &r);
    self->replies.push_back(r);
}

void ServiceFixture::sendRequest(const Request& r, const char* senderAppId)
{
    bundle* b = bundle_create();
    ASSERT_NE(b, nullptr);
    if (r.hasActionId) bundle_add_str(b, "actionId", r.actionId.c_str());
    bundle_add_str(b, "actionType", r.actionType.c_str());
    bundle_add_str(b, "actionParams", r.actionParams.c_str());
    if (r.hasRequestId) bundle_add_byte(b, "requestId", r.requestId.data(), r.requestId.size());
    if (r.extra) r.extra(b);
    // The other identity is set only around the send and restored before the assertion, which
    // leaves the function on failure.
    if (senderAppId) setenv("MSGPORT_APP_ID", senderAppId, 1);
    int rc = message_port_send_message(appId.c_str(), kPort, b);
    setenv("MSGPORT_APP_ID", KOVRA_SERVICE_APP_ID, 1);
    bundle_free(b);
    ASSERT_EQ(rc, 0);
}

// Returns the replies that came before the barrier's own: A, B, barrier, C gives A and B, and C is
// dropped with the rest. The application must have no state callback registered, since the barrier
// expects the error reply for that case. If its reply never comes, all replies so far are returned
// and the test fails.
std::vector<Reply> ServiceFixture::barrier()
{
    Request r;
    r.actionId = "getAppContext";
    r.requestId = idBytes(kBarrierId);
    sendRequest(r);
    std::vector<Reply> before;
    bool seen = runUntil(
        [&] {
            for (const auto& reply : replies)
                if (reply.bytes.count("requestId") &&
                    reply.bytes.at("requestId") == idBytes(kBarrierId))
                    return true;
            return false;
        },
        5);
    EXPECT_TRUE(seen) << "barrier reply missing";
    for (const auto& reply : replies) {
        if (reply.bytes.count("requestId") && reply.bytes.at("requestId") == idBytes(kBarrierId)) {
            EXPECT_EQ(reply.str.count("status_msg") ? reply.str.at("status_msg") : "",
                      "App state request callback not registered");
            break;
        }
        before.push_back(reply);
    }
    replies.clear();
    return before;
}

}  // namespace kovra_test
