// StatusPage: the master-control view served at "/": one self-contained HTML
// page (no external assets) that reads /status once a second and shows every
// output and input with its state, clip, position, time left, last repeat and
// a live thumbnail, the catalogue's size and the connected clients.
#pragma once

#include <string>

class StatusPage {
public:
    static const std::string& Html();
};
