// End-to-end tests: this process is the service, the test application (a
// child process on its own Ecore main loop with libkovra-client) serves the
// requests. Replies are checked as the service receives them.
#include "service_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

using namespace kovra_test;

namespace {

// Kept as text because it is compared with the result codes inside the lines the application
// prints.
const char* const kFailed = "-2147483647";  // KOVRA_ERROR_OPERATION_FAILED

// Looks a text value up without inserting it, and gives a marker for a missing key, so a
// comparison can tell "key not sent" from "key sent with an empty value".
std::string str(const Reply& r, const std::string& key)
{
    auto it = r.str.find(key);
    return it == r.str.end() ? "<absent>" : it->second;
}

// The same lookup for byte values. They are held as std::string with their own length, so zero
// bytes inside an id or a chunk take part in the comparison.
std::string bytes(const Reply& r, const std::string& key)
{
    auto it = r.bytes.find(key);
    return it == r.bytes.end() ? "<absent>" : it->second;
}

// Checks a complete failure reply. emptyKey is the key that would have carried the answer:
// "result" for an action, "appContext" for an app state request. It must be present but empty.
void expectFailure(const Reply& r, const std::string& msg, const std::string& emptyKey,
                   const std::string& requestId)
{
    EXPECT_EQ(r.sender, "org.example.kovra-test");
    // Comparing whole vectors pins the order of the keys as well as the set, so an additional key
    // fails too.
    EXPECT_EQ(r.keys,
              (std::vector<std::string>{"status_code", "status_msg", emptyKey, "requestId"}));
    EXPECT_EQ(str(r, "status_code"), "ACTION_EXECUTION_FAILURE");
    EXPECT_EQ(str(r, "status_msg"), msg);
    EXPECT_EQ(str(r, emptyKey), "");
    EXPECT_EQ(bytes(r, "requestId"), requestId);
}

// Checks the replies against the chunk sizes expected for text.
void expectChunks(const std::vector<Reply>& got, const std::string& text,
                  const std::vector<size_t>& sizes, const std::string& requestId)
{
    // Has to be an ASSERT: the loop indexes sizes with the index of got. It ends this helper
    // alone; the calling test carries on.
    ASSERT_EQ(got.size(), sizes.size());
    size_t off = 0;
    for (size_t i = 0; i < got.size(); i++) {
        const Reply& r = got[i];
        SCOPED_TRACE("chunk " + std::to_string(i));
        EXPECT_EQ(r.keys, (std::vector<std::string>{"status_code", "requestId", "last_chunk",
                                                    "chunk_result"}));
        EXPECT_EQ(str(r, "status_code"), "ACTION_EXECUTION_SUCCESS");
        EXPECT_EQ(bytes(r, "requestId"), requestId);
        // The flag is "true" on the final reply and "false" on those before it. For 10000 bytes in
        // three chunks that is false, false, true.
        EXPECT_EQ(str(r, "last_chunk"), i + 1 == got.size() ? "true" : "false");
        // Stops at the first chunk of the wrong length, since off would no longer match the
        // received data and each later chunk would be reported as wrong too.
        ASSERT_EQ(bytes(r, "chunk_result").size(), sizes[i]);
        EXPECT_EQ(bytes(r, "chunk_result"), text.substr(off, sizes[i]));
        off += sizes[i];
    }
    // Guards the expectation itself: sizes must add up to the length of text, otherwise a tail of
    // the text would go unchecked.
    EXPECT_EQ(off, text.size());
}

// "len_3584_inside": the result form and where the completion happens.
template <typename P>
std::string caseName(const ::testing::TestParamInfo<P>& p)
{
    std::string name = std::get<0>(p.param).form;
    // GoogleTest accepts only letters, digits and underscores in a parameterised test name, so the
    // colon of "len:3584" has to be replaced.
    for (auto& ch : name)
        if (ch == ':') ch = '_';
    return name + (std::get<1>(p.param) ? "_inside" : "_later");
}

// Sets just the name and the id; the other fields keep the defaults of Request, and tests change
// them on the returned copy.
Request action(const std::string& name, uint64_t id)
{
    Request r;
    r.actionId = name;
    r.requestId = idBytes(id);
    return r;
}

// The name is what makes this an app state request; it has to match exactly, which the Dispatch
// tests verify with near misses.
Request appState(uint64_t id)
{
    Request r;
    r.actionId = "getAppContext";
    r.requestId = idBytes(id);
    return r;
}

}  // namespace

