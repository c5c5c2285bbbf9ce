// RunGuarded: runs a thread body, or one pass of a thread's loop, so that an
// exception escaping it is logged (with `where`, the function it ended) and
// goes no further: a thread that owns a device, a socket or a catalogue is
// never ended by std::terminate. The caller decides what follows a failed
// pass (end, pause, go on).
#pragma once

#include "shell/Log.h"

#include <exception>
#include <utility>

// True when `body` returned, false when it threw (logged).
template <typename Body>
bool RunGuarded(const char* where, Body&& body)
{
    try {
        std::forward<Body>(body)();
        return true;
    } catch (const std::exception& e) {
        MsgToLog(L_DEBUG, "\n!!!!! C++ Exception in %s, what='%s' !!!!!\n\n", where, e.what());
    } catch (...) {
        MsgToLog(L_DEBUG, "\n!!!!! Unknown exception in %s !!!!!\n\n", where);
    }
    return false;
}
