/*
** Action execution flow: registrations per action name, direct and deferred
** delivery of requests, completion with a chunked result, the 30-second
** wait, and the action name of a handler.
*/
#include "skovra.h"

#include "skovra_log.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace kovra {

// Seconds between lookups. With five lookups allowed, a name has about 0.1 seconds to be
// registered, and the request is refused at about 0.12.
static const double kFireInterval = 0.02;
static const int kFireLookups = 5; /* the 6th firing gives up */
static const double kActionWaitSeconds = 30.0;

int Skovra::setActionExcutionCb(const std::string& actionName, kovra_action_execution_cb callback,
                                void* userData)
{
    if (!_initialized) {
        KOVRA_LOGE("Kovra is not initialized");
        return KOVRA_ERROR_OPERATION_FAILED;
    }
    // Allocated before the old registration is touched, so a shortage here leaves that one in
    // force. A removal takes this path too, and can therefore also report KOVRA_ERROR_INFO_NULL.
    auto* actionHandlerInfo = new (std::nothrow) ActionExecutionInfo();
    if (!actionHandlerInfo) {
        KOVRA_LOGE("actionHandlerInfo is null");
        return KOVRA_ERROR_INFO_NULL;
    }
    auto old = _actionExecutionInfoMap.find(actionName);
    // The map holds raw pointers, so the structure must be deleted before its entry is erased.
    if (old != _actionExecutionInfoMap.end()) {
        delete old->second;
        _actionExecutionInfoMap.erase(old);
    }
    if (!callback) {
        delete actionHandlerInfo;
        KOVRA_LOGD("'%s' Action Execution cb has been unset", actionName.c_str());
        return KOVRA_ERROR_NONE;
    }
    actionHandlerInfo->callback = callback;
    actionHandlerInfo->userData = userData;
    // emplace allocates the node and the copy of the name and may throw. The structure is then
    // still owned here and has to be freed.
    try {
        _actionExecutionInfoMap.emplace(actionName, actionHandlerInfo);
    } catch (const std::bad_alloc&) {
        delete actionHandlerInfo;
        KOVRA_LOGE("actionHandlerInfo is null");
        return KOVRA_ERROR_INFO_NULL;
    }
    KOVRA_LOGD("'%s' Action Execution cb has been set", actionName.c_str());
    return KOVRA_ERROR_NONE;
}

void Skovra::unsetExecuteActionCb(const std::string& actionName)
{
    // Needs no initialised client, and a name that was never registered changes nothing.
    auto it = _actionExecutionInfoMap.find(actionName);
    if (it != _actionExecutionInfoMap.end()) {
        delete it->second;
        _actionExecutionInfoMap.erase(it);
    }
    KOVRA_LOGD("'%s' Action Execution cb has been unset", actionName.c_str());
}

void Skovra::_deliverActionRequest(const char* senderAppId, bundle* request, const char* actionId)
{
    KOVRA_LOGD("Action Execution request recieved");
    _setClientAppId(senderAppId);
    auto it = _actionExecutionInfoMap.find(actionId);
    if (it == _actionExecutionInfoMap.end()) {
        KOVRA_LOGD(
            "There is no matching action execution callback, waiting for sometime to see if "
            "reg can happen");
        // The retries run from a timer after this call has returned, so they work on a copy of the
        // request and not on the caller's bundle.
        if (!_copyRequest(request)) return;
        // The count belongs to one request; a value left by an earlier one would shorten this
        // one's retries.
        _fireRetryCount = 0;
        _actionExecutionFireTimer = ecore_timer_add(kFireInterval, _actionExecutionFireCb, this);
        if (!_actionExecutionFireTimer) KOVRA_LOGE("Timer is null");
        return;
    }
    KOVRA_LOGD("Found execute action Id: %s  Callback: %p", actionId,
               static_cast<void*>(it->second));
    // The wait must run before the callback does: a callback may complete the request at once, and
    // completeActionExecution refuses when no wait timer is set.
    if (!_armActionWait()) return;
    _invokeAction(actionId, request, *it->second);
}

/* Hands the request to its callback. The callback may complete, register,
** unregister or even tear down; nothing of the object is touched after it. */
void Skovra::_invokeAction(const char* actionId, bundle* request, ActionExecutionInfo info)
{
    // No handler means the application never sees the request, so the wait just armed is ended;
    // otherwise it would later report a timeout for it.
    void* handler = _takeHandler(actionId);
    if (!handler) {
        _disarmActionWait();
        return;
    }
    // info is a copy, so the callback may unregister its own action, which deletes the structure
    // in the map, without affecting this call.
    info.callback(handler, request, info.userData);
}

