// The engine script's session directives, as the Wine tests of harkwire-list write them.
#include <gtest/gtest.h>

#include "platform/engines/scripted/engine_script.h"

namespace {

// The six sessions come back in the order written, and the two pid 308 lines stay as two entries
// rather than one. The trailing "# both marks" text does not stop the fifth line from parsing or
// from setting both marks.
TEST(EngineScriptSessions, SessionsAndFailuresAsWritten)
{
    EngineScript script;
    std::string error;
    ASSERT_TRUE(ParseEngineScript("session 276 active\n"
                                  "session 4 active system\n"
                                  "session 300 active multi\n"
                                  "session 308 inactive\n"
                                  "session 308 expired system multi # both marks\n"
                                  "session program Player.exe inactive multi\n"
                                  "sessionfail GetProcessId 0x88890004\n"
                                  "sessionfail RegisterSessionNotification 0x80070005\n"
                                  "sessionfail IMMDeviceCollection::Item 0x80070005\n",
                                  &script, &error))
        << error;
    ASSERT_EQ(script.sessions.size(), 6u);
    EXPECT_EQ(script.sessions[0].program, "");
    // A session named by program keeps pid 0. It has only the marks written on its line, so here
    // it has multi and no system.
    const ScriptSession& program = script.sessions[5];
    EXPECT_EQ(program.program, "Player.exe");
    EXPECT_EQ(program.pid, 0u);
    EXPECT_EQ(program.state, ScriptSession::kInactive);
    EXPECT_TRUE(program.multi);
    EXPECT_FALSE(program.system);
    const ScriptSession& system = script.sessions[1];
    EXPECT_EQ(system.pid, 4u);
    EXPECT_EQ(system.state, ScriptSession::kActive);
    EXPECT_TRUE(system.system);
    EXPECT_FALSE(system.multi);
    EXPECT_TRUE(script.sessions[2].multi);
    EXPECT_EQ(script.sessions[3].state, ScriptSession::kInactive);
    EXPECT_EQ(script.sessions[4].state, ScriptSession::kExpired);
    EXPECT_TRUE(script.sessions[4].system && script.sessions[4].multi);
    // Failures are keyed by the method name exactly as written, including the qualified
    // "IMMDeviceCollection::Item". The hex codes are compared as HRESULT, so the unsigned literals
    // are cast.
    EXPECT_EQ(script.sessionFailures.at("GetProcessId"), static_cast<HRESULT>(0x88890004u));
    EXPECT_EQ(script.sessionFailures.at("IMMDeviceCollection::Item"), static_cast<HRESULT>(0x80070005u));
    EXPECT_EQ(script.sessionFailures.at("RegisterSessionNotification"), static_cast<HRESULT>(0x80070005u));
    EXPECT_EQ(script.sessionFailures.size(), 3u);
}

class EngineScriptSessionErrors : public ::testing::TestWithParam<const char*> {};

TEST_P(EngineScriptSessionErrors, RejectedWithTheLine)
{
    EngineScript script;
    std::string error;
    EXPECT_FALSE(ParseEngineScript(std::string("session 1 active\n") + GetParam() + "\n", &script, &error));
    // rfind from position 0 only matches at the start, so this checks that the error begins with
    // the line prefix.
    EXPECT_EQ(error.rfind("script line 2: ", 0), 0u) << error;
}

// The cases cover a missing state or pid, a pid that is not a number, a negative pid, and
// 4294967296, which is one past what 32 bits hold. They also cover an unknown state or mark, a
// program line without a name or state, a sessionfail without a code, an unaccepted method name,
// the code 0x1, and extra words after the code.
INSTANTIATE_TEST_SUITE_P(Table, EngineScriptSessionErrors,
                         ::testing::Values("session", "session 12", "session x active", "session -1 active",
                                           "session 4294967296 active", "session 4 playing",
                                           "session 4 active loud", "session program", "session program app.exe",
                                           "session program app.exe playing", "session program 12 loud", "sessionfail GetProcessId",
                                           "sessionfail Release 0x80004005", "sessionfail GetState 0x1",
                                           "sessionfail GetState 0x80004005 twice"));

} // namespace
