// The application side of the end-to-end tests: a real Ecore program using
// libkovra-client, driven line by line through standard input and reporting
// every callback and result on standard output. It is not a test binary:
// it takes no options and refuses any with a usage line.
//
// Commands:
//   reg NAME | reg_after NAME MS | unreg NAME | regnull NAME | reg2 NAME
//   state on | state off | state unset | state2     (reg2, state2: other callbacks)
//   auto FORM | auto none        complete inside the callback (or not)
//   complete FORM | complete_prev FORM | complete_state FORM
//   complete_bad | complete_state_bad    complete with handlers not given out
//   complete_and_exit FORM               complete, then tear down and end
//   name | name_prev | init | deinit | quit
//   deinit_inside on|off                 tear down inside the action callback
//   exhaust_fds | release_fds            use up every file descriptor, or free them
//   setenv NAME=VALUE | unsetenv NAME    change this process's environment
//   block MS                             report, then keep the main loop busy
//                                        for MS milliseconds
// FORM: null | empty | len:N | text:WORDS
// Reports: "ready", "action ID NAME PARAMS KEYS", "state ID", "rc WHAT CODE",
//          "name CODE NAME", and "ok WHAT" for commands without a result.
// Every command reports, so the tests know it took effect before they send
// the next request.
#include <Ecore.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bundle.h"
#include "kovra.h"

