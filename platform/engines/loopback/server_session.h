// One connection to a sound server for a capture: it watches the server's playback streams and
// feeds the ones the capture selects into a timeline it is given, which outlives the connection.
#pragma once

class ServerSession {
public:
    virtual ~ServerSession() = default;
    // Starts watching the server's playback streams and tapping the ones the capture selects.
    virtual void StartTapping() = 0;
    // The server has gone (or the connection broke): this connection delivers no more.
    virtual bool Lost() const = 0;
};
