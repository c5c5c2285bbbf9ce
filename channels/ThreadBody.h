// ThreadBody: how the channels run a thread body, or one turn of a loop, so
// that no exception leaves it: the exception is logged in the system's two
// fixed forms and the caller decides what follows (a thread ends, a device
// loop goes on with its next frame).
//
// Safe from any thread; never waits on anything but the (asynchronous) log.
#pragma once

#include <exception>

// Logs the exception being handled as thrown in `where` ("C++ Exception" with
// its what(), or "Unknown exception"). Call inside a catch block only.
void LogCurrentException(const char* where);

// Runs `body()`; an exception is logged for `where` and swallowed. True when
// the body returned normally.
template <class Body>
bool RunThreadBody(const char* where, Body&& body)
{
    try {
        body();
        return true;
    } catch (...) {
        LogCurrentException(where);
    }
    return false;
}
