// qor_scope: one small scope guard, for a release that must run on every
// path out of a function: a secret buffer wiped and freed, a descriptor
// closed, a key handle deleted, a session closed. Objects with a free
// function of their own (OpenSSL's) are held in std::unique_ptr with that
// function instead; this is for what a deleter cannot express (a length
// to wipe, a context to pass).
#pragma once

#include <utility>

template <class Release>
class QorScopeExit {
public:
    explicit QorScopeExit(Release release) : release_(std::move(release)) {}
    ~QorScopeExit()
    {
        if (armed_) release_();
    }
    QorScopeExit(const QorScopeExit&) = delete;
    QorScopeExit& operator=(const QorScopeExit&) = delete;

    // The resource has been handed on: the release no longer runs.
    void dismiss() { armed_ = false; }

private:
    Release release_;
    bool armed_ = true;
};
