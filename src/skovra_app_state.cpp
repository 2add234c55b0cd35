/*
** App state flow: the one app-state registration, delivery of app state
** requests, completion with the context text and the 5-second wait.
*/
#include "skovra.h"

#include "skovra_log.h"

#include <new>

namespace kovra {

static const double kAppStateWaitSeconds = 5.0;

int Skovra::setAppStateRequestCb(kovra_app_state_request_cb callback, void* userData)
{
    if (!_initialized) {
        KOVRA_LOGE("Kovra is not initialized");
        return KOVRA_ERROR_OPERATION_FAILED;
    }
    // An existing structure is reused, so replacing a callback allocates nothing and cannot run
    // out of memory.
    if (!_stateRequestInfo) {
        _stateRequestInfo = new (std::nothrow) StateRequestInfo();
        if (!_stateRequestInfo) {
            KOVRA_LOGE("StateRequestInfo is null");
            return KOVRA_ERROR_INFO_NULL;
        }
    }
    if (callback) {
        _stateRequestInfo->callback = callback;
        _stateRequestInfo->userData = userData;
        KOVRA_LOGD("App State Request cb has been set");
    } else {
        // With no earlier registration this deletes the structure made just above, so a null
        // callback always ends with no registration.
        delete _stateRequestInfo;
        _stateRequestInfo = nullptr;
        KOVRA_LOGD("App State Request Cb has been unset");
    }
    return KOVRA_ERROR_NONE;
}

void Skovra::unsetAppStateRequestCb()
{
    // Deleting a null pointer does nothing, so this may be called repeatedly and before
    // initialisation.
    delete _stateRequestInfo;
    _stateRequestInfo = nullptr;
    KOVRA_LOGD("App State Request Cb has been unset");
}

void Skovra::_deliverAppStateRequest(const char* senderAppId, const char* actionId)
{
    KOVRA_LOGD("App State request recieved");
    if (!_stateRequestInfo) {
        KOVRA_LOGE("There is no app state request callback.");
        _sendFailure(senderAppId, "App state request callback not registered", "appContext",
                     "message_port_send_message error: %d");
        return;
    }
    if (!_armWait(&_appStateWait, &_completeAppStateRequestWaitingTimer, kAppStateWaitSeconds,
                  _appStateWaitTimerCb))
        return;
    _setClientAppId(senderAppId);
    StateRequestInfo info = *_stateRequestInfo;
    void* handler = _takeHandler(actionId);
    if (!handler) {
        _completeAppStateRequestWaitingTimer = nullptr;
        return;
    }
    info.callback(handler, info.userData);
}

int Skovra::completeAppStateRequest(void* handler, const std::string& appContext)
{
    int rc = _completionPrecheck();
    if (rc != KOVRA_ERROR_NONE) return rc;
    if (!_stateRequestInfo) {
        KOVRA_LOGE("StateRequestInfo is null");
        return KOVRA_ERROR_INFO_NULL;
    }
    int handlerId = -1;
    if (!_currentRequestOf(handler, &handlerId, &rc)) return rc;
    if (!_completeAppStateRequestWaitingTimer) {
        KOVRA_LOGE("App State result recieved after timeout, discarding");
        return KOVRA_ERROR_OPERATION_FAILED;
    }
    _completeAppStateRequestWaitingTimer = nullptr;
    rc = _sendAppState(appContext);
    if (rc != KOVRA_ERROR_NONE) return rc;
    _forgetRequest(handlerId);
    return KOVRA_ERROR_NONE;
}

Eina_Bool Skovra::_appStateWaitTimerCb(void* data)
{
    auto* self = static_cast<Skovra*>(data);
    if (!self) {
        KOVRA_LOGE("skovra is null");
        return ECORE_CALLBACK_CANCEL;
    }
    return _waitFired(&self->_appStateWait, self->_completeAppStateRequestWaitingTimer,
                      _appStateRequestCompleteCheckCb, data);
}

Eina_Bool Skovra::_appStateRequestCompleteCheckCb(void* data)
{
    static const WaitTimeout wait = {&Skovra::_completeAppStateRequestWaitingTimer,
                                     "_completeAppStateRequestWaitingTimer is already null",
                                     "App state request timed out. Failed to execute action.",
                                     "App state request execution timed out",
                                     "appContext",
                                     "message_port_send_message error: %d"};
    return _waitTimedOut(data, wait);
}

}  // namespace kovra
