/*
** The exported functions: each obtains the client object and forwards to
** it, turning text arguments into std::string. Null arguments the object
** cannot take are rejected here.
*/
#include "kovra.h"

#include "skovra.h"
#include "skovra_log.h"

#include <new>

using kovra::Skovra;

namespace {

Skovra* client()
{
    Skovra* s = Skovra::getInstance();
    if (!s) KOVRA_LOGE("Skovra instance is null");
    return s;
}

/* A null text is sent as the four letters "null". */
const char* orNull(const char* text) { return text ? text : "null"; }

/* The library is called from C and from Ecore callbacks: no exception may
** leave it. Memory shortage while building a text ends the call. */
template <typename F>
int guarded(F f)
{
    try {
        return f();
    } catch (const std::bad_alloc&) {
        KOVRA_LOGE("Out of memory");
        return KOVRA_ERROR_OPERATION_FAILED;
    }
}

}  // namespace

extern "C" {

KOVRA_API int kovra_initialize(void)
{
    Skovra* s = client();
    return s ? s->initialize() : KOVRA_ERROR_ALLOCATION_FAILED;
}

KOVRA_API void kovra_deinitialize(void)
{
    if (Skovra* s = client()) s->deinitialize();
}

KOVRA_API int kovra_set_app_state_request_cb(kovra_app_state_request_cb callback, void* user_data)
{
    Skovra* s = client();
    return s ? s->setAppStateRequestCb(callback, user_data) : KOVRA_ERROR_NONE;
}

KOVRA_API void kovra_unset_app_state_request_cb(void)
{
    if (Skovra* s = client()) s->unsetAppStateRequestCb();
}

KOVRA_API int kovra_complete_app_state_request(void* handler, const char* app_context)
{
    Skovra* s = client();
    if (!s) return KOVRA_ERROR_ALLOCATION_FAILED;
    return guarded([&] { return s->completeAppStateRequest(handler, orNull(app_context)); });
}

KOVRA_API int kovra_set_action_execution_cb(const char* action_name,
                                            kovra_action_execution_cb callback, void* user_data)
{
    Skovra* s = client();
    if (!s) return KOVRA_ERROR_NONE;
    if (!action_name) {
        KOVRA_LOGE("Action name is null");
        return KOVRA_ERROR_OPERATION_FAILED;
    }
    return guarded([&] { return s->setActionExcutionCb(action_name, callback, user_data); });
}

KOVRA_API void kovra_unset_action_execution_cb(const char* action_name)
{
    Skovra* s = client();
    if (!s) return;
    if (!action_name) {
        KOVRA_LOGE("Action name is null");
        return;
    }
    guarded([&] {
        s->unsetExecuteActionCb(action_name);
        return KOVRA_ERROR_NONE;
    });
}

KOVRA_API int kovra_complete_action_execution(void* handler, const char* result)
{
    Skovra* s = client();
    if (!s) return KOVRA_ERROR_ALLOCATION_FAILED;
    /* The result is viewed, not copied: it may be a megabyte. */
    return guarded([&] { return s->completeActionExecution(handler, orNull(result)); });
}

KOVRA_API int kovra_get_action_name(void* handler, char** action_name)
{
    Skovra* s = client();
    return s ? s->getActionName(handler, action_name) : KOVRA_ERROR_NONE;
}

}  // extern "C"
