// Storing the push service's signing key in the secret store.
#include <string>

#include "NimbrelBridge/Delivery/APNsKey.hpp"
#include "NimbrelCore/Base/Paths.hpp"
#include "Platform/OutsideFile.hpp"
#include "Platform/SecretStore.hpp"
#include "Platform/Unicode.hpp"
#include "nimbrel/Commands.hpp"
#include "nimbrel/TextStyle.hpp"

namespace nimbrel::cli {
namespace push_key_command {

// The phone app's bundle identifier, the topic unless "--topic" names another.
constexpr const char* kDefaultPushTopic = "app.nimbrel.phone";
// Far above any real key file.
constexpr std::uint64_t kKeyFileLimit = 64 * 1024;

// Only "~" and "~/..." are expanded: "~/keys/a.p8" becomes "keys/a.p8" under the home folder,
// while "~bob/a.p8" is returned as it is. The slash is dropped too, because joining a path that
// starts with one would replace the home folder.
std::filesystem::path expandHome(const std::string& path) {
  if (path == "~") return Paths::home();
  if (path.starts_with("~/")) return Paths::home() / path.substr(2);
  return path;
}

}  // namespace push_key_command

int setApnsKeyCommand(const Args& args) {
  using namespace push_key_command;
  const auto keyId = args.flag("--key-id");
  const auto teamId = args.flag("--team-id");
  // The size is tested before args[1] is read. A file argument that starts with "--" means the
  // file was left out and a flag stands in its place.
  if (args.size() < 2 || args[1].starts_with("--") || !keyId || !teamId) return usage();
  const std::filesystem::path file = expandHome(args[1]);
  const auto text = readWholeFile(file, kKeyFileLimit);
  if (!text) return fail(A::safe(text.error().message));
  if (!unicode::isValidUtf8(*text)) {
    return fail(A::safe("Couldn't read " + file.string() + ": it is not text."));
  }
  bridge::APNsKey key{*keyId, *teamId, *text, args.flag("--topic").value_or(kDefaultPushTopic)};
  // The key is parsed before the store is opened, so a file that holds no usable key leaves the
  // stored one untouched.
  if (auto signingKey = key.signingKey(); !signingKey) {
    printLine(A::red("That file isn't an APNs .p8 key: " + A::safe(signingKey.error().message)));
    return 1;
  }
  FileSecretStore store(Paths::secrets());
  if (Status saved = key.save(store); !saved) {
    printLine(A::red("Couldn't write to the secret store."));
    return 1;
  }
  printLine(A::green(
      "Stored in the secret store, for a host app that runs the phone bridge: nimbrel itself "
      "sends no pushes."));
  return 0;
}

}  // namespace nimbrel::cli
