// ThreadBody: runs the body of one of the media engine's threads so that an
// exception ends only that thread, logged in the system's two fixed forms,
// and never the process. Internal to the media engine.
#pragma once

#include "shell/Log.h"

#include <exception>
#include <utility>

// Runs `body` (returning int) and returns its result; -2 after a standard
// exception, -3 after any other. `where` names the thread in the log line,
// e.g. "PlayHead::read_thread".
template <typename Body>
int RunThreadBody(const char* where, Body&& body)
{
    try {
        return std::forward<Body>(body)();
    } catch (const std::exception& e) {
        MsgToLog(L_DEBUG, "\n!!!!! C++ Exception in %s, what='%s' !!!!!\n\n", where, e.what());
        return -2;
    } catch (...) {
        MsgToLog(L_DEBUG, "\n!!!!! Unknown exception in %s !!!!!\n\n", where);
        return -3;
    }
}
