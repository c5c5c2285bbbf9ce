// RunThreadBody: the outermost frame of a thread of ours. An exception that
// reaches it is logged in the system's fixed form and goes no further, so
// that one bad tick or one library failure never ends the process.
#pragma once

#include "shell/Log.h"

#include <exception>
#include <utility>

// `where` names the thread in the log line ("Class::Method").
template <class Body>
void RunThreadBody(const char* where, Body&& body)
{
    try {
        std::forward<Body>(body)();
    } catch (const std::exception& e) {
        MsgToLog(L_DEBUG, "\n!!!!! C++ Exception in %s, what='%s' !!!!!\n\n", where, e.what());
    } catch (...) {
        MsgToLog(L_DEBUG, "\n!!!!! Unknown exception in %s !!!!!\n\n", where);
    }
}