namespace {

void* g_last = nullptr;  // handler of the latest callback
void* g_prev = nullptr;  // handler of the one before
std::string g_autoForm;  // completion inside the callback; empty: none
std::string g_input;
Ecore_Fd_Handler* g_in = nullptr;
bool g_deinitInside = false;  // the action callback tears the client down first
std::vector<int> g_spareFds;  // descriptors taken by exhaust_fds

void report(const std::string& line)
{
    std::string out = line + "\n";
    (void)!write(STDOUT_FILENO, out.data(), out.size());
}

// Result text of a FORM; *isNull tells the caller to pass a null pointer.
std::string makeText(const std::string& form, bool* isNull)
{
    *isNull = form == "null";
    if (form.rfind("len:", 0) == 0) {
        size_t n = strtoul(form.c_str() + 4, nullptr, 10);
        std::string s(n, '\0');
        for (size_t i = 0; i < n; i++) s[i] = char('A' + (i * 7 + i / 26) % 26);
        return s;
    }
    if (form.rfind("text:", 0) == 0) return form.substr(5);
    return std::string();
}

int handlerId(void* h) { return h ? *static_cast<int*>(h) : -1; }

void remember(void* handler)
{
    g_prev = g_last;
    g_last = handler;
}

int completeAction(void* handler, const std::string& form)
{
    bool isNull = false;
    std::string text = makeText(form, &isNull);
    return kovra_complete_action_execution(handler, isNull ? nullptr : text.c_str());
}

int completeState(void* handler, const std::string& form)
{
    bool isNull = false;
    std::string text = makeText(form, &isNull);
    return kovra_complete_app_state_request(handler, isNull ? nullptr : text.c_str());
}

// "key:type:size" for every value of the request, in order.
void describeValue(const char* key, const int type, const bundle_keyval_t* kv, void* data)
{
    auto* out = static_cast<std::string*>(data);
    size_t size = 0;
    void* val = nullptr;
    auto* v = const_cast<bundle_keyval_t*>(kv);
    if (!bundle_keyval_type_is_array(v)) bundle_keyval_get_basic_val(v, &val, &size);
    *out += std::string(out->empty() ? "" : ",") + key + ":" + std::to_string(type) + ":" +
            std::to_string(size);
}

void onAction(void* handler, bundle* params, void*)
{
    remember(handler);
    if (g_deinitInside) kovra_deinitialize();  // params must stay readable
    char* name = nullptr;
    char* args = nullptr;
    bundle_get_str(params, "actionId", &name);
    bundle_get_str(params, "actionParams", &args);
    std::string keys;
    bundle_foreach(params, describeValue, &keys);
    report("action " + std::to_string(handlerId(handler)) + " " + (name ? name : "(null)") + " " +
           (args && args[0] ? args : "-") + " " + keys);
    if (!g_autoForm.empty())
        report("rc auto " + std::to_string(completeAction(handler, g_autoForm)));
}

void onState(void* handler, void*)
{
    remember(handler);
    report("state " + std::to_string(handlerId(handler)));
    if (!g_autoForm.empty())
        report("rc auto " + std::to_string(completeState(handler, g_autoForm)));
}

// Second callbacks with their own user data, for replacing registrations.
const char kSecond[] = "second";

void onActionSecond(void* handler, bundle*, void* userData)
{
    remember(handler);
    report(std::string("action2 ") + static_cast<const char*>(userData));
}

void onStateSecond(void* handler, void* userData)
{
    remember(handler);
    report(std::string("state2 ") + static_cast<const char*>(userData));
}

struct Delayed {
    std::string name;
};

Eina_Bool registerLater(void* data)
{
    auto* d = static_cast<Delayed*>(data);
    report("rc reg " +
           std::to_string(kovra_set_action_execution_cb(d->name.c_str(), onAction, nullptr)));
    delete d;
    return ECORE_CALLBACK_CANCEL;
}

void reportName(void* handler)
{
    char* name = reinterpret_cast<char*>(1);
    int rc = kovra_get_action_name(handler, &name);
    report("name " + std::to_string(rc) + " " + (name ? name : "(null)"));
    free(name);
}

void runCommand(const std::string& line)
{
    size_t sp = line.find(' ');
    std::string cmd = line.substr(0, sp);
    std::string arg = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (cmd == "reg")
        report("rc reg " +
               std::to_string(kovra_set_action_execution_cb(arg.c_str(), onAction, nullptr)));
    else if (cmd == "reg2")
        report("rc reg " + std::to_string(kovra_set_action_execution_cb(
                               arg.c_str(), onActionSecond, const_cast<char*>(kSecond))));
    else if (cmd == "state2")
        report("rc state " + std::to_string(kovra_set_app_state_request_cb(
                                 onStateSecond, const_cast<char*>(kSecond))));
    else if (cmd == "regnull")
        report("rc reg " +
               std::to_string(kovra_set_action_execution_cb(arg.c_str(), nullptr, nullptr)));
    else if (cmd == "reg_after") {
        size_t sp2 = arg.find(' ');
        auto* d = new Delayed{arg.substr(0, sp2)};
        ecore_timer_add(atoi(arg.c_str() + sp2 + 1) / 1000.0, registerLater, d);
        report("ok reg_after");
    } else if (cmd == "unreg") {
        kovra_unset_action_execution_cb(arg.c_str());
        report("ok unreg");
    } else if (cmd == "state" && arg == "on")
        report("rc state " + std::to_string(kovra_set_app_state_request_cb(onState, nullptr)));
    else if (cmd == "state" && arg == "off")
        report("rc state " + std::to_string(kovra_set_app_state_request_cb(nullptr, nullptr)));
    else if (cmd == "state" && arg == "unset") {
        kovra_unset_app_state_request_cb();
        report("ok state");
    } else if (cmd == "auto") {
        g_autoForm = arg == "none" ? "" : arg;
        report("ok auto");
    } else if (cmd == "complete")
        report("rc complete " + std::to_string(completeAction(g_last, arg)));
    else if (cmd == "complete_and_exit") {
        // The last reply of a process that ends right away must still go out.
        report("rc complete " + std::to_string(completeAction(g_last, arg)));
        ecore_main_loop_quit();
    } else if (cmd == "complete_prev")
        report("rc complete " + std::to_string(completeAction(g_prev, arg)));
    else if (cmd == "complete_state")
        report("rc complete_state " + std::to_string(completeState(g_last, arg)));
    else if (cmd == "complete_bad" || cmd == "complete_state_bad") {
        // Handlers the library never gave out: null, another object, and a
        // pointer into the middle of a real handler.
        int other = 0;
        void* bad[] = {nullptr, &other, static_cast<char*>(g_last) + 1};
        std::string rcs;
        for (void* h : bad)
            rcs += " " + std::to_string(cmd == "complete_bad"
                                            ? kovra_complete_action_execution(h, "x")
                                            : kovra_complete_app_state_request(h, "x"));
        report("rc " + cmd + rcs);
    } else if (cmd == "name")
        reportName(g_last);
    else if (cmd == "name_prev")
        reportName(g_prev);
    else if (cmd == "init")
        report("rc init " + std::to_string(kovra_initialize()));
    else if (cmd == "deinit") {
        kovra_deinitialize();
        report("rc deinit 0");
    } else if (cmd == "deinit_inside") {
        g_deinitInside = arg == "on";
        report("ok deinit_inside");
    } else if (cmd == "exhaust_fds") {
        // A low limit, then every descriptor up to it.
        rlimit lim{};
        getrlimit(RLIMIT_NOFILE, &lim);
        lim.rlim_cur = std::min<rlim_t>(lim.rlim_cur, 256);
        setrlimit(RLIMIT_NOFILE, &lim);
        int fd;
        while ((fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0) g_spareFds.push_back(fd);
        report("ok exhaust_fds");
    } else if (cmd == "release_fds") {
        for (int fd : g_spareFds) close(fd);
        g_spareFds.clear();
        report("ok release_fds");
    } else if (cmd == "setenv") {
        size_t eq = arg.find('=');
        setenv(arg.substr(0, eq).c_str(), eq == std::string::npos ? "" : arg.c_str() + eq + 1, 1);
        report("ok setenv");
    } else if (cmd == "unsetenv") {
        unsetenv(arg.c_str());
        report("ok unsetenv");
    } else if (cmd == "block") {
        // Reported first: what peers write meanwhile waits in the sockets.
        report("ok block");
        usleep(useconds_t(atoi(arg.c_str())) * 1000);
    } else if (cmd == "quit")
        ecore_main_loop_quit();
    else
        report("unknown " + line);
}

Eina_Bool onInput(void*, Ecore_Fd_Handler*)
{
    char buf[4096];
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
        ecore_main_loop_quit();
        g_in = nullptr;
        return ECORE_CALLBACK_CANCEL;
    }
    g_input.append(buf, size_t(n));
    size_t nl;
    while ((nl = g_input.find('\n')) != std::string::npos) {
        std::string line = g_input.substr(0, nl);
        g_input.erase(0, nl + 1);
        runCommand(line);
    }
    return ECORE_CALLBACK_RENEW;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1) {
        fprintf(stderr, "usage: %s (takes no options; reads commands on standard input)\n",
                argv[0]);
        return 2;
    }
    if (!ecore_init()) return 2;
    int rc = kovra_initialize();
    report("ready " + std::to_string(rc));
    g_in =
        ecore_main_fd_handler_add(STDIN_FILENO, ECORE_FD_READ, onInput, nullptr, nullptr, nullptr);
    ecore_main_loop_begin();
    if (g_in) ecore_main_fd_handler_del(g_in);
    kovra_deinitialize();
    ecore_shutdown();
    return rc == KOVRA_ERROR_NONE ? 0 : 1;
}
