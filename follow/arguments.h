// harkwire-app's command line: <PROGRAM|PID> [include|exclude] [--once] [--as-source LABEL].
#pragma once

#include <string>

#include "platform/platform.h"

struct AppArguments {
    std::wstring program; // empty for a pid target
    DWORD pid = 0;        // 0 for a program target
    bool exclude = false;
    bool once = false;
    // --as-source: the stream is offered as a capture device of this description, not written out.
    bool asSource = false;
    std::wstring sourceLabel;
};

// False for anything else than the line above: no target, an empty one or one that starts with a
// dash, a pid of 0 or beyond 32 bits, an unknown word, a mode or an option twice, --as-source
// without a label or with an empty one. A target of digits alone is a pid; any other is a
// program name. The mode is read in any ASCII letter case.
bool ParseAppArguments(int argc, wchar_t* argv[], AppArguments* arguments);
