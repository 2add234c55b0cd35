/*
** Replies to the service: failure replies, the app state reply and the
** chunks of an action result, each sent to the destination's port named
** kPortName. A failure or app state reply is one bundle, created, sent and
** freed; the chunks of every result share one bundle that is kept.
*/
#include "skovra.h"

#include "message_port.h"
#include "skovra_log.h"

#include <algorithm>
#include <memory>

namespace kovra {

static const size_t kChunkSize = 3584;

namespace {

struct BundleFree {
    void operator()(bundle* b) const { bundle_free(b); }
};
using BundlePtr = std::unique_ptr<bundle, BundleFree>;

BundlePtr newReply()
{
    BundlePtr b(bundle_create());
    if (!b) KOVRA_LOGE("bundle_create is failed");
    return b;
}

}  // namespace

bool Skovra::_addRequestId(bundle* b)
{
    return bundle_add_byte(b, REQUEST_ID, &_requestId, sizeof _requestId) == BUNDLE_ERROR_NONE;
}

/* A message that could not be filled in is not sent: the service would take
** a reply without its request id or status for a broken one. */
static int sendReply(const char* destination, bundle* b, bool filled, const char* sendErrorFmt)
{
    int rc = filled && destination ? message_port_send_message(destination, kPortName, b)
                                   : MESSAGE_PORT_ERROR_INVALID_PARAMETER;
    if (rc != 0) KOVRA_LOGE(sendErrorFmt, rc);
    return rc;
}

int Skovra::_sendFailure(const char* destination, const char* statusMsg, const char* emptyKey,
                         const char* sendErrorFmt)
{
    BundlePtr b = newReply();
    if (!b) return KOVRA_ERROR_ALLOCATION_FAILED;
    bool filled = bundle_add_str(b.get(), "status_code", "ACTION_EXECUTION_FAILURE") == 0 &&
                  bundle_add_str(b.get(), "status_msg", statusMsg) == 0 &&
                  bundle_add_str(b.get(), emptyKey, "") == 0 && _addRequestId(b.get());
    if (sendReply(destination, b.get(), filled, sendErrorFmt) != 0)
        return KOVRA_ERROR_OPERATION_FAILED;
    return KOVRA_ERROR_NONE;
}

int Skovra::_sendAppState(const std::string& appContext)
{
    BundlePtr b = newReply();
    if (!b) return KOVRA_ERROR_ALLOCATION_FAILED;
    bool filled = bundle_add_str(b.get(), "status_code", "ACTION_EXECUTION_SUCCESS") == 0 &&
                  bundle_add_str(b.get(), "appContext", appContext.c_str()) == 0 &&
                  _addRequestId(b.get());
    KOVRA_LOGD("App State:");
    KOVRA_LOGD("%s", appContext.c_str());
    KOVRA_LOGD("_kovraClientAppId : %s", KOVRA_TEXT(_kovraClientAppId));
    int rc = sendReply(_kovraClientAppId, b.get(), filled,
                       "complete app state message_port_send_message error: %d");
    if (rc != 0) return KOVRA_ERROR_OPERATION_FAILED;
    KOVRA_LOGD("[KovraClient <- App] message_port_send_message send result: %d", rc);
    return KOVRA_ERROR_NONE;
}

/* Every chunk of every result goes out in one bundle, kept between
** requests: its status stays, each result replaces the request id and the
** two chunk values after it, and each chunk the last two (keeping the order
** of the keys), so neither a request nor a megabyte of result builds and
** frees bundles of its own. */
int Skovra::_sendResultChunks(std::string_view result)
{
    if (!_resultReply) {
        _resultReply = bundle_create();
        if (!_resultReply) {
            KOVRA_LOGE("bundle_create is failed");
            return KOVRA_ERROR_ALLOCATION_FAILED;
        }
        if (bundle_add_str(_resultReply, "status_code", "ACTION_EXECUTION_SUCCESS") != 0) {
            /* Said as for any reply that could not be filled in. */
            _releaseResultReply();
            sendReply(_kovraClientAppId, nullptr, false,
                      "complete action excution message_port_send_message error: %d");
            return KOVRA_ERROR_OPERATION_FAILED;
        }
    }
    bundle* b = _resultReply;
    /* The previous result's chunk keys go at the first chunk's turn. */
    bundle_del(b, REQUEST_ID);
    bool head = _addRequestId(b);
    for (size_t p = 0; p < result.size(); p += kChunkSize) {
        size_t r = result.size() - p;
        size_t len = std::min(r, kChunkSize);
        bool last = r <= kChunkSize;
        bundle_del(b, "last_chunk");
        bundle_del(b, "chunk_result");
        bool filled = head && bundle_add_str(b, "last_chunk", last ? "true" : "false") == 0 &&
                      bundle_add_byte(b, "chunk_result", result.data() + p, len) == 0;
        const int shown = static_cast<int>(len);
        const char* chunk = result.data() + p;
        if (!last) {
            KOVRA_LOGD("chunk data: %.*s", shown, chunk);
        } else if (dlog_wants(DLOG_DEBUG)) {
            KOVRA_LOGD("final chunk data: %.*s", shown, chunk);
            KOVRA_LOGD("stringLength: %d", static_cast<int>(r));
            KOVRA_LOGD("actionResultChunk length: %d", static_cast<int>(len));
        }
        int rc = sendReply(_kovraClientAppId, b, filled,
                           "complete action excution message_port_send_message error: %d");
        if (rc != 0) return KOVRA_ERROR_OPERATION_FAILED;
        KOVRA_LOGD("[KovraClient <- App] message_port_send_message send result: %d", rc);
    }
    return KOVRA_ERROR_NONE;
}

void Skovra::_releaseResultReply()
{
    if (_resultReply) bundle_free(_resultReply);
    _resultReply = nullptr;
}

}  // namespace kovra
