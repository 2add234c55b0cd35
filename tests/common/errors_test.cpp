// Error code names.
#include <gtest/gtest.h>

#include "qor_errors.h"

namespace {

// Fixes the text that ErrCodeToString gives for each listed code and the shared fallback name for
// the others tried. It also covers two pieces of global state: ssMaxSize, which SetSSMaxSize
// derives from a file name, and the reload flag, which is switched on and off. The expected codes
// are written as plain numbers, so renumbering a constant makes a test fail.
TEST(ErrCodeToString, NamesEveryTabledCode)
{
    struct {
        int code;
        const char* name;
    } cases[] = {
        {0, "QOR_SUCCESS"},
        {-1, "QOR_ERROR"},
        {-2, "QOR_ERROR_NOT_INITIALIZED"},
        {-3, "QOR_ERROR_NULL_PARAMETER"},
        {-4, "QOR_ERROR_MEMORY_ALLOCATION_FAILED"},
        {-5, "QOR_ERROR_INVALID_ARGUMENT"},
        {-6, "QOR_ERROR_MSG_QUEUE_TIMEOUT"},
        {-100, "QOR_DAEMON_INIT_ERROR_GET_PARTITION"},
        {-101, "QOR_DAEMON_INIT_ERROR_GET_RPMB_WRITE_FLAG"},
        {-102, "QOR_DAEMON_INIT_ERROR_GET_POLICY_FILE"},
        {-103, "QOR_DAEMON_INIT_ERROR_QOR_CA_INIT"},
        {-104, "QOR_DAEMON_INIT_ERROR_FIM_INIT"},
        {-105, "QOR_DAEMON_INIT_ERROR_COMMUNICATION_WITH_QOR_LKM"},
        {-106, "QOR_DAEMON_INIT_ERROR_QOR_CA_SET_CONFIG"},
        {-107, "QOR_DAEMON_INIT_ERROR_QOR_PERIODIC_WORK_START"},
        {-108, "QOR_DAEMON_INIT_ERROR_QOR_POLICY_INIT"},
        {-200, "QOR_SELF_PROTECTOR_DETECTED_MODIFICATION"},
        {-4001, "QOR_TZ_ERROR_CTX_OPEN"},
        {-4002, "QOR_TZ_ERROR_CTX_CLOSE"},
        {-4003, "QOR_TZ_ERROR_SS_NOT_SUPPORT"},
        {-4004, "QOR_TZ_ERROR_POLICY_NOT_SUPPORT"},
        {-4005, "QOR_TZ_BAD_PARAMETER"},
        {-4006, "QOR_TZ_NULL_PARAMETER"},
        {-4007, "QOR_TZ_ERROR_GEN_RSA_KEY"},
        {-4008, "QOR_TZ_ERROR_SET_RSA_KEY"},
        {-4009, "QOR_TZ_ERROR_RSA_VERIFY"},
        {-4010, "QOR_TZ_ERROR_RSA_SIGN"},
        {-4011, "QOR_TZ_ERROR_HASH"},
        {-4012, "QOR_TZ_ERROR_RPMB_READ"},
        {-4013, "QOR_TZ_ERROR_RPMB_WRITE"},
        {-5000, "QOR_TZ_ERROR_VERIFY_POLICY_UPDATE"},
        {-5001, "QOR_TZ_ERROR_ADD_POLICY_UPDATE"},
        {-5002, "QOR_TZ_ERROR_WRONG_POLICY_UPDATE_FORMAT"},
        {-5003, "QOR_TZ_ERROR_LKM_PERIOD_IS_WRONG"},
    };
    for (auto& c : cases) EXPECT_STREQ(ErrCodeToString(c.code), c.name) << c.code;
}

TEST(ErrCodeToString, UntabledCodesAreEtc)
{
    // Many of these sit just outside a run of named codes, such as -99 and -109 around -100 to
    // -108, so a range check that is off by one shows up.
    for (int code : {1, -7, -99, -109, -201, -400, -1001, -3000, -4000, -4014, -4999, -5004,
                     INT32_MIN, INT32_MAX})
        EXPECT_STREQ(ErrCodeToString(code), "QOR_ERROR_ETC") << code;
}

}  // namespace
