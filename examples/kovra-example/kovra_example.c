/*
** A small application serving the voice-assistant service through
** libkovra-client. It serves two actions and its app state:
**   "setVolume"    params: a number 0-100; answered at once
**   "listSongs"    params: a count; answered 0.2 s later with a long text
**                  (the library sends it in chunks)
**   app state      the current volume as a small JSON text
** Run it with the application id the launcher would give it:
**   MSGPORT_APP_ID=org.example.player kovra-example
** and talk to it with kovra-service-sim. It stops on SIGINT or SIGTERM.
** Build it against the installed library with nothing but
**   cc kovra_example.c $(pkg-config --cflags --libs kovra-client)
*/
#include <Ecore.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <bundle.h>
#include <kovra.h>

#ifndef QOR_VERSION
#define QOR_VERSION "(example)"
#endif

typedef struct Player {
    int volume;
    void* pendingList; /* handler of a "listSongs" request being prepared */
    int listCount;
    Ecore_Timer* listTimer;
} Player;

static const char* params_of(bundle* params)
{
    char* text = NULL;
    bundle_get_str(params, "actionParams", &text);
    return text ? text : "";
}

static void on_set_volume(void* handler, bundle* params, void* user_data)
{
    Player* player = user_data;
    char* end = NULL;
    const char* text = params_of(params);
    long v = strtol(text, &end, 10);
    char reply[64];
    if (end == text || *end || v < 0 || v > 100) {
        snprintf(reply, sizeof reply, "error: volume must be 0-100");
    } else {
        player->volume = (int)v;
        snprintf(reply, sizeof reply, "volume set to %d", player->volume);
    }
    kovra_complete_action_execution(handler, reply);
}

static Eina_Bool send_song_list(void* data)
{
    Player* player = data;
    size_t cap = (size_t)player->listCount * 48 + 1;
    char* list = malloc(cap);
    if (list) {
        size_t len = 0;
        list[0] = '\0';
        for (int i = 1; i <= player->listCount; i++)
            len += (size_t)snprintf(list + len, cap - len, "%d. Song number %d by Example Band\n",
                                    i, i);
        kovra_complete_action_execution(player->pendingList, list);
        free(list);
    } else {
        kovra_complete_action_execution(player->pendingList, "error: out of memory");
    }
    player->pendingList = NULL;
    player->listTimer = NULL;
    return ECORE_CALLBACK_CANCEL;
}

/* Completes later on the main loop: the handler stays valid until then
** unless a newer request supersedes this one. */
static void on_list_songs(void* handler, bundle* params, void* user_data)
{
    Player* player = user_data;
    int count = atoi(params_of(params));
    player->listCount = count < 1 ? 1 : count > 10000 ? 10000 : count;
    player->pendingList = handler;
    if (player->listTimer) ecore_timer_del(player->listTimer);
    player->listTimer = ecore_timer_add(0.2, send_song_list, player);
}

static void on_app_state(void* handler, void* user_data)
{
    Player* player = user_data;
    char* name = NULL;
    char context[128];
    if (kovra_get_action_name(handler, &name) == KOVRA_ERROR_NONE) {
        printf("serving %s\n", name);
        fflush(stdout);
        free(name);
    }
    snprintf(context, sizeof context, "{\"screen\":\"player\",\"volume\":%d}", player->volume);
    kovra_complete_app_state_request(handler, context);
}

static const char* kovra_code_name(int rc)
{
    switch (rc) {
        case KOVRA_ERROR_NONE:
            return "KOVRA_ERROR_NONE";
        case KOVRA_ERROR_OPERATION_FAILED:
            return "KOVRA_ERROR_OPERATION_FAILED";
        case KOVRA_ERROR_INFO_NULL:
            return "KOVRA_ERROR_INFO_NULL";
        case KOVRA_ERROR_ALLOCATION_FAILED:
            return "KOVRA_ERROR_ALLOCATION_FAILED";
        case KOVRA_ERROR_ALREADY_INITIALIZED:
            return "KOVRA_ERROR_ALREADY_INITIALIZED";
        case KOVRA_ERROR_PORT_REGISTRATION_FAILED:
            return "KOVRA_ERROR_PORT_REGISTRATION_FAILED";
        default:
            return "unknown code";
    }
}

static void usage(FILE* out)
{
    fputs(
        "usage: kovra-example [--help | --version]\n"
        "\n"
        "A small application on libkovra-client. It serves the actions \"setVolume\"\n"
        "(params 0-100) and \"listSongs\" (params: a count; a long, chunked result)\n"
        "and the app state, until SIGINT or SIGTERM.\n"
        "\n"
        "Environment:\n"
        "  MSGPORT_APP_ID           this application's id (required), e.g.\n"
        "                           org.example.player\n"
        "  MSGPORT_RUNTIME_DIR      where the message ports live; the same as the\n"
        "                           service's (kovra-service-sim)\n"
        "  KOVRA_SERVICE_APP_ID     the service's application id to serve\n"
        "  ECORE_NO_SYSTEM_MODULES  set it to 1: otherwise Ecore loads its system\n"
        "                           modules, which print D-Bus errors on machines\n"
        "                           without a system bus\n"
        "  DLOG_LEVEL               lowest log priority shown (verbose, debug, info,\n"
        "                           warning, error, fatal, silent); default warning\n",
        out);
}

int main(int argc, char** argv)
{
    Player player = {50, NULL, 0, NULL};
    if (argc > 1) {
        if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
            usage(stdout);
            return 0;
        }
        if (strcmp(argv[1], "--version") == 0) {
            printf("kovra-example %s\n", QOR_VERSION);
            return 0;
        }
        fprintf(stderr, "kovra-example: unknown argument '%s'\n", argv[1]);
        usage(stderr);
        return 2;
    }
    if (!ecore_init()) return 1;
    int rc = kovra_initialize();
    if (rc != KOVRA_ERROR_NONE) {
        fprintf(stderr, "kovra_initialize failed: %d (%s)\n", rc, kovra_code_name(rc));
        ecore_shutdown();
        return 1;
    }
    kovra_set_action_execution_cb("setVolume", on_set_volume, &player);
    kovra_set_action_execution_cb("listSongs", on_list_songs, &player);
    kovra_set_app_state_request_cb(on_app_state, &player);
    printf("kovra-example ready\n");
    fflush(stdout);

    ecore_main_loop_begin(); /* SIGINT and SIGTERM end it */

    if (player.listTimer) ecore_timer_del(player.listTimer);
    kovra_deinitialize();
    ecore_shutdown();
    return 0;
}
