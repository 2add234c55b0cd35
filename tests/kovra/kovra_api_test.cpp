// The exported functions within one process: results and log lines of the
// calls that need no service, and the arguments the library must refuse.
#include <gtest/gtest.h>

#include <Ecore.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <string>
#include <vector>

#include "dlog.h"
#include "kovra.h"
#include "skovra.h"

namespace {

// Removes a scratch directory and everything below it.
int removeTree(const std::string& path)
{
    // FTW_DEPTH visits a directory after its contents, so remove() finds it empty. FTW_PHYS keeps
    // the walk from following symbolic links, so a link is deleted and its target is left alone.
    // The first nonzero result from remove() stops the walk and is returned; 16 limits the
    // directories held open at once.
    return nftw(
        path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); },
        16, FTW_DEPTH | FTW_PHYS);
}

// One captured log call, with its own copies of the strings so that they can be compared after the
// call has returned.
struct Line {
    log_priority prio;
    std::string tag;
    std::string msg;
};

// `data` is the fixture's `lines` vector, passed in by SetUp, so the sink must be detached before
// the fixture is destroyed.
void capture(log_priority prio, const char* tag, const char* msg, void* data)
{
    static_cast<std::vector<Line>*>(data)->push_back({prio, tag, msg});
}

// Gives each test its own scratch directory, message port settings and log capture. The library is
// left uninitialised, so tests call kovra_initialize themselves and may end in either state.
class KovraApi : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the generated name over the X's, so this has to be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/kovra-api-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        setenv("MSGPORT_RUNTIME_DIR", (dir + "/run").c_str(), 1);
        setenv("MSGPORT_APP_ID", "org.example.api-test", 1);
        setenv("ECORE_NO_SYSTEM_MODULES", "1", 1);
        ASSERT_TRUE(ecore_init());
        // The final 0 sends lines to the sink alone; with 1 they would also go to standard error.
        dlog_set_sink(capture, &lines, 0);
    }
    void TearDown() override
    {
        // Runs while the event loop library is still up and before the directory holding the
        // port's socket is deleted. It is harmless if the test never initialised or has already
        // torn down.
        kovra_deinitialize();
        dlog_set_sink(nullptr, nullptr, 1);
        ecore_shutdown();
        EXPECT_EQ(removeTree(dir), 0);
    }
    // The log lines since the last call, as "D message" / "E message".
    std::vector<std::string> take()
    {
        // Any other priority becomes "? ", which matches no expected line and so fails the
        // comparison. Clearing the list makes each check cover only the calls made since the
        // previous one.
        std::vector<std::string> out;
        for (const auto& l : lines) {
            EXPECT_EQ(l.tag, "KOVRA-APPSDK");
            out.push_back(std::string(l.prio == DLOG_DEBUG   ? "D "
                                      : l.prio == DLOG_ERROR ? "E "
                                                             : "? ") +
                          l.msg);
        }
        lines.clear();
        return out;
    }

    std::string dir;
    std::vector<Line> lines;
};

// These callbacks only need to be non-null: no request is delivered in these tests, so neither is
// expected to run.
void onAction(void*, bundle*, void*) {}
void onState(void*, void*) {}

using Lines = std::vector<std::string>;

}  // namespace

TEST_F(KovraApi, OneClientObjectPerProcess)
{
    kovra::Skovra* first = kovra::Skovra::getInstance();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(kovra::Skovra::getInstance(), first);
}

TEST_F(KovraApi, EverythingButUnsetAndNameLookupNeedsInitialisation)
{
    int local = 0;
    // Starts as a non-null pointer so that the later null check proves the failing call cleared
    // its output.
    char* name = reinterpret_cast<char*>(&local);
    EXPECT_EQ(kovra_set_action_execution_cb("play", onAction, nullptr),
              KOVRA_ERROR_OPERATION_FAILED);
    EXPECT_EQ(kovra_set_app_state_request_cb(onState, nullptr), KOVRA_ERROR_OPERATION_FAILED);
    EXPECT_EQ(kovra_complete_action_execution(&local, "r"), KOVRA_ERROR_OPERATION_FAILED);
    EXPECT_EQ(kovra_complete_app_state_request(&local, "c"), KOVRA_ERROR_OPERATION_FAILED);
    EXPECT_EQ(take(), (Lines{"E Kovra is not initialized", "E Kovra is not initialized",
                             "E Kovra is not initialized", "E Kovra is not initialized"}));
    // The unset calls return nothing, so the log is the only evidence that they went ahead without
    // initialisation.
    kovra_unset_action_execution_cb("play");
    kovra_unset_app_state_request_cb();
    EXPECT_EQ(take(), (Lines{"D 'play' Action Execution cb has been unset",
                             "D App State Request Cb has been unset"}));
    EXPECT_EQ(kovra_get_action_name(&local, &name), KOVRA_ERROR_OPERATION_FAILED);
    EXPECT_EQ(name, nullptr);
    // Tearing down what was never set up does nothing and says nothing.
    take();
    // The take() above discards whatever the name lookup logged, so the empty list below speaks
    // for this call alone.
    kovra_deinitialize();
    EXPECT_EQ(take(), Lines{});
}

