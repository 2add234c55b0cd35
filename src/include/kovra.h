/*
** libkovra-client: serve a voice-assistant service's requests on the
** application's Ecore main loop.
**
** The service sends two kinds of request to the application:
**   - action execution requests, each naming an action; the application
**     registers one callback per action name it serves;
**   - app state requests; the application registers one callback that
**     reports its current context as text.
** Each callback receives an opaque handler. The application completes the
** request with that handler, inside the callback or later on the main loop:
** action requests within 30 seconds, app state requests within 5 seconds.
** Otherwise the library answers the service with a failure. A new request
** supersedes the previous one: its handler then finds nothing to complete.
**
** Every function is called on the application's main-loop thread, where the
** callbacks run too. Only the first call is safe against concurrent callers.
**
** Typical use:
**   ecore_init();
**   kovra_initialize();
**   kovra_set_action_execution_cb("playMusic", on_play, app);
**   kovra_set_app_state_request_cb(on_state, app);
**   ecore_main_loop_begin();
**   kovra_deinitialize();
**   ecore_shutdown();
*/
#ifndef KOVRA_CLIENT_KOVRA_H
#define KOVRA_CLIENT_KOVRA_H

#ifdef __cplusplus
extern "C" {
#endif

#ifndef KOVRA_API
#define KOVRA_API __attribute__((visibility("default")))
#endif

/* The platform bundle that carries a request's values; read it with the
** platform bundle library (bundle_get_str(params, "actionParams", &text)). */
typedef struct bundle_s bundle;

/* Result codes. */
typedef enum {
    KOVRA_ERROR_NONE = 0,                              /* success, or nothing left to do */
    KOVRA_ERROR_OPERATION_FAILED = -2147483647,        /* 0x80000001: not initialised, no client
                                                          connected, completed after the timeout,
                                                          sending failed, unknown handler */
    KOVRA_ERROR_INFO_NULL = -2147483646,               /* 0x80000002: no memory for a registration;
                                                          app state completion without a callback */
    KOVRA_ERROR_ALLOCATION_FAILED = -2147483645,       /* 0x80000003: no client object; no reply
                                                          message could be made */
    KOVRA_ERROR_ALREADY_INITIALIZED = -2147483644,     /* 0x80000004 */
    KOVRA_ERROR_PORT_REGISTRATION_FAILED = -2147483643 /* 0x80000005 */
} kovra_error_e;

/* Called once per app state request. Complete it with
** kovra_complete_app_state_request(handler, context) within 5 seconds. */
typedef void (*kovra_app_state_request_cb)(void* handler, void* user_data);

/* Called once per action execution request for the registered action.
** params is the request (keys "actionId", "actionType", "actionParams",
** "requestId" and whatever else the service sent); it is valid only during
** the call. Complete the request with kovra_complete_action_execution
** within 30 seconds. */
typedef void (*kovra_action_execution_cb)(void* handler, bundle* params, void* user_data);

/* Registers the library's message port. Call first, after ecore_init().
** KOVRA_ERROR_NONE, KOVRA_ERROR_ALREADY_INITIALIZED,
** KOVRA_ERROR_PORT_REGISTRATION_FAILED or KOVRA_ERROR_ALLOCATION_FAILED. */
KOVRA_API int kovra_initialize(void);

/* Unregisters the port, ends all waits without replies and drops every
** registration. Does nothing when not initialised. */
KOVRA_API void kovra_deinitialize(void);

/* Registers the app state callback (replacing an earlier one); a null
** callback removes it. KOVRA_ERROR_OPERATION_FAILED before initialisation,
** KOVRA_ERROR_INFO_NULL when memory is short. */
KOVRA_API int kovra_set_app_state_request_cb(kovra_app_state_request_cb callback, void* user_data);

/* Removes the app state callback; works at any time. */
KOVRA_API void kovra_unset_app_state_request_cb(void);

/* Sends app_context (a null pointer sends the text "null") as the answer to
** the app state request of handler. KOVRA_ERROR_NONE also when the request
** is no longer current (nothing is sent); KOVRA_ERROR_OPERATION_FAILED when
** not initialised, after the 5-second timeout, for a handler the library did
** not give out, or when sending failed; KOVRA_ERROR_INFO_NULL when no app
** state callback is registered; KOVRA_ERROR_ALLOCATION_FAILED when no reply
** could be made. */
KOVRA_API int kovra_complete_app_state_request(void* handler, const char* app_context);

/* Registers the callback of one action name (compared byte for byte),
** replacing an earlier one; a null callback removes it. Results as for
** kovra_set_app_state_request_cb; a null name gives
** KOVRA_ERROR_OPERATION_FAILED. */
KOVRA_API int kovra_set_action_execution_cb(const char* action_name,
                                            kovra_action_execution_cb callback, void* user_data);

/* Removes the callback of one action name; works at any time. */
KOVRA_API void kovra_unset_action_execution_cb(const char* action_name);

/* Sends result (a null pointer sends the text "null") as the answer to the
** action request of handler, in pieces of at most 3584 bytes. An empty
** result sends nothing and ends the wait. Results as for
** kovra_complete_app_state_request, except that KOVRA_ERROR_INFO_NULL does
** not occur. */
KOVRA_API int kovra_complete_action_execution(void* handler, const char* result);

/* Stores a newly allocated copy of the action name of handler's request in
** *action_name (release it with free). KOVRA_ERROR_OPERATION_FAILED, with
** *action_name set to null, when the handler stands for no request; also for
** a null handler or a null action_name pointer (then nothing is stored). */
KOVRA_API int kovra_get_action_name(void* handler, char** action_name);

#ifdef __cplusplus
}
#endif

#endif