// ---------------------------------------------------------------------------
// Results of every interesting size, completed inside the callback or later.

struct ResultCase {
    const char* form;           // the test application's result
    std::string text;           // what the service must reassemble
    // The lengths must sum to text.size(). An empty list means that no reply at all is expected.
    std::vector<size_t> sizes;  // the chunks it must see
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ResultCase. It keeps failure output down to the short form instead of a dump of the object.
void PrintTo(const ResultCase& c, std::ostream* os) { *os << c.form; }

class ResultChunks : public ServiceFixture,
                     public ::testing::WithParamInterface<std::tuple<ResultCase, bool>> {};

// Runs one result through both completion paths. With inside set, the application is told
// beforehand to complete from its callback; otherwise the callback returns first and a separate
// command completes the request. The service must see the same chunks either way.
TEST_P(ResultChunks, ArriveInOrderWithRequestId)
{
    const ResultCase& c = std::get<0>(GetParam());
    const bool inside = std::get<1>(GetParam());
    startApp();
    confirm("reg play", "rc reg 0");
    // Must be confirmed before the request goes out, or the callback could run without knowing
    // that it should complete.
    if (inside) confirm(std::string("auto ") + c.form, "ok auto");
    // All eight bytes differ, so a swapped, shortened or shifted id cannot pass unnoticed.
    const std::string id = idBytes(0x1122334455667788ULL);
    sendRequest(action("play", 0x1122334455667788ULL));
    // Each parameter is listed as name:kind:length, with kind 1 for text and 2 for bytes. "play"
    // gives actionId:1:4 and the eight id bytes give requestId:2:8. The 2 after "action" is the
    // handler, the first one given out after a start.
    ASSERT_EQ(awaitLine("action "),
              "action 2 play params actionId:1:4,actionType:1:4,actionParams:1:6,requestId:2:8");
    if (inside)
        EXPECT_EQ(awaitLine("rc auto"), "rc auto 0");
    else {
        command(std::string("complete ") + c.form);
        EXPECT_EQ(awaitLine("rc complete"), "rc complete 0");
    }
    expectChunks(barrier(), c.text, c.sizes, id);
}

// Seven results times two completion paths make 14 tests. The sizes sit around the 3584-byte chunk
// limit: 3585 splits into 3584 + 1, 7168 into two full chunks with no empty one after them, and
// 10000 into 3584 + 3584 + 2832. A null result arrives as the four-byte text "null".
INSTANTIATE_TEST_SUITE_P(
    Sizes, ResultChunks,
    ::testing::Combine(
        ::testing::Values(ResultCase{"empty", "", {}}, ResultCase{"len:1", patternText(1), {1}},
                          ResultCase{"len:3584", patternText(3584), {3584}},
                          ResultCase{"len:3585", patternText(3585), {3584, 1}},
                          ResultCase{"len:7168", patternText(7168), {3584, 3584}},
                          ResultCase{"len:10000", patternText(10000), {3584, 3584, 2832}},
                          ResultCase{"null", "null", {4}}),
        ::testing::Bool()),
    caseName<ResultChunks::ParamType>);

// ---------------------------------------------------------------------------
// Deferred delivery: a callback registered shortly after the request.

class ActionFlow : public ServiceFixture {};

// The request arrives while no callback exists and is held until the registration 50 ms later.
// That is well within the roughly 120 ms after which the next test expects a failure.
TEST_F(ActionFlow, RegistrationAfter50msGetsTheCopiedRequest)
{
    startApp();
    Request r = action("play", 77);
    r.extra = [](bundle* b) {
        bundle_add_str(b, "extraStr", "x");
        // The zero in the middle shows that the copy goes by the stated length: treated as a C
        // string, the value would end after one byte instead of giving blob:2:3.
        bundle_add_byte(b, "blob", "\x01\x00\x02", 3);
        const char* items[] = {"a", "b"};
        bundle_add_str_array(b, "list", items, 2);
    };
    confirm("reg_after play 50", "ok reg_after");
    sendRequest(r);
    EXPECT_EQ(awaitLine("rc reg"), "rc reg 0");
    // The copy keeps text values and byte values with their own length; the
    // array is not copied.
    ASSERT_EQ(awaitLine("action "),
              "action 2 play params actionId:1:4,actionType:1:4,"
              "actionParams:1:6,requestId:2:8,extraStr:1:1,blob:2:3");
    // Asked before completing, because a completed handler no longer has a name to return.
    command("name");
    EXPECT_EQ(awaitLine("name "), "name 0 play");
    command("complete text:deferred");
    EXPECT_EQ(awaitLine("rc complete"), "rc complete 0");
    expectChunks(barrier(), "deferred", {8}, idBytes(77));
}

TEST_F(ActionFlow, RegistrationAfter200msIsTooLate)
{
    startApp();
    confirm("reg_after play 200", "ok reg_after");
    // Taken before sending, so the measured time covers the whole wait.
    double sent = now();
    sendRequest(action("play", 78));
    ASSERT_TRUE(awaitReplies(1));
    expectFailure(replies[0], "Action Execution callback not registered", "result", idBytes(78));
    // Six firings of 20 ms each.
    EXPECT_GE(replies[0].at - sent, 0.11);
    EXPECT_EQ(awaitLine("rc reg"), "rc reg 0");
    // Gives a request that was wrongly kept the time to reach the callback that has just been
    // registered.
    idle(0.1);
    // rfind with position 0 tests for a prefix: it returns 0 exactly when the line starts with
    // "action".
    for (const auto& l : lines) EXPECT_NE(l.rfind("action", 0), 0u) << l;
}

// A request for an action without a callback is looked at five times, 20 ms
// apart; the sixth firing of the timer gives up. A registration just before
// the fifth look is served; one between the fifth look and the sixth firing
// is not. Each firing logs one debug line, which pins their number.
TEST_F(ActionFlow, FiveLooksFindALateRegistrationAndTheSixthFiringGivesUp)
{
    struct Case {
        int registerAfterMs;
        bool served;
        size_t firings;
    };
    const char* const kFiring = "_actionExecutionFireCb called";
    startApp({{}, true});
    uint64_t id = 100;
    for (const Case& c : {Case{90, true, 5}, Case{110, false, 6}}) {
        SCOPED_TRACE("registration after " + std::to_string(c.registerAfterMs) + " ms");
        confirm("unreg play", "ok unreg");
        awaitStderr("'play' Action Execution cb has been unset");
        appStderr.clear();
        replies.clear();
        // The registration's clock starts with the request's arrival: both
        // go out at once.
        command("reg_after play " + std::to_string(c.registerAfterMs));
        double sent = now();
        sendRequest(action("play", ++id));
        ASSERT_EQ(awaitLine("ok reg_after"), "ok reg_after");
        EXPECT_EQ(awaitLine("rc reg"), "rc reg 0");
        if (c.served) {
            EXPECT_NE(awaitLine("action 2 play"), "");
            confirm("complete text:late", "rc complete 0");
            expectChunks(barrier(), "late", {4}, idBytes(id));
        } else {
            ASSERT_TRUE(awaitReplies(1));
            expectFailure(replies[0], "Action Execution callback not registered", "result",
                          idBytes(id));
            EXPECT_GE(replies[0].at - sent, 0.11);
            idle(0.05);
            for (const auto& l : lines) EXPECT_NE(l.rfind("action", 0), 0u) << l;
        }
        EXPECT_TRUE(awaitStderrCount(kFiring, c.firings));
        idle(0.1);
        awaitStderrCount(kFiring, c.firings + 1, 0);
        EXPECT_EQ(stderrCount(kFiring), c.firings);
    }
}

TEST_F(ActionFlow, SecondRegistrationReplacesTheFirst)
{
    startApp();
    confirm("reg play", "rc reg 0");
    confirm("reg2 play", "rc reg 0");
    confirm("state on", "rc state 0");
    confirm("state2", "rc state 0");
    sendRequest(action("play", 1));
    // The prefix has no trailing space, so it matches the output of either callback, and the
    // comparison shows which one ran. The "state" lookups below work the same way.
    EXPECT_EQ(awaitLine("action"), "action2 second");
    sendRequest(appState(2));
    EXPECT_EQ(awaitLine("state"), "state2 second");
    // Removing the action by name leaves the other registrations alone.
    confirm("unreg play", "ok unreg");
    sendRequest(action("play", 3));
    ASSERT_TRUE(awaitReplies(1));
    expectFailure(replies[0], "Action Execution callback not registered", "result", idBytes(3));
    sendRequest(appState(4));
    EXPECT_EQ(awaitLine("state"), "state2 second");
}

// Registering a null callback succeeds with 0 and acts as a removal, so the request ends like one
// whose action was never registered.
TEST_F(ActionFlow, NullCallbackRemovesTheRegistration)
{
    startApp();
    confirm("reg play", "rc reg 0");
    confirm("regnull play", "rc reg 0");
    sendRequest(action("play", 5));
    ASSERT_TRUE(awaitReplies(1));
    expectFailure(replies[0], "Action Execution callback not registered", "result", idBytes(5));
}

TEST_F(ActionFlow, UnansweredRequestTimesOutAfter30s)
{
    startApp();
    confirm("reg play", "rc reg 0");
    double sent = now();
    sendRequest(action("play", 30));
    ASSERT_NE(awaitLine("action "), "");
    // The limit of 40 seconds must stay above the 30-second timeout under test and above the upper
    // bound checked below, or this wait would give up first.
    ASSERT_TRUE(awaitReplies(1, 40));
    expectFailure(replies[0], "Action execution request timed out", "result", idBytes(30));
    EXPECT_GE(replies[0].at - sent, 29.9);
    EXPECT_LT(replies[0].at - sent, 36.0);
    replies.clear();
    // The request has ended: a late completion finds nothing and sends nothing.
    command("complete text:late");
    // Completing an ended request still reports 0, so the return code does not prove delivery; the
    // empty barrier() at the end does.
    EXPECT_EQ(awaitLine("rc complete"), "rc complete 0");
    command("name");
    EXPECT_EQ(awaitLine("name "), std::string("name ") + kFailed + " (null)");
    EXPECT_TRUE(barrier().empty());
}

// The wait of a later request is a full 30 seconds from that request, even
// when an earlier request's wait ended part-way through.
TEST_F(ActionFlow, EachRequestWaitsItsOwnFull30s)
{
    startApp();
    confirm("reg play", "rc reg 0");
    sendRequest(action("play", 40));
    ASSERT_NE(awaitLine("action "), "");
    // Lets part of the first wait pass. If its timer kept running, the second request would time
    // out about 26 seconds after it was sent, below the 29.9 checked at the end.
    idle(4);
    command("complete text:done");
    EXPECT_EQ(awaitLine("rc complete"), "rc complete 0");
    ASSERT_TRUE(awaitReplies(1));
    replies.clear();
    double sent = now();
    sendRequest(action("play", 41));
    ASSERT_NE(awaitLine("action "), "");
    ASSERT_TRUE(awaitReplies(1, 40));
    expectFailure(replies[0], "Action execution request timed out", "result", idBytes(41));
    EXPECT_GE(replies[0].at - sent, 29.9);
    EXPECT_LT(replies[0].at - sent, 36.0);
}

TEST_F(ActionFlow, NewRequestSupersedesTheWaitingOne)
{
    startApp();
    confirm("reg play", "rc reg 0");
    confirm("state on", "rc state 0");
    // An app state request waits; an action request supersedes it: no timeout
    // reply comes 5 seconds later.
    sendRequest([] {
        Request r;
        r.actionId = "getAppContext";
        r.requestId = idBytes(1);
        return r;
    }());
    // App state and action requests draw handlers from one sequence: this one gets 2, and the two
    // actions that follow get 3 and 4.
    ASSERT_EQ(awaitLine("state "), "state 2");
    sendRequest(action("play", 2));
    ASSERT_NE(awaitLine("action 3 play"), "");
    sendRequest(action("play", 3));
    ASSERT_NE(awaitLine("action 4 play"), "");
    // Completes the superseded action. The call returns 0 but must send nothing, which the reply
    // count at the end confirms.
    command("complete_prev text:old");
    EXPECT_EQ(awaitLine("rc complete"), "rc complete 0");
    command("name_prev");
    EXPECT_EQ(awaitLine("name "), std::string("name ") + kFailed + " (null)");
    command("complete text:new");
    EXPECT_EQ(awaitLine("rc complete"), "rc complete 0");
    // Longer than the 5-second app state timeout, so a timer left over from the first request
    // would add a reply before the count is taken.
    idle(5.5);
    ASSERT_EQ(replies.size(), 1u);
    expectChunks(replies, "new", {3}, idBytes(3));
}

// The first completion ends the request. The second returns 0 as well, but no reply goes out and
// the handler has lost its name.
TEST_F(ActionFlow, SecondCompletionOfAHandlerSendsNothing)
{
    startApp();
    confirm("reg play", "rc reg 0");
    sendRequest(action("play", 9));
    ASSERT_NE(awaitLine("action "), "");
    command("complete text:first");
    EXPECT_EQ(awaitLine("rc complete"), "rc complete 0");
    command("complete text:second");
    EXPECT_EQ(awaitLine("rc complete"), "rc complete 0");
    command("name");
    EXPECT_EQ(awaitLine("name "), std::string("name ") + kFailed + " (null)");
    expectChunks(barrier(), "first", {5}, idBytes(9));
}

TEST_F(ActionFlow, LastResultOfAnEndingApplicationArrivesWhole)
{
    startApp();
    confirm("reg play", "rc reg 0");
    sendRequest(action("play", 12));
    ASSERT_NE(awaitLine("action "), "");
    // Far more than a socket buffer: most of it is still queued when the
    // application tears down.
    const size_t n = 600000;
    // Set before the command that ends the application, so that the flag is already in place when
    // the process exits.
    appEndsByItself = true;
    confirm("complete_and_exit len:" + std::to_string(n), "rc complete 0");
    // 600000 bytes make 167 full chunks and a rest of 1472, so 168 replies. n must not be a
    // multiple of 3584, or the line below would add a chunk of size zero that is never sent.
    std::vector<size_t> sizes(n / 3584, 3584);
    sizes.push_back(n % 3584);
    // Waits for a number of replies, since an application that is shutting down can no longer be
    // asked for anything.
    ASSERT_TRUE(awaitReplies(sizes.size()));
    expectChunks(replies, patternText(n), sizes, idBytes(12));
}

TEST_F(ActionFlow, FailedSendIsReportedToTheApplication)
{
    startApp();
    confirm("reg play", "rc reg 0");
    sendRequest(action("play", 4));
    ASSERT_NE(awaitLine("action "), "");
    // Closed after the request has been delivered, so it is the reply that finds no receiver.
    // Unlike a late completion, this one must return an error.
    closeServicePort();
    confirm("complete text:nobody-listens", std::string("rc complete ") + kFailed);
}

TEST_F(ActionFlow, HandlersNotGivenOutAreRefused)
{
    startApp();
    confirm("reg play", "rc reg 0");
    confirm("state on", "rc state 0");
    sendRequest(appState(1));
    ASSERT_EQ(awaitLine("state "), "state 2");
    // Tried while an app state request is waiting: all three attempts must fail without ending or
    // disturbing that wait.
    confirm("complete_state_bad",
            std::string("rc complete_state_bad ") + kFailed + " " + kFailed + " " + kFailed);
    // Supersedes the unanswered app state request, so no timeout reply for it turns up among the
    // replies checked at the end.
    sendRequest(action("play", 2));
    ASSERT_NE(awaitLine("action 3 play"), "");
    confirm("complete_bad",
            std::string("rc complete_bad ") + kFailed + " " + kFailed + " " + kFailed);
    // The real handler still completes its request.
    confirm("complete text:real", "rc complete 0");
    // Tests that set the app state callback remove it before they call barrier(); keep that order
    // when adding one.
    confirm("state unset", "ok state");
    expectChunks(barrier(), "real", {4}, idBytes(2));
}

TEST_F(ActionFlow, RequestFromAnotherApplicationIsDropped)
{
    startApp();
    confirm("reg play", "rc reg 0");
    // With automatic completion on, a request that slipped through would produce a reply as well
    // as an "action" line, so both checks below can catch it.
    confirm("auto text:x", "ok auto");
    sendRequest(action("play", 1), "org.example.intruder");
    EXPECT_TRUE(barrier().empty());
    for (const auto& l : lines) EXPECT_NE(l.rfind("action", 0), 0u) << l;
    // Nothing changed: the next handler is still the first one.
    sendRequest(action("play", 2));
    // A dropped request must not use up a handler; otherwise this line would read "action 3 play".
    EXPECT_NE(awaitLine("action 2 play"), "");
}

// Shuts the client down and starts it again within the same process. Both kinds of callback must
// be gone and the handler sequence must begin again.
TEST_F(ActionFlow, ReinitialisationDropsRegistrationsAndRestartsHandlers)
{
    startApp();
    confirm("reg play", "rc reg 0");
    confirm("state on", "rc state 0");
    confirm("auto text:x", "ok auto");
    sendRequest(action("play", 1));
    // Uses up handler 2 before the restart, so that seeing 2 again at the end proves the sequence
    // was reset; without a reset it would have moved on.
    ASSERT_NE(awaitLine("action 2 play"), "");
    confirm("deinit", "rc deinit 0");
    confirm("init", "rc init 0");
    replies.clear();
    sendRequest(action("play", 2));
    ASSERT_TRUE(awaitReplies(1));
    expectFailure(replies[0], "Action Execution callback not registered", "result", idBytes(2));
    replies.clear();
    EXPECT_TRUE(barrier().empty());  // the app-state callback is gone too
    confirm("reg play", "rc reg 0");
    sendRequest(action("play", 3));
    EXPECT_NE(awaitLine("action 2 play"), "");
}

// ---------------------------------------------------------------------------
// App state requests.

struct ContextCase {
    // Used in both the "auto" and the "complete_state" command. There is no list of sizes as in
    // ResultCase, because a context is not split, whatever its length.
    const char* form;
    std::string text;
};
void PrintTo(const ContextCase& c, std::ostream* os) { *os << c.form; }

class AppStateReply : public ServiceFixture,
                      public ::testing::WithParamInterface<std::tuple<ContextCase, bool>> {};

// Same two completion paths as for action results, but the reply has its own form: a single
// message with appContext as text and no last_chunk, even for 10000 bytes.
TEST_P(AppStateReply, CarriesTheWholeContextInOneMessage)
{
    const ContextCase& c = std::get<0>(GetParam());
    const bool inside = std::get<1>(GetParam());
    startApp();
    confirm("state on", "rc state 0");
    if (inside) confirm(std::string("auto ") + c.form, "ok auto");
    sendRequest(appState(0xFEDCBA9876543210ULL));
    ASSERT_EQ(awaitLine("state "), "state 2");
    if (inside)
        EXPECT_EQ(awaitLine("rc auto"), "rc auto 0");
    else {
        command(std::string("complete_state ") + c.form);
        EXPECT_EQ(awaitLine("rc complete_state"), "rc complete_state 0");
    }
    confirm("state unset", "ok state");
    std::vector<Reply> got = barrier();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].keys, (std::vector<std::string>{"status_code", "appContext", "requestId"}));
    EXPECT_EQ(str(got[0], "status_code"), "ACTION_EXECUTION_SUCCESS");
    EXPECT_EQ(str(got[0], "appContext"), c.text);
    EXPECT_EQ(bytes(got[0], "requestId"), idBytes(0xFEDCBA9876543210ULL));
}