Eina_Bool Skovra::_actionExecutionFireCb(void* data)
{
    KOVRA_LOGD("_actionExecutionFireCb called");
    auto* self = static_cast<Skovra*>(data);
    if (!self) {
        KOVRA_LOGE("skovra is null");
        return ECORE_CALLBACK_CANCEL;
    }
    // A retry needs the sender to answer, the copied request and its own timer. When one is gone
    // there is nothing to continue, and the retries stop.
    const char* failed = nullptr;
    if (!self->_kovraClientAppId)
        failed = "skovra client app id is null";
    else if (!self->_pendingRequest)
        failed = "skovra bundle data is null";
    else if (!self->_actionExecutionFireTimer)
        failed = "skovra _actionExecutionFireTimer is null";
    if (failed) {
        KOVRA_LOGE("%s", failed);
        // Returning ECORE_CALLBACK_CANCEL makes Ecore delete the timer, so the member is cleared
        // first on each such path; a kept pointer would dangle.
        self->_actionExecutionFireTimer = nullptr;
        return ECORE_CALLBACK_CANCEL;
    }

    // The count before the increment decides: firings 1 to 5 see n = 0 to 4 and look the name up,
    // firing 6 sees n = 5 and sends the failure.
    int n = self->_fireRetryCount++;
    if (n >= kFireLookups) {
        KOVRA_LOGE("There is no matching action execution callback.");
        self->_actionExecutionFireTimer = nullptr;
        self->_sendFailure(self->_kovraClientAppId, "Action Execution callback not registered",
                           "result", "message_port_send_message error: %d");
        return ECORE_CALLBACK_CANCEL;
    }

    char* actionId = nullptr;
    bundle_get_str(self->_pendingRequest, "actionId", &actionId);
    // A request without an action id counts as not found, so it is retried and finally refused
    // like an unknown name.
    auto it = actionId ? self->_actionExecutionInfoMap.find(actionId)
                       : self->_actionExecutionInfoMap.end();
    if (it == self->_actionExecutionInfoMap.end()) return ECORE_CALLBACK_RENEW;

    KOVRA_LOGD("Found execute action Id: %s  Callback: %p", actionId,
               static_cast<void*>(it->second));
    // Cleared before the callback runs, since the callback may tear the client down or start over,
    // and this timer is already ending through the return value.
    self->_actionExecutionFireTimer = nullptr;
    if (!self->_armActionWait()) return ECORE_CALLBACK_CANCEL;
    self->_deliverPending(actionId, *it->second);
    return ECORE_CALLBACK_CANCEL;
}

/* The callback may tear the client down or start over, which releases the
** pending copy: it stays alive until the callback has returned. */
void Skovra::_deliverPending(const char* actionId, ActionExecutionInfo info)
{
    // Remembered locally because the member may be null or name another request once the callback
    // returns. The previous _deliveringRequest is saved as well, since deliveries can nest.
    bundle* request = _pendingRequest;
    bundle* outer = _deliveringRequest;
    _deliveringRequest = request;
    _invokeAction(actionId, request, info);
    _deliveringRequest = outer;
    // If the member still names this copy, it remains the owner. If not, the copy was dropped
    // during the callback and is freed here, unless an outer delivery still holds it and will
    // decide itself.
    if (_pendingRequest != request && request != outer) bundle_free(request);
}

/* Every action request waits 30 seconds for its result (see _armWait). */
bool Skovra::_armActionWait()
{
    return _armWait(&_actionWait, &_completeActionExecutionWaitingTimer, kActionWaitSeconds,
                    _actionWaitTimerCb);
}

/* Ends the current wait, if any; its timer runs on (see _armWait). */
void Skovra::_disarmActionWait() { _completeActionExecutionWaitingTimer = nullptr; }

Eina_Bool Skovra::_actionWaitTimerCb(void* data)
{
    auto* self = static_cast<Skovra*>(data);
    if (!self) {
        KOVRA_LOGE("skovra is null");
        return ECORE_CALLBACK_CANCEL;
    }
    return _waitFired(&self->_actionWait, self->_completeActionExecutionWaitingTimer,
                      _completeActionExecutionCheckCb, data);
}

int Skovra::completeActionExecution(void* handler, std::string_view result)
{
    int rc = _completionPrecheck();
    if (rc != KOVRA_ERROR_NONE) return rc;
    int handlerId = -1;
    if (!_currentRequestOf(handler, &handlerId, &rc)) return rc;
    if (!_completeActionExecutionWaitingTimer) {
        KOVRA_LOGE("Action Execution result recieved after timeout, discarding");
        return KOVRA_ERROR_OPERATION_FAILED;
    }
    _disarmActionWait();
    KOVRA_LOGD("_kovraClientAppId : %s", _kovraClientAppId);
    KOVRA_LOGD("Action result:");
    if (!result.empty()) {
        rc = _sendResultChunks(result);
        if (rc != KOVRA_ERROR_NONE) return rc;
    }
    _forgetRequest(handlerId);
    return KOVRA_ERROR_NONE;
}

Eina_Bool Skovra::_completeActionExecutionCheckCb(void* data)
{
    // Static because the contents are the same for every wait; the member pointer tells the shared
    // _waitTimedOut which timer has ended.
    static const WaitTimeout wait = {&Skovra::_completeActionExecutionWaitingTimer,
                                     "_completeActionExecutionWaitingTimer is already null",
                                     "action execution timed out. Failed to execute action.",
                                     "Action execution request timed out",
                                     "result",
                                     "complete timer cb message_port_send_message error: %d"};
    return _waitTimedOut(data, wait);
}

int Skovra::getActionName(void* handler, char** actionName)
{
    if (!actionName) {
        KOVRA_LOGE("In getActionName, out pointer is null");
        return KOVRA_ERROR_OPERATION_FAILED;
    }
    int handlerId = -1;
    // Points into the request map and is used only when the lookup reports Found; the name is
    // copied out, so the caller's text outlives the entry.
    RequestEntry* entry = nullptr;
    Lookup found = _lookupHandler(handler, &handlerId, &entry);
    if (found == Lookup::Foreign) {
        *actionName = nullptr;
        return KOVRA_ERROR_OPERATION_FAILED;
    }
    if (found == Lookup::NotFound) {
        KOVRA_LOGE("In getActionName, entry not found");
        *actionName = nullptr;
        return KOVRA_ERROR_OPERATION_FAILED;
    }
    *actionName = strdup(entry->first.c_str());
    // strdup has already stored null in the caller's pointer here, so the failure leaves nothing
    // to free.
    if (!*actionName) {
        KOVRA_LOGE("In getActionName, no memory for the name");
        return KOVRA_ERROR_OPERATION_FAILED;
    }
    KOVRA_LOGD("In getActionName, Requested actionId %s", *actionName);
    return KOVRA_ERROR_NONE;
}

}  // namespace kovra