TEST_F(KovraApi, InitialisesOnceAndTearsDownCompletely)
{
    unsetenv("MSGPORT_APP_ID");
    EXPECT_EQ(kovra_initialize(), KOVRA_ERROR_PORT_REGISTRATION_FAILED);
    // The code, then what to do about it.
    EXPECT_EQ(take(), (Lines{"E message_port_register_local_port error: -1004",
                             "E no application id: set MSGPORT_APP_ID"}));
    setenv("MSGPORT_APP_ID", "org.example.api-test", 1);

    // Returning NONE here, not ALREADY_INITIALIZED, also shows that the failed attempt left
    // nothing half set up.
    EXPECT_EQ(kovra_initialize(), KOVRA_ERROR_NONE);
    EXPECT_EQ(kovra_initialize(), KOVRA_ERROR_ALREADY_INITIALIZED);
    EXPECT_EQ(take(), (Lines{"D Skovra is initialized", "E Skovra has been already initialized"}));
    // The port appears as a socket file named "<application id>:<port name>" in the runtime
    // directory, so its presence shows from outside whether the port is registered.
    const std::string socket = dir + "/run/org.example.api-test:KOVRA_APP_SDK_PORT_516";
    struct stat st;
    EXPECT_EQ(stat(socket.c_str(), &st), 0);

    EXPECT_EQ(kovra_set_action_execution_cb("play", onAction, nullptr), KOVRA_ERROR_NONE);
    // A null callback counts as a request to unset: it succeeds and logs the same line as the
    // unset function.
    EXPECT_EQ(kovra_set_action_execution_cb("play", nullptr, nullptr), KOVRA_ERROR_NONE);
    EXPECT_EQ(kovra_set_app_state_request_cb(onState, nullptr), KOVRA_ERROR_NONE);
    EXPECT_EQ(kovra_set_app_state_request_cb(nullptr, nullptr), KOVRA_ERROR_NONE);
    EXPECT_EQ(take(), (Lines{"D 'play' Action Execution cb has been set",
                             "D 'play' Action Execution cb has been unset",
                             "D App State Request cb has been set",
                             "D App State Request Cb has been unset"}));
    // Before any request no client is connected.
    int local = 0;
    // The error code is the same as before initialisation; only the logged message tells the two
    // refusals apart.
    EXPECT_EQ(kovra_complete_action_execution(&local, "r"), KOVRA_ERROR_OPERATION_FAILED);
    EXPECT_EQ(take(), Lines{"E Kovra Client is not connected"});

    kovra_deinitialize();
    EXPECT_EQ(take(), Lines{"D Skovra is deinitialized"});
    EXPECT_NE(stat(socket.c_str(), &st), 0);
    EXPECT_EQ(kovra_set_action_execution_cb("play", onAction, nullptr),
              KOVRA_ERROR_OPERATION_FAILED);
    // A second start after a teardown must work too; TearDown ends this one.
    EXPECT_EQ(kovra_initialize(), KOVRA_ERROR_NONE);
}

TEST_F(KovraApi, RefusesArgumentsItCannotUse)
{
    ASSERT_EQ(kovra_initialize(), KOVRA_ERROR_NONE);
    EXPECT_EQ(kovra_set_action_execution_cb(nullptr, onAction, nullptr),
              KOVRA_ERROR_OPERATION_FAILED);
    // There is no result to check: the call only has to survive a null name.
    kovra_unset_action_execution_cb(nullptr);
    int local = 7;
    char* name = reinterpret_cast<char*>(&local);
    // Null, the address of an int that was never issued as a handler, and an address one byte into
    // it, which is misaligned as well.
    void* handlers[] = {nullptr, &local, reinterpret_cast<char*>(&local) + 1};
    for (void* h : handlers) {
        // Set again on each pass, or the null left by the previous handler would satisfy the
        // check.
        name = reinterpret_cast<char*>(&local);
        EXPECT_EQ(kovra_get_action_name(h, &name), KOVRA_ERROR_OPERATION_FAILED);
        EXPECT_EQ(name, nullptr);
    }
    EXPECT_EQ(kovra_get_action_name(&local, nullptr), KOVRA_ERROR_OPERATION_FAILED);
    // `local` served both as a false handler and as the old target of `name`; still being 7 shows
    // that nothing was written through either.
    EXPECT_EQ(local, 7);
}