// Four contexts times two completion paths make eight tests. The 10000-byte one would need three
// chunks as an action result.
INSTANTIATE_TEST_SUITE_P(
    Contexts, AppStateReply,
    ::testing::Combine(::testing::Values(ContextCase{"text:playing", "playing"},
                                         ContextCase{"len:10000", patternText(10000)},
                                         ContextCase{"null", "null"}, ContextCase{"empty", ""}),
                       ::testing::Bool()),
    caseName<AppStateReply::ParamType>);

class AppStateFlow : public ServiceFixture {};

// Covers both ways of having no callback: never set, and set and then removed. The sender must get
// the same failure for each, with its own id.
TEST_F(AppStateFlow, WithoutCallbackTheSenderGetsAFailureAtOnce)
{
    startApp();
    sendRequest(appState(42));
    ASSERT_TRUE(awaitReplies(1));
    expectFailure(replies[0], "App state request callback not registered", "appContext",
                  idBytes(42));
    // The same after a callback was set and removed with a null callback.
    confirm("state on", "rc state 0");
    confirm("state off", "rc state 0");
    replies.clear();
    sendRequest(appState(43));
    ASSERT_TRUE(awaitReplies(1));
    expectFailure(replies[0], "App state request callback not registered", "appContext",
                  idBytes(43));
}

