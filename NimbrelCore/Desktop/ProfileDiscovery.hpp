#pragma once

#include <string>
#include <vector>

#include "NimbrelCore/Base/Config.hpp"
#include "NimbrelProtocol/Models/Profile.hpp"

// The desktop app's profiles: the default one in the app's standard data folder and the extra
// ones, each a folder under ~/Claude-Profiles. Launcher apps do not exist on this system, so
// no profile has one. Keeps no state: every call looks again.
namespace nimbrel::ProfileDiscovery {

// "default" first (when its data folder holds "claude-code-sessions"), then the extra profiles
// by folder name; profiles the settings hide are left out and configured names applied.
std::vector<Profile> discover(const Config& config);

// The id of the profile folder that the profile folder `id` links to, when it is a symbolic
// link in ~/Claude-Profiles; `id` itself otherwise (also for anything that is not one plain
// folder name).
std::string canonicalId(const std::string& id);

}  // namespace nimbrel::ProfileDiscovery
