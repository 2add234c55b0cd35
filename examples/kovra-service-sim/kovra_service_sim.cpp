// kovra-service-sim: a stand-in for the voice-assistant service, for
// application developers testing their integration with libkovra-client.
//
// It sends one action execution request or one app state request to an
// application's port "KOVRA_APP_SDK_PORT_516", prints every reply as it
// arrives, reassembles chunked results and prints the outcome:
//   result: TEXT          the reassembled action result
//   appContext: TEXT      the app state
//   failure: STATUS_MSG   a failure reply
// Exit status: 0 success, 1 failure reply, 2 no (complete) answer in time,
// 3 usage or send error.
//
// It sends as the service (its own application id, --id): the id the
// application's library serves, KOVRA_SERVICE_APP_ID or the build's
// default. Simulators with different ids run side by side, each serving
// the applications that expect its id.
#include <Ecore.h>

#include <getopt.h>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bundle.h"
#include "message_port.h"

namespace {

// Runs one request and its answer through a single Ecore main loop: main registers a local port
// under this name, sends to the application's port of the same name, then waits while onReply and
// onTimeout decide when the loop ends. The outcome travels in a State that main owns and onReply
// receives as its data pointer. The port has to be registered before the request goes out, and the
// State has to outlive the registration.
const char* const kPort = "KOVRA_APP_SDK_PORT_516";

// The service's id as the library sees it: KOVRA_SERVICE_APP_ID, else the
// build's default.
std::string defaultServiceId()
{
    // A variable that is set but empty counts as unset. The macro of the same name supplies the
    // fallback.
    const char* id = getenv("KOVRA_SERVICE_APP_ID");
    return id && *id ? id : KOVRA_SERVICE_APP_ID;
}

// Message-port result codes with their names, for error messages.
const char* messagePortCodeName(int rc)
{
    switch (rc) {
        case MESSAGE_PORT_ERROR_NONE:
            return "MESSAGE_PORT_ERROR_NONE";
        case MESSAGE_PORT_ERROR_IO_ERROR:
            return "MESSAGE_PORT_ERROR_IO_ERROR";
        case MESSAGE_PORT_ERROR_OUT_OF_MEMORY:
            return "MESSAGE_PORT_ERROR_OUT_OF_MEMORY";
        case MESSAGE_PORT_ERROR_INVALID_PARAMETER:
            return "MESSAGE_PORT_ERROR_INVALID_PARAMETER";
        case MESSAGE_PORT_ERROR_PORT_NOT_FOUND:
            return "MESSAGE_PORT_ERROR_PORT_NOT_FOUND";
        case MESSAGE_PORT_ERROR_MAX_EXCEEDED:
            return "MESSAGE_PORT_ERROR_MAX_EXCEEDED";
        case MESSAGE_PORT_ERROR_RESOURCE_UNAVAILABLE:
            return "MESSAGE_PORT_ERROR_RESOURCE_UNAVAILABLE";
        case MESSAGE_PORT_ERROR_NO_APP_ID:
            return "MESSAGE_PORT_ERROR_NO_APP_ID";
        default:
            return "unknown code";
    }
}

// Holds the command line. The initialisers are the defaults that parse overwrites, so the
// environment is read for the id when the object is built, and --id replaces it afterwards.
struct Options {
    std::string app;
    std::string action;
    std::string type = "default";
    std::string params;
    bool appState = false;
    // Kept apart from requestId because every number, 0 included, is a valid id. Nothing sets it
    // back to true, so --no-request-id wins over --request-id in either order.
    bool hasRequestId = true;
    uint64_t requestId = 1;
    double timeout = 35;
    std::string id = defaultServiceId();
};

// Carries the answer so far from one onReply call to the next, and the verdict back to main.
struct State {
    uint64_t requestId = 0;
    std::string result;
    // Starts as the timeout status, so onTimeout can end the loop without touching the State.
    int exitCode = 2;
    bool done = false;
};

// Takes the stream because --help prints to stdout and a usage error to stderr. The one conversion
// in the text is filled with the build's default id, not with an environment override.
void usage(FILE* out)
{
    fprintf(out,
            "usage: kovra-service-sim --app APP_ID (--action NAME | --app-state)\n"
            "                         [--type TYPE] [--params TEXT] [--request-id N | "
            "--no-request-id]\n"
            "                         [--timeout SECONDS] [--id SERVICE_APP_ID]\n"
            "       kovra-service-sim --help | --version\n"
            "\n"
            "Plays the voice-assistant service: sends one request to the application\n"
            "APP_ID and prints every reply, then the outcome.\n"
            "\n"
            "  --app APP_ID         the application to ask (its MSGPORT_APP_ID)\n"
            "  --action NAME        an action execution request for action NAME\n"
            "  --app-state          an app state request\n"
            "  --type TYPE          the request's actionType (default: default)\n"
            "  --params TEXT        the request's actionParams\n"
            "  --request-id N       the request id (default 1; decimal or 0x hex)\n"
            "  --no-request-id      send no request id\n"
            "  --timeout SECONDS    wait this long for the answer (default 35)\n"
            "  --id SERVICE_APP_ID  this simulator's own application id (default:\n"
            "                       KOVRA_SERVICE_APP_ID, else %s); the\n"
            "                       application serves only the id its library\n"
            "                       expects. Simulators with different ids run side\n"
            "                       by side. --as is another name for it.\n"
            "\n"
            "Environment: MSGPORT_RUNTIME_DIR must match the application's.\n"
            "ECORE_NO_SYSTEM_MODULES=1 (set by the simulator when unset; set it for\n"
            "your application too) keeps Ecore from loading its system modules, which\n"
            "print D-Bus errors on machines without a D-Bus system bus. DLOG_LEVEL=debug\n"
            "shows the message-port layer's debug lines.\n"
            "\n"
            "Exit status: 0 success, 1 failure reply, 2 no complete answer in time,\n"
            "3 usage or send error.\n",
            KOVRA_SERVICE_APP_ID);
}

/* A usage error: what is wrong first, then the usage. */
bool usageError(const char* what, const char* arg = nullptr)
{
    // Without an argument the last three strings are empty, so the quotes vanish too. With
    // "unexpected argument" and "foo" the line ends in: unexpected argument 'foo'.
    fprintf(stderr, "kovra-service-sim: %s%s%s%s\n", what, arg ? " '" : "", arg ? arg : "",
            arg ? "'" : "");
    // The constant false lets parse report and fail in one return statement; main then prints the
    // usage and exits with 3.
    return false;
}

bool parse(int argc, char** argv, Options* o)
{
    // The letters are only codes for the switch below: the short option string passed to
    // getopt_long is empty, so -a is not accepted. Two names share 'A', which makes them the same
    // option, and the zero entry ends the table.
    static const option longOpts[] = {{"app", required_argument, nullptr, 'a'},
                                      {"action", required_argument, nullptr, 'n'},
                                      {"app-state", no_argument, nullptr, 's'},
                                      {"type", required_argument, nullptr, 't'},
                                      {"params", required_argument, nullptr, 'p'},
                                      {"request-id", required_argument, nullptr, 'r'},
                                      {"no-request-id", no_argument, nullptr, 'R'},
                                      {"timeout", required_argument, nullptr, 'T'},
                                      {"id", required_argument, nullptr, 'A'},
                                      {"as", required_argument, nullptr, 'A'},
                                      {"help", no_argument, nullptr, 'h'},
                                      {"version", no_argument, nullptr, 'V'},
                                      {nullptr, 0, nullptr, 0}};
    int c;
    while ((c = getopt_long(argc, argv, "", longOpts, nullptr)) != -1) {
        char* end = nullptr;
        switch (c) {
            case 'a':
                o->app = optarg;
                break;
            case 'n':
                o->action = optarg;
                break;
            case 's':
                o->appState = true;
                break;
            case 't':
                o->type = optarg;
                break;
            case 'p':
                o->params = optarg;
                break;
            case 'R':
                o->hasRequestId = false;
                break;
            case 'A':
                o->id = optarg;
                break;
            case 'r':
                // strtoull reports overflow through errno and never clears it, so an old error
                // would otherwise look like a bad number. Base 0 takes the radix from the prefix:
                // 10 is ten, 0x10 is sixteen.
                errno = 0;
                o->requestId = strtoull(optarg, &end, 0);
                // An empty argument needs its own test, because end then points at the terminator
                // and looks like a full parse. Trailing text is caught by *end, which is 'x' for
                // "12x".
                if (errno || !*optarg || *end)
                    return usageError("--request-id wants a number, not", optarg);
                break;
            case 'T':
                o->timeout = strtod(optarg, &end);
                // Written as a negated comparison so that NaN, which strtod accepts, is refused
                // along with zero and negative values. Fractions such as 0.5 pass.
                if (!*optarg || *end || !(o->timeout > 0))
                    return usageError("--timeout wants a positive number of seconds, not", optarg);
                break;
            case 'h':
                usage(stdout);
                exit(0);
            case 'V':
                printf("kovra-service-sim %s\n", QOR_VERSION);
                exit(0);
            default:
                return false; /* getopt said what was wrong */
        }
    }
    if (optind != argc) return usageError("unexpected argument", argv[optind]);
    if (o->app.empty()) return usageError("missing --app APP_ID: the application to ask");
    // True when both or neither were given: both makes it true == true, neither false == false.
    // The value of appState then tells which of the two happened. An empty --action counts as not
    // given.
    if (o->appState == !o->action.empty())
        return usageError(o->appState
                              ? "give --action NAME or --app-state, not both"
                              : "missing --action NAME or --app-state: the request to send");
    return true;
}

std::string printable(const void* data, size_t size)
{
    std::string s(static_cast<const char*>(data), size);
    // The cast matters where char is signed: bytes from 0x80 up would be negative, compare below
    // 0x20 and turn UTF-8 text into dots. A zero byte becomes a dot too, so printing the result
    // with %s does not stop early.
    for (auto& ch : s)
        if (static_cast<unsigned char>(ch) < 0x20 && ch != '\n' && ch != '\t') ch = '.';
    return s;
}

// Prints one value of a reply: texts as they are, the request id as a
// number, other bytes by their length.
void printValue(const char* key, const int type, const bundle_keyval_t* kv, void*)
{
    void* val = nullptr;
    size_t size = 0;
    auto* v = const_cast<bundle_keyval_t*>(kv);
    // A value that cannot be read as a single item is shown as an array, without its contents.
    if (bundle_keyval_get_basic_val(v, &val, &size) != BUNDLE_ERROR_NONE) {
        printf(" %s=<array>", key);
        return;
    }
    if (type == BUNDLE_TYPE_STR) {
        std::string text = printable(val, size);
        // Keeps the trace line short: 60 bytes are printed whole, 61 become the first 57 plus
        // three dots, 60 again. The outcome lines in onReply are not shortened.
        if (text.size() > 60) text = text.substr(0, 57) + "...";
        printf(" %s=\"%s\"", key, text.c_str());
    } else if (strcmp(key, "requestId") == 0 && size == 8) {
        // Copied rather than read through a cast pointer, since the value may not be aligned for a
        // 64-bit load. The size check above keeps the copy within the value, and the bytes are in
        // host order, as sendRequest writes them.
        uint64_t id;
        memcpy(&id, val, 8);
        printf(" %s=%" PRIu64, key, id);
    } else {
        printf(" %s=<%zu bytes>", key, size);
    }
}

// Settles the outcome: main reads exitCode once the loop has returned, and done stops later
// replies from changing it.
void finish(State* st, int code)
{
    st->exitCode = code;
    st->done = true;
    ecore_main_loop_quit();
}

// Prints the reply first and interprets it afterwards. A failure status takes precedence over a
// chunk, and a chunk over appContext; a reply with none of them is only shown, and the wait goes
// on.
void onReply(int, const char* sender, const char*, bool, bundle* reply, void* data)
{
    auto* st = static_cast<State*>(data);
    printf("[reply from %s]", sender);
    bundle_foreach(reply, printValue, nullptr);
    printf("\n");
    // Makes each reply visible at once even when stdout is a pipe or a file, which stdio buffers
    // in blocks.
    fflush(stdout);
    // Comes after the printing so that a reply arriving once the outcome is settled is still
    // shown, but cannot extend the result or replace the exit code.
    if (st->done) return;
    char* status = nullptr;
    char* msg = nullptr;
    char* last = nullptr;
    char* context = nullptr;
    void* chunk = nullptr;
    size_t chunkSize = 0;
    // The return codes are not looked at; a key counts as present when its pointer is no longer
    // null.
    bundle_get_str(reply, "status_code", &status);
    bundle_get_str(reply, "status_msg", &msg);
    bundle_get_str(reply, "last_chunk", &last);
    bundle_get_str(reply, "appContext", &context);
    bundle_get_byte(reply, "chunk_result", &chunk, &chunkSize);
    if (status && strcmp(status, "ACTION_EXECUTION_FAILURE") == 0) {
        printf("failure: %s\n", msg ? msg : "");
        finish(st, 1);
    } else if (chunk) {
        // Chunks are joined in order of arrival. The bytes are copied because the result has to
        // outlast this reply: "ab", then "cd" with last_chunk "true", gives "abcd" and 4 bytes.
        st->result.append(static_cast<const char*>(chunk), chunkSize);
        // The flag is the text "true" and is consulted only in a reply that also carries a chunk.
        // Until it comes, the loop keeps waiting.
        if (last && strcmp(last, "true") == 0) {
            printf("result (%zu bytes): %s\n", st->result.size(),
                   printable(st->result.data(), st->result.size()).c_str());
            finish(st, 0);
        }
    } else if (context) {
        printf("appContext: %s\n", context);
        finish(st, 0);
    }
}

// Non-null only while the timer is pending, which is how main knows whether it still has to delete
// it.
Ecore_Timer* g_timeout = nullptr;

Eina_Bool onTimeout(void*)
{
    // Returning ECORE_CALLBACK_CANCEL makes Ecore delete the timer, so the handle is dropped here
    // to keep main from deleting it a second time.
    g_timeout = nullptr;
    printf("no complete answer in time\n");
    ecore_main_loop_quit();
    return ECORE_CALLBACK_CANCEL;
}

// Returns 0 on success, -1 when no bundle could be created, otherwise the message port's code. The
// bundle is freed whether or not sending worked.
int sendRequest(const Options& o)
{
    bundle* b = bundle_create();
    if (!b) return -1;
    // An app state request is an ordinary action request with a reserved action name, so --action
    // getAppContext sends the same message. Type and params go along in both cases.
    bundle_add_str(b, "actionId", o.appState ? "getAppContext" : o.action.c_str());
    bundle_add_str(b, "actionType", o.type.c_str());
    bundle_add_str(b, "actionParams", o.params.c_str());
    // Sent as the eight raw bytes of the integer, the form printValue recognises in a reply.
    if (o.hasRequestId) bundle_add_byte(b, "requestId", &o.requestId, sizeof o.requestId);
    int rc = message_port_send_message(o.app.c_str(), kPort, b);
    bundle_free(b);
    return rc;
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    if (!parse(argc, argv, &o)) {
        usage(stderr);
        return 3;
    }
    // Has to follow parse, which may change the id, and precede the port registration, which is
    // made under this id. The last argument overwrites an inherited value.
    setenv("MSGPORT_APP_ID", o.id.c_str(), 1);
    // A value chosen by the user is kept. It has to be in place before ecore_init, where Ecore
    // loads those modules.
    if (!getenv("ECORE_NO_SYSTEM_MODULES")) setenv("ECORE_NO_SYSTEM_MODULES", "1", 1);
    if (!ecore_init()) return 3;
    State st;
    // Stays 3 when registering or sending fails; only a completed run of the loop replaces it.
    int exitCode = 3;
    // Registered before sending so that even an immediate reply finds the port. Negative values
    // are error codes, others the port's id.
    int port = message_port_register_local_port(kPort, onReply, &st);
    if (port < 0) {
        fprintf(stderr, "kovra-service-sim: cannot register port %s as %s: %d (%s)%s\n", kPort,
                o.id.c_str(), port, messagePortCodeName(port),
                port == MESSAGE_PORT_ERROR_IO_ERROR
                    ? "; is another simulator running with this id? (see --id)"
                    : "");
    } else {
        int rc = sendRequest(o);
        if (rc != 0) {
            fprintf(stderr, "kovra-service-sim: sending to %s failed: %d (%s)\n", o.app.c_str(), rc,
                    messagePortCodeName(rc));
        } else {
            printf("sent %s request to %s\n",
                   o.appState ? "app state" : ("'" + o.action + "'").c_str(), o.app.c_str());
            fflush(stdout);
            // Started once, after sending, and not restarted by replies, so the limit covers the
            // whole answer, with all its chunks.
            g_timeout = ecore_timer_add(o.timeout, onTimeout, nullptr);
            ecore_main_loop_begin();
            // Still set when a reply ended the loop, null when the timeout did.
            if (g_timeout) ecore_timer_del(g_timeout);
            exitCode = st.exitCode;
        }
        // Also reached when sending failed. It runs while st still exists, since onReply holds a
        // pointer to it, and before Ecore shuts down.
        message_port_unregister_local_port(port);
    }
    ecore_shutdown();
    return exitCode;
}