TEST_F(AppStateFlow, UnansweredRequestTimesOutAfter5s)
{
    startApp();
    confirm("state on", "rc state 0");
    double sent = now();
    sendRequest(appState(5));
    ASSERT_EQ(awaitLine("state "), "state 2");
    // The limit lies above both the 5-second timeout and the upper bound of 9 seconds, so a slow
    // timeout is reported by the bound and not as a missing reply.
    ASSERT_TRUE(awaitReplies(1, 10));
    expectFailure(replies[0], "App state request execution timed out", "appContext", idBytes(5));
    EXPECT_GE(replies[0].at - sent, 4.9);
    EXPECT_LT(replies[0].at - sent, 9.0);
    replies.clear();
    command("complete_state text:late");
    EXPECT_EQ(awaitLine("rc complete_state"), "rc complete_state 0");
    confirm("state unset", "ok state");
    EXPECT_TRUE(barrier().empty());
}

// A later app state request waits its own full 5 seconds, even though the
// wait of the one it superseded began earlier.
TEST_F(AppStateFlow, EachRequestWaitsItsOwnFull5s)
{
    startApp();
    confirm("state on", "rc state 0");
    sendRequest(appState(7));
    ASSERT_EQ(awaitLine("state "), "state 2");
    idle(2);
    double sent = now();
    sendRequest(appState(8));
    ASSERT_EQ(awaitLine("state "), "state 3");
    ASSERT_TRUE(awaitReplies(1, 10));
    expectFailure(replies[0], "App state request execution timed out", "appContext", idBytes(8));
    EXPECT_GE(replies[0].at - sent, 4.9);
    EXPECT_LT(replies[0].at - sent, 9.0);
    idle(0.5);
    EXPECT_EQ(replies.size(), 1u) << "the superseded request timed out too";
}

