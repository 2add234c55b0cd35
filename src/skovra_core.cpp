/*
** Client core: creation of the one client object, initialisation and
** teardown, the message callback and the dispatch of each request, the
** handlers and the table of their requests, and the copy of a request kept for
** deferred delivery.
*/
#include "skovra.h"

#include "message_port.h"
#include "skovra_log.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#ifndef KOVRA_SERVICE_APP_ID
#error "KOVRA_SERVICE_APP_ID must name the service application"
#endif
/* The user id the service runs as: "" leaves it unchecked. */
#ifndef KOVRA_SERVICE_UID
#define KOVRA_SERVICE_UID ""
#endif

namespace kovra {

const char* const REQUEST_ID = "requestId";

static const char* const kAppStateAction = "getAppContext";
static const uint64_t kNoRequest = UINT64_MAX;
static const int kHandlerCount = 100;

Skovra* Skovra::_instance = nullptr;
pthread_once_t Skovra::onceBlock = PTHREAD_ONCE_INIT;

void Skovra::_initInstance() { _instance = new (std::nothrow) Skovra(); }

Skovra* Skovra::getInstance()
{
    if (_instance) return _instance;
    pthread_once(&onceBlock, _initInstance);
    return _instance;
}

/* Whom to serve, from the settings. The service's application id is
** KOVRA_SERVICE_APP_ID from the environment, else the build's default: the
** id is a name, not a proof (any process of our user can claim it), so
** letting the launcher choose it widens nothing. The user id the service
** must run as, which the kernel vouches for, is KOVRA_SERVICE_UID from the
** environment, else the build's default: "" or "none" checks nothing, and a
** value that is not a user id serves nobody (each request dropped says so). */
static ServiceIdentity readServiceIdentity()
{
    ServiceIdentity id;
    const char* app = getenv("KOVRA_SERVICE_APP_ID");
    id.appId = app && *app ? app : KOVRA_SERVICE_APP_ID;
    const char* v = getenv("KOVRA_SERVICE_UID");
    if (!v) v = KOVRA_SERVICE_UID;
    if (!*v || strcmp(v, "none") == 0) return id;
    char* end = nullptr;
    errno = 0;
    unsigned long n = strtoul(v, &end, 10);
    bool valid = !errno && !*end && v[0] != '-' && n <= UINT32_MAX - 1;
    id.uidCheck = valid ? ServiceIdentity::UidCheck::Required : ServiceIdentity::UidCheck::Unusable;
    id.uid = static_cast<uid_t>(n);
    return id;
}

int Skovra::initialize()
{
    if (_initialized) {
        KOVRA_LOGE("Skovra has been already initialized");
        return KOVRA_ERROR_ALREADY_INITIALIZED;
    }
    /* The settings are read here, once: the message callback only compares. */
    try {
        _service = readServiceIdentity();
    } catch (const std::bad_alloc&) {
        KOVRA_LOGE("No memory for the service's application id");
        return KOVRA_ERROR_ALLOCATION_FAILED;
    }
    _localPortId = message_port_register_local_port(kPortName, _messagePortCb, this);
    if (_localPortId < 0) {
        KOVRA_LOGE("message_port_register_local_port error: %d", _localPortId);
        /* The one cause a developer meets first: say what to do about it. */
        if (_localPortId == MESSAGE_PORT_ERROR_NO_APP_ID)
            KOVRA_LOGE("no application id: set MSGPORT_APP_ID");
        _localPortId = 0;
        return KOVRA_ERROR_PORT_REGISTRATION_FAILED;
    }
    _initialized = true;
    _requestId = kNoRequest;
    _actionHandlerIndex = 1;
    for (int i = 0; i < kHandlerCount; i++) _actionHandlers[i] = i;
    KOVRA_LOGD("Skovra is initialized");
    return KOVRA_ERROR_NONE;
}

void Skovra::deinitialize()
{
    if (!_initialized) return;
    _initialized = false;
    _requestId = kNoRequest;
    _actionHandlerIndex = 0;
    free(_kovraClientAppId);
    _kovraClientAppId = nullptr;
    delete _stateRequestInfo;
    _stateRequestInfo = nullptr;
    int rc = message_port_unregister_local_port(_localPortId);
    if (rc != 0) KOVRA_LOGE("message_port_unregister_local_port error %d", rc);
    _localPortId = 0;
    _fireRetryCount = 0;
    _cancelTimer(&_actionExecutionFireTimer);
    _releasePendingRequest();
    _disarmActionWait();
    _cancelTimer(&_actionWait.timer);
    _completeAppStateRequestWaitingTimer = nullptr;
    _cancelTimer(&_appStateWait.timer);
    _releaseResultReply();
    for (auto& entry : _actionExecutionInfoMap) delete entry.second;
    _actionExecutionInfoMap.clear();
    _forgetAllRequests();
    KOVRA_LOGD("Skovra is deinitialized");
}

/* A request is the service's only when it says it is (its application id)
** and, when the service's user id is set, the kernel agrees: another
** application of our user can claim the service's id but not its user. */
static bool fromService(const ServiceIdentity& service, const char* remoteAppId)
{
    if (!remoteAppId || service.appId != remoteAppId) return false;
    if (service.uidCheck == ServiceIdentity::UidCheck::None) return true;
    if (service.uidCheck == ServiceIdentity::UidCheck::Unusable) {
        KOVRA_LOGE("KOVRA_SERVICE_UID is not a user id: request dropped");
        return false;
    }
    uid_t sender = 0;
    if (message_port_get_remote_uid(&sender) != MESSAGE_PORT_ERROR_NONE || sender != service.uid) {
        KOVRA_LOGE("Request dropped: sent by user %u, the service runs as user %u",
                   static_cast<unsigned>(sender), static_cast<unsigned>(service.uid));
        return false;
    }
    return true;
}

void Skovra::_messagePortCb(int, const char* remoteAppId, const char*, bool, bundle* message,
                            void* userData)
{
    auto* self = static_cast<Skovra*>(userData);
    if (!self) {
        KOVRA_LOGE("skovra is null");
        return;
    }
    if (!fromService(self->_service, remoteAppId)) return;
    /* Called from the message-port layer's C frames: nothing may escape. */
    try {
        self->_executeRequest(remoteAppId, message);
    } catch (const std::bad_alloc&) {
        KOVRA_LOGE("Out of memory: request dropped");
    }
}

void Skovra::_executeRequest(const char* senderAppId, bundle* request)
{
    char* actionId = nullptr;
    char* actionType = nullptr;
    char* actionParams = nullptr;
    void* requestIdBytes = nullptr;
    size_t requestIdSize = 0;
    bundle_get_str(request, "actionId", &actionId);
    bundle_get_str(request, "actionType", &actionType);
    bundle_get_str(request, "actionParams", &actionParams);
    bundle_get_byte(request, REQUEST_ID, &requestIdBytes, &requestIdSize);

    KOVRA_LOGE("Version alpha 3.1");
    /* One question for the five lines: every request passes here. */
    if (dlog_wants(DLOG_DEBUG)) {
        KOVRA_LOGD("[Received Data] ---------------------------------");
        KOVRA_LOGD("  actionName : %s", KOVRA_TEXT(actionId));
        KOVRA_LOGD("  type : %s", KOVRA_TEXT(actionType));
        KOVRA_LOGD("  pararms : %s", KOVRA_TEXT(actionParams));
        KOVRA_LOGD("-----------------------------------------------");
    }

    /* Without a name the kind of request is unknown, and an id of another
    ** size cannot be echoed: such a message is dropped before it touches
    ** the current request. */
    if (!actionId) {
        KOVRA_LOGE("Request without actionId dropped");
        return;
    }
    if (requestIdBytes && requestIdSize != sizeof _requestId) {
        KOVRA_LOGE("Request with a requestId of %zu bytes dropped", requestIdSize);
        return;
    }

    _requestId = 0;
    if (requestIdBytes) memcpy(&_requestId, requestIdBytes, sizeof _requestId);

    _forgetRequest(_actionHandlerIndex);
    _completeAppStateRequestWaitingTimer = nullptr;
    _disarmActionWait();
    _cancelTimer(&_actionExecutionFireTimer);
    _releasePendingRequest();

    if (strcmp(actionId, kAppStateAction) == 0)
        _deliverAppStateRequest(senderAppId, actionId);
    else
        _deliverActionRequest(senderAppId, request, actionId);
}

void Skovra::_cancelTimer(Ecore_Timer** timer)
{
    if (*timer) {
        ecore_timer_del(*timer);
        *timer = nullptr;
    }
}

/* A wait this close to its deadline when its timer fires has ended. */
static const double kDeadlineSlack = 0.001;

/* Every request waits for its completion a fixed time. Touching an Ecore
** timer per request (creating and deleting one, or even thawing and
** resetting a frozen one) costs more than the rest of the request's
** handling, so a request only notes its deadline and sets its flow's wait
** field (*running) to the flow's one timer, which lives across requests.
** When that timer fires (_waitFired) it ends the wait whose deadline has
** come, or sleeps on until the deadline of the wait now running, or, with
** no wait left, goes until the next request. */
bool Skovra::_armWait(DeadlineWait* wait, Ecore_Timer** running, double seconds,
                      Ecore_Task_Cb fired)
{
    wait->deadline = ecore_time_get() + seconds;
    if (!wait->timer) {
        wait->timer = ecore_timer_add(seconds, fired, this);
        if (!wait->timer) {
            KOVRA_LOGE("Timer is null");
            return false;
        }
    }
    *running = wait->timer;
    return true;
}

Eina_Bool Skovra::_waitFired(DeadlineWait* wait, const Ecore_Timer* running, Ecore_Task_Cb timedOut,
                             void* data)
{
    if (!running) {
        wait->timer = nullptr;
        return ECORE_CALLBACK_CANCEL;
    }
    /* A wait that began after the timer was set has time left: sleep on. */
    double left = wait->deadline - ecore_time_get();
    if (left > kDeadlineSlack) {
        ecore_timer_interval_set(wait->timer, left);
        return ECORE_CALLBACK_RENEW;
    }
    wait->timer = nullptr;
    return timedOut(data);
}

/* The end of a completion wait, the same for both flows: the service is
** told that the request timed out, and once it has been told the request's
** entry goes. A wait whose field is already null was ended before. */
Eina_Bool Skovra::_waitTimedOut(void* data, const WaitTimeout& wait)
{
    auto* self = static_cast<Skovra*>(data);
    if (!self) {
        KOVRA_LOGE("skovra is null");
        return ECORE_CALLBACK_CANCEL;
    }
    Ecore_Timer*& timer = self->*wait.timer;
    if (!timer) {
        KOVRA_LOGE("%s", wait.alreadyOver);
        return ECORE_CALLBACK_CANCEL;
    }
    timer = nullptr;
    KOVRA_LOGE("%s", wait.timedOut);
    if (self->_sendFailure(self->_kovraClientAppId, wait.statusMsg, wait.emptyKey,
                           wait.sendErrorFmt) == KOVRA_ERROR_NONE)
        self->_forgetRequest(self->_actionHandlerIndex);
    return ECORE_CALLBACK_CANCEL;
}

bool Skovra::_setClientAppId(const char* appId)
{
    if (_kovraClientAppId && strcmp(_kovraClientAppId, appId) == 0) return true;
    char* copy = strdup(appId);
    if (!copy) {
        KOVRA_LOGE("No memory for the client app id");
        return false;
    }
    free(_kovraClientAppId);
    _kovraClientAppId = copy;
    return true;
}

void* Skovra::_takeHandler(const char* actionName)
{
    _actionHandlerIndex = (_actionHandlerIndex + 1) % kHandlerCount;
    RequestSlot& slot = _requestInfo[_actionHandlerIndex];
    slot.used = false;
    try {
        slot.entry.first.assign(actionName);
        slot.entry.second = _requestId;
        slot.used = true;
    } catch (const std::bad_alloc&) {
        KOVRA_LOGE("No memory to record the request");
        return nullptr;
    }
    return &_actionHandlers[_actionHandlerIndex];
}

/* A handler is the address of one entry of _actionHandlers; anything else
** (null, another pointer, a misaligned one) is rejected before it is read. */
Skovra::Lookup Skovra::_lookupHandler(void* handler, int* handlerId, RequestEntry** entry)
{
    uintptr_t p = reinterpret_cast<uintptr_t>(handler);
    uintptr_t first = reinterpret_cast<uintptr_t>(&_actionHandlers[0]);
    uintptr_t end = reinterpret_cast<uintptr_t>(&_actionHandlers[kHandlerCount]);
    if (p < first || p >= end || (p - first) % sizeof(_actionHandlers[0]) != 0) {
        KOVRA_LOGE("Invalid action handler %p", handler);
        return Lookup::Foreign;
    }
    *handlerId = *static_cast<int32_t*>(handler);
    if (*handlerId < 0 || *handlerId >= kHandlerCount || !_requestInfo[*handlerId].used)
        return Lookup::NotFound;
    *entry = &_requestInfo[*handlerId].entry;
    return Lookup::Found;
}

void Skovra::_forgetRequest(int32_t handlerId)
{
    if (handlerId >= 0 && handlerId < kHandlerCount) _requestInfo[handlerId].used = false;
}

void Skovra::_forgetAllRequests()
{
    for (RequestSlot& slot : _requestInfo) slot.used = false;
}

int Skovra::_completionPrecheck()
{
    if (!_initialized) {
        KOVRA_LOGE("Kovra is not initialized");
        return KOVRA_ERROR_OPERATION_FAILED;
    }
    if (!_kovraClientAppId) {
        KOVRA_LOGE("Kovra Client is not connected");
        return KOVRA_ERROR_OPERATION_FAILED;
    }
    return KOVRA_ERROR_NONE;
}

/* A completion goes on only for the handler of the current request. A
** handler whose request ended, or that was superseded, ends the completion
** with KOVRA_ERROR_NONE and nothing sent. */
bool Skovra::_currentRequestOf(void* handler, int* handlerId, int* rc)
{
    RequestEntry* entry = nullptr;
    Lookup found = _lookupHandler(handler, handlerId, &entry);
    if (found == Lookup::Foreign) {
        *rc = KOVRA_ERROR_OPERATION_FAILED;
        return false;
    }
    *rc = KOVRA_ERROR_NONE;
    if (found == Lookup::NotFound) {
        KOVRA_LOGE("Couldn't find requestId corresponding to actionHandler %d", *handlerId);
        return false;
    }
    if (entry->second != _requestId) {
        KOVRA_LOGD("Discarding response recieved for old requestId %llu",
                   static_cast<unsigned long long>(entry->second));
        _forgetRequest(*handlerId);
        return false;
    }
    return true;
}

/* The pending copy being handed to a callback is that callback's own
** parameters: it is freed once the callback returns (_deliverPending). */
void Skovra::_releasePendingRequest()
{
    if (_pendingRequest && _pendingRequest != _deliveringRequest) bundle_free(_pendingRequest);
    _pendingRequest = nullptr;
}

bool Skovra::_copyRequest(bundle* request)
{
    _pendingRequest = bundle_create();
    if (!_pendingRequest) {
        KOVRA_LOGE("bundle_create is failed");
        return false;
    }
    bundle_foreach(request, _bundleDataCb, _pendingRequest);
    return true;
}

/* Copies one value of a request; byte values keep their own length. */
void Skovra::_bundleDataCb(const char* key, const int, const bundle_keyval_t* kv, void* userData)
{
    auto* target = static_cast<bundle*>(userData);
    if (!target) {
        KOVRA_LOGE("bundle data is null");
        return;
    }
    auto* value = const_cast<bundle_keyval_t*>(kv);
    if (bundle_keyval_type_is_array(value)) {
        KOVRA_LOGE("key value is array type");
        return;
    }
    void* data = nullptr;
    size_t size = 0;
    if (bundle_keyval_get_basic_val(value, &data, &size) != BUNDLE_ERROR_NONE) return;
    int rc = bundle_keyval_get_type(value) == BUNDLE_TYPE_BYTE
                 ? bundle_add_byte(target, key, data, size)
                 : bundle_add_str(target, key, static_cast<const char*>(data));
    if (rc != BUNDLE_ERROR_NONE) KOVRA_LOGE("Copying '%s' failed: %d", key, rc);
}

}  // namespace kovra
