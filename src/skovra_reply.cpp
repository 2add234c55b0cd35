/*
** Replies to the service: failure replies, the app state reply and the
** chunks of an action result. Each reply is one bundle, created, sent to
** the destination's port named kPortName and freed.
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

/* The chunks share one bundle: its status and request id stay, and each
** chunk replaces the last two values (keeping the order of the keys), so a
** megabyte of result does not build and free 293 bundles. */
int Skovra::_sendResultChunks(std::string_view result)
{
    BundlePtr b = newReply();
    if (!b) return KOVRA_ERROR_ALLOCATION_FAILED;
    bool head = bundle_add_str(b.get(), "status_code", "ACTION_EXECUTION_SUCCESS") == 0 &&
                _addRequestId(b.get());
    for (size_t p = 0; p < result.size(); p += kChunkSize) {
        size_t r = result.size() - p;
        size_t len = std::min(r, kChunkSize);
        bool last = r <= kChunkSize;
        bundle_del(b.get(), "last_chunk");
        bundle_del(b.get(), "chunk_result");
        bool filled = head && bundle_add_str(b.get(), "last_chunk", last ? "true" : "false") == 0 &&
                      bundle_add_byte(b.get(), "chunk_result", result.data() + p, len) == 0;
        const int shown = static_cast<int>(len);
        const char* chunk = result.data() + p;
        if (!last) {
            KOVRA_LOGD("chunk data: %.*s", shown, chunk);
        } else {
            KOVRA_LOGD("final chunk data: %.*s", shown, chunk);
            KOVRA_LOGD("stringLength: %d", static_cast<int>(r));
            KOVRA_LOGD("actionResultChunk length: %d", static_cast<int>(len));
        }
        int rc = sendReply(_kovraClientAppId, b.get(), filled,
                           "complete action excution message_port_send_message error: %d");
        if (rc != 0) return KOVRA_ERROR_OPERATION_FAILED;
        KOVRA_LOGD("[KovraClient <- App] message_port_send_message send result: %d", rc);
    }
    return KOVRA_ERROR_NONE;
}

}  // namespace kovra