// Removing the callback does not cancel a request already handed out. The application can no
// longer complete it, but the sender still gets the timeout failure carrying its id.
TEST_F(AppStateFlow, RemovingTheCallbackLeavesTheWaitToTimeOut)
{
    startApp();
    confirm("state on", "rc state 0");
    sendRequest(appState(6));
    ASSERT_EQ(awaitLine("state "), "state 2");
    confirm("state unset", "ok state");
    // The error differs from kFailed: the call is refused because no callback is set, although the
    // handler was given out and its wait is still running.
    confirm("complete_state text:too-late",
            "rc complete_state -2147483646");  // KOVRA_ERROR_INFO_NULL
    ASSERT_TRUE(awaitReplies(1, 10));
    expectFailure(replies[0], "App state request execution timed out", "appContext", idBytes(6));
}

// Completes each kind of request with the call meant for the other kind. The wrong call must fail
// and leave the wait intact, so that the right call still succeeds with the same handler.
TEST_F(AppStateFlow, HandlersOfTheOtherKindAreRefused)
{
    startApp();
    confirm("state on", "rc state 0");
    confirm("reg play", "rc reg 0");
    sendRequest(appState(1));
    ASSERT_EQ(awaitLine("state "), "state 2");
    command("name");
    EXPECT_EQ(awaitLine("name "), "name 0 getAppContext");
    // An action completion finds the entry but no running action wait.
    command("complete text:wrong");
    EXPECT_EQ(awaitLine("rc complete"), std::string("rc complete ") + kFailed);
    command("complete_state text:right");
    EXPECT_EQ(awaitLine("rc complete_state"), "rc complete_state 0");

    sendRequest(action("play", 2));
    ASSERT_EQ(awaitLine("action "),
              "action 3 play params actionId:1:4,actionType:1:4,"
              "actionParams:1:6,requestId:2:8");
    command("complete_state text:wrong");
    EXPECT_EQ(awaitLine("rc complete_state"), std::string("rc complete_state ") + kFailed);
    command("complete text:done");
    EXPECT_EQ(awaitLine("rc complete"), "rc complete 0");
    confirm("state unset", "ok state");
    std::vector<Reply> got = barrier();
    // Exactly two replies, in the order of the requests: the refused completions must not have
    // sent anything.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(str(got[0], "appContext"), "right");
    expectChunks({got[1]}, "done", {4}, idBytes(2));
}

