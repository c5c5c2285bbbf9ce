// HeadLock: a playhead's readLock. A recursive mutex that knows when a
// thread's outermost hold begins and ends, so that a transport request that
// could not wait for the lock (the device thread's SetToPlay or SetToPause)
// is carried out by the next holder as it takes the lock, or by the last
// holder right after it lets go. Internal to the media engine.
//
// Thread safety: lock, try_lock and unlock as std::recursive_mutex. The two
// callbacks are set once, before the lock is first used.
#pragma once

#include <functional>
#include <mutex>

class HeadLock {
public:
    HeadLock() = default;
    HeadLock(const HeadLock&) = delete;
    HeadLock& operator=(const HeadLock&) = delete;

    // `pending` says whether a request waits (read without the lock);
    // `apply` carries it out, called with the lock held at its outermost
    // level.
    void SetRequestHandlers(std::function<bool()> pending, std::function<void()> apply)
    {
        hasPending = std::move(pending);
        applyPending = std::move(apply);
    }

    void lock()
    {
        mtx.lock();
        entered();
    }
    bool try_lock()
    {
        if (!mtx.try_lock()) return false;
        entered();
        return true;
    }
    void unlock()
    {
        const bool outermost = --depth == 0;
        mtx.unlock();
        // A request made while this thread held the lock is carried out
        // now, unless someone else took the lock meanwhile (they do it).
        if (outermost && hasPending && hasPending() && try_lock()) unlock();
    }

    // The mutex itself, for a test's hold that must not run the requests.
    std::recursive_mutex& Raw() { return mtx; }

private:
    void entered()
    {
        if (++depth == 1 && hasPending && hasPending()) applyPending();
    }

    std::recursive_mutex mtx;
    int depth = 0;   // holds of the owning thread; changed only by it, under mtx
    std::function<bool()> hasPending;
    std::function<void()> applyPending;
};
