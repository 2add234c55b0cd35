// The service side of the end-to-end tests: this process plays the
// voice-assistant service on a private runtime directory, starts the test
// application as a child process and talks to it through message ports
// (requests and replies) and pipes (commands and reports).
#ifndef KOVRA_TESTS_SERVICE_FIXTURE_H
#define KOVRA_TESTS_SERVICE_FIXTURE_H

#include <Ecore.h>
#include <gtest/gtest.h>

#include <sys/types.h>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bundle.h"

namespace kovra_test {

// One reply as the service received it.
struct Reply {
    std::string sender;
    std::vector<std::string> keys;           // in the order of the bundle
    std::map<std::string, std::string> str;  // string values
    std::map<std::string, std::string> bytes;
    double at = 0;  // seconds since the fixture started
};

// A request's values; requestId is added unless absent.
struct Request {
    std::string actionId;
    std::string actionType = "type";
    std::string actionParams = "params";
    bool hasActionId = true;
    bool hasRequestId = true;
    std::string requestId = std::string(8, '\0');
    std::function<void(bundle*)> extra;  // more values
};

// How the test application is started.
struct AppOptions {
    std::vector<std::string> env;  // more NAME=VALUE entries
    bool captureStderr = false;    // standard error to a pipe the test reads
};

std::string idBytes(uint64_t id);
// The deterministic text of the test application's "len:N".
std::string patternText(size_t n);

class ServiceFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    void startApp(const AppOptions& options = {});
    void command(const std::string& line);
    // Sends a command and waits for its report, which must be expect.
    void confirm(const std::string& line, const std::string& expect);
    // Runs the main loop until a report line starting with prefix arrives
    // (it is consumed and returned) or the time is up (empty result).
    std::string awaitLine(const std::string& prefix, double seconds = 5);
    // Runs the main loop until n replies are in or the time is up.
    bool awaitReplies(size_t n, double seconds = 5);
    void sendRequest(const Request& r, const char* senderAppId = nullptr);
    // Sends an app state request that no callback serves and waits for its
    // failure reply: every reply the application sent before is in by then.
    // Returns the replies that came before it and clears the list.
    std::vector<Reply> barrier();
    // Takes the service's port away, as if the service had ended.
    void closeServicePort();
    // Runs the loop for the given time.
    void idle(double seconds);
    double now() const;
    // CPU time the application has used so far, in seconds.
    double appCpuSeconds() const;
    // Reads the application's standard error (captureStderr) until text
    // holds needle or the time is up; everything read is in appStderr.
    bool awaitStderr(const std::string& needle, double seconds = 5);
    // The same, until needle occurs count times in appStderr.
    bool awaitStderrCount(const std::string& needle, size_t count, double seconds = 5);
    // Occurrences of needle in what was read of standard error so far.
    size_t stderrCount(const std::string& needle) const;
    int appStderrFd() const { return errFromApp_; }

    std::string appId;
    // Set by a test whose application ends on its own before teardown.
    bool appEndsByItself = false;
    std::vector<Reply> replies;
    std::vector<std::string> lines;
    std::string appStderr;

private:
    bool runUntil(const std::function<bool()>& done, double seconds);
    static void onMessage(int, const char*, const char*, bool, bundle*, void*);
    static Eina_Bool onOutput(void* data, Ecore_Fd_Handler* h);

    std::string dir_;
    int port_ = 0;
    pid_t pid_ = -1;
    int toApp_ = -1;
    int fromApp_ = -1;
    int errFromApp_ = -1;
    Ecore_Fd_Handler* fdHandler_ = nullptr;
    std::string pending_;
    double start_ = 0;
};

}  // namespace kovra_test

#endif