// ---------------------------------------------------------------------------
// What the dispatch makes of a request's id and name.

class Dispatch : public ServiceFixture {};

TEST_F(Dispatch, EveryReplyEchoesTheRequestIdBytes)
{
    startApp();
    confirm("reg play", "rc reg 0");
    confirm("auto text:ok", "ok auto");
    // Covers both ends of the range, a lone top bit that signed handling could spoil, and eight
    // different bytes that would reveal a change of byte order.
    const uint64_t ids[] = {0, 1, 0x0102030405060708ULL, 0x8000000000000000ULL, UINT64_MAX};
    for (uint64_t id : ids) {
        SCOPED_TRACE(id);
        // Needed in each round: with the previous reply still in the list, awaitReplies(1) would
        // be satisfied at once and the old id compared.
        replies.clear();
        sendRequest(action("play", id));
        ASSERT_TRUE(awaitReplies(1));
        EXPECT_EQ(bytes(replies[0], "requestId"), idBytes(id));
    }
    // Without a requestId the replies carry eight zero bytes.
    replies.clear();
    Request r = action("play", 0);
    // Leaves the key out of the message altogether. That is accepted, unlike an id of the wrong
    // length, which the next test expects to be dropped.
    r.hasRequestId = false;
    sendRequest(r);
    ASSERT_TRUE(awaitReplies(1));
    // The length is given explicitly because a literal made of zero bytes would convert to an
    // empty string.
    EXPECT_EQ(bytes(replies[0], "requestId"), std::string(8, '\0'));
}

