#pragma once

namespace nimbrel {
class Monitor;
}

namespace nimbrel::cli {

// Acts on one key typed in the live dashboard: "r" asks for a poll now and reads the Claude
// Code logins whose usage asks for it, "R" asks the retry engine's owner to retry every
// waiting chat and then polls. Gives true for "q", which quits; every other byte does nothing.
bool dashboardKey(char key, Monitor& monitor);

}  // namespace nimbrel::cli
