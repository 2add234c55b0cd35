/*
** The client object: the one Skovra of the process owns the message port,
** the timers of the request flows, the application's registrations, the
** current request and the handlers given to the application.
*/
#ifndef KOVRA_CLIENT_SKOVRA_H
#define KOVRA_CLIENT_SKOVRA_H

#include <Ecore.h>
#include <pthread.h>
#include <sys/types.h>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "bundle.h"
#include "kovra.h"

namespace kovra {

extern const char* const REQUEST_ID;

/* The port every application registers and every reply goes to: the
** service listens on a port of the same name. */
inline constexpr const char* kPortName = "KOVRA_APP_SDK_PORT_516";

/* Whom requests are served from, read from the settings when the client is
** initialised: the service's application id, and the user id the kernel
** must report for the sender when one is set. */
struct ServiceIdentity {
    enum class UidCheck { None, Required, Unusable };
    std::string appId;
    UidCheck uidCheck = UidCheck::None;
    uid_t uid = 0;
};

struct StateRequestInfo {
    kovra_app_state_request_cb callback = nullptr;
    void* userData = nullptr;
};

struct ActionExecutionInfo {
    kovra_action_execution_cb callback = nullptr;
    void* userData = nullptr;
};

class Skovra {
public:
    static Skovra* getInstance();

    int initialize();
    void deinitialize();

    int setAppStateRequestCb(kovra_app_state_request_cb callback, void* userData);
    void unsetAppStateRequestCb();
    int completeAppStateRequest(void* handler, const std::string& appContext);

    int setActionExcutionCb(const std::string& actionName, kovra_action_execution_cb callback,
                            void* userData);
    void unsetExecuteActionCb(const std::string& actionName);
    int completeActionExecution(void* handler, std::string_view result);
    int getActionName(void* handler, char** actionName);

private:
    using RequestEntry = std::pair<std::string, uint64_t>;
    enum class Lookup { Found, NotFound, Foreign };

    static void _initInstance();
    static void _messagePortCb(int localPortId, const char* remoteAppId, const char* remotePort,
                               bool trustedRemotePort, bundle* message, void* userData);
    static void _bundleDataCb(const char* key, const int type, const bundle_keyval_t* kv,
                              void* userData);
    static Eina_Bool _actionExecutionFireCb(void* data);
    static Eina_Bool _completeActionExecutionCheckCb(void* data);
    static Eina_Bool _actionWaitTimerCb(void* data);
    static Eina_Bool _appStateWaitTimerCb(void* data);

    /* The completion waits of one flow: one timer that lives across
    ** requests, and when the running wait ends (see _armWait). */
    struct DeadlineWait {
        Ecore_Timer* timer = nullptr;
        double deadline = 0;
    };
    bool _armWait(DeadlineWait* wait, Ecore_Timer** running, double seconds, Ecore_Task_Cb fired);
    static Eina_Bool _waitFired(DeadlineWait* wait, const Ecore_Timer* running,
                                Ecore_Task_Cb timedOut, void* data);
    static Eina_Bool _appStateRequestCompleteCheckCb(void* data);

    /* What the end of a completion wait clears, logs and sends. */
    struct WaitTimeout {
        Ecore_Timer* Skovra::*timer;
        const char* alreadyOver;
        const char* timedOut;
        const char* statusMsg;
        const char* emptyKey;
        const char* sendErrorFmt;
    };
    static Eina_Bool _waitTimedOut(void* data, const WaitTimeout& wait);

    void _executeRequest(const char* senderAppId, bundle* request);
    void _deliverActionRequest(const char* senderAppId, bundle* request, const char* actionId);
    void _deliverAppStateRequest(const char* senderAppId, const char* actionId);
    bool _setClientAppId(const char* appId);
    bool _copyRequest(bundle* request);
    void* _takeHandler(const char* actionName);
    Lookup _lookupHandler(void* handler, int* handlerId, RequestEntry** entry);
    int _completionPrecheck();
    bool _currentRequestOf(void* handler, int* handlerId, int* rc);
    void _cancelTimer(Ecore_Timer** timer);
    bool _armActionWait();
    void _disarmActionWait();
    void _invokeAction(const char* actionId, bundle* request, ActionExecutionInfo info);
    void _deliverPending(const char* actionId, ActionExecutionInfo info);
    void _releasePendingRequest();

    /* Replies (skovra_reply.cpp). */
    int _sendFailure(const char* destination, const char* statusMsg, const char* emptyKey,
                     const char* sendErrorFmt);
    int _sendAppState(const std::string& appContext);
    int _sendResultChunks(std::string_view result);
    void _releaseResultReply();
    bool _addRequestId(bundle* b);

    int32_t _localPortId = 0;
    int32_t _fireRetryCount = 0;
    /* The running wait of each flow: the timer serving it, null when none
    ** runs. */
    Ecore_Timer* _completeAppStateRequestWaitingTimer = nullptr;
    Ecore_Timer* _completeActionExecutionWaitingTimer = nullptr;
    Ecore_Timer* _actionExecutionFireTimer = nullptr;
    DeadlineWait _actionWait;
    DeadlineWait _appStateWait;
    bundle* _pendingRequest = nullptr;
    /* The bundle every result chunk is sent in (see _sendResultChunks). */
    bundle* _resultReply = nullptr;
    /* The pending copy while a callback holds it as its parameters. */
    bundle* _deliveringRequest = nullptr;
    bool _initialized = false;
    uint64_t _requestId = 0;
    char* _kovraClientAppId = nullptr;
    int32_t _actionHandlerIndex = 0;
    int32_t _actionHandlers[100] = {};
    StateRequestInfo* _stateRequestInfo = nullptr;
    /* Transparent: a request's name is looked up without building a string. */
    std::map<std::string, ActionExecutionInfo*, std::less<>> _actionExecutionInfoMap;
    /* The request each handler stands for, by handler id: a table rather
    ** than a map, so that recording a request allocates nothing (an action
    ** name's text keeps its memory from request to request). */
    struct RequestSlot {
        bool used = false;
        RequestEntry entry;
    };
    RequestSlot _requestInfo[100];
    void _forgetRequest(int32_t handlerId);
    void _forgetAllRequests();
    ServiceIdentity _service;

    static Skovra* _instance;
    static pthread_once_t onceBlock;
};

}  // namespace kovra

#endif