// An id must be eight bytes long if present, so four and nine are both refused, and a request
// without an actionId is refused too. Automatic completion is on, so an accepted request would
// show up as a reply.
TEST_F(Dispatch, MalformedRequestsAreDroppedWithoutAReply)
{
    startApp();
    confirm("reg play", "rc reg 0");
    confirm("auto text:ok", "ok auto");
    Request shortId = action("play", 0);
    shortId.requestId = "\x01\x02\x03\x04";
    Request longId = action("play", 0);
    longId.requestId = std::string(9, '\x05');
    Request noName = action("", 0);
    noName.hasActionId = false;
    for (const Request& r : {shortId, longId, noName}) sendRequest(r);
    EXPECT_TRUE(barrier().empty());
    for (const auto& l : lines) EXPECT_NE(l.rfind("action", 0), 0u) << l;
    // A well-formed request is served as usual afterwards.
    sendRequest(action("play", 8));
    ASSERT_TRUE(awaitReplies(1));
    EXPECT_EQ(bytes(replies[0], "requestId"), idBytes(8));
}

// With the app state callback set, a name matched too loosely would produce a "state" line instead
// of an "action" one. The names differ from the real one in case or by a trailing space.
TEST_F(Dispatch, OnlyTheExactAppStateNameIsAnAppStateRequest)
{
    startApp();
    confirm("state on", "rc state 0");
    for (const char* name : {"GetAppContext", "getAppContext ", "getappcontext"}) {
        SCOPED_TRACE(name);
        confirm(std::string("reg ") + name, "rc reg 0");
        // The requests are never completed; each new one supersedes the one still waiting.
        sendRequest(action(name, 1));
        std::string rest = awaitLine("action ");
        // Position 7 is just after "action ", so the next space ends the handler number and the
        // name starts behind it. This works for numbers of any length.
        rest = rest.substr(rest.find(' ', 7) + 1);
        // Cuts at the last " params " and not at the first space, which keeps the trailing space
        // of "getAppContext ": from "getAppContext  params ..." the first 14 characters remain.
        EXPECT_EQ(rest.substr(0, rest.rfind(" params ")), name);
        command("name");
        EXPECT_EQ(awaitLine("name "), std::string("name 0 ") + name);
    }
}
