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
*/
#include <Ecore.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bundle.h"
#include "kovra.h"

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

int main(void)
{
    Player player = {50, NULL, 0, NULL};
    if (!ecore_init()) return 1;
    int rc = kovra_initialize();
    if (rc != KOVRA_ERROR_NONE) {
        fprintf(stderr, "kovra_initialize failed: %d\n", rc);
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
