// qor_scope: the one scope guard of the tools. It runs a cleanup (wipe and
// free a buffer, close a descriptor or a session, unlock a mutex) when the
// scope that holds it ends, on every path out of it, so that no early
// return can forget one. The interfaces between modules stay plain C
// records; the guard lives inside a function only.
//
//     ByteBuf input = {nullptr, 0};
//     QorScopeExit wipeInput([&] { ByteBufWipe(&input); });
//
// release() disarms it once what it guards has been handed on.
#pragma once

#include <utility>

template <typename Cleanup>
class QorScopeExit {
public:
    explicit QorScopeExit(Cleanup cleanup) : cleanup_(std::move(cleanup)) {}
    ~QorScopeExit()
    {
        if (armed_) cleanup_();
    }
    QorScopeExit(const QorScopeExit&) = delete;
    QorScopeExit& operator=(const QorScopeExit&) = delete;

    // What the guard cleans up now belongs to someone else.
    void release() { armed_ = false; }

private:
    Cleanup cleanup_;
    bool armed_ = true;
};
