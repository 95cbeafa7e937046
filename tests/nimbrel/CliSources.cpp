// The command-line tool's sources other than its entry point, compiled into this test binary
// so the tests can call them directly.
#include "nimbrel/Args.cpp"
#include "nimbrel/HookCheck.cpp"
#include "nimbrel/ProfileCommands.cpp"
#include "nimbrel/QueueCommand.cpp"
#include "nimbrel/Render.cpp"
#include "nimbrel/RetryCommands.cpp"
#include "nimbrel/RetryStats.cpp"
#include "nimbrel/StatusCommand.cpp"
#include "nimbrel/TextStyle.cpp"
#include "nimbrel/Usage.cpp"
