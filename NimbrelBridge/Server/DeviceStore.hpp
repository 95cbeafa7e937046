#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "NimbrelProtocol/Api/Notify.hpp"
#include "NimbrelProtocol/Api/Versions.hpp"
#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Json/Json.hpp"
#include "Platform/Expected.hpp"

namespace nimbrel::bridge {

// One paired phone. The Mac keeps only the digest of its bearer token.
struct Device {
  std::string id;
  std::string name;
  std::string tokenHash;
  Date createdAt;
  std::optional<Date> lastSeenAt;
  std::optional<std::string> apnsToken;
  std::optional<std::string> apnsEnvironment;
  std::map<std::string, bool> notify;
  std::optional<bool> liveActivity;
  std::optional<std::string> activityToken;
  std::optional<std::string> activityStartToken;
  std::optional<Date> activityStartedAt;
  std::optional<ClientInfo> client;

  bool wants(NotifyEvent event) const { return nimbrel::wants(notify, event); }

  template <class V>
  void fields(V& v) {
    v("id", id);
    v("name", name);
    v("tokenHash", tokenHash);
    v("createdAt", createdAt);
    v("lastSeenAt", lastSeenAt);
    v("apnsToken", apnsToken);
    v("apnsEnvironment", apnsEnvironment);
    v("notify", notify);
    v("liveActivity", liveActivity);
    v("activityToken", activityToken);
    v("activityStartToken", activityStartToken);
    v("activityStartedAt", activityStartedAt);
    v("client", client);
  }
  bool operator==(const Device&) const = default;
};
NIMBREL_JSON(Device)

struct NewDevice {
  Device device;
  std::string token;  // the only copy outside the phone
};

// The paired phones, in memory behind one mutex and in one compact JSON file (0600). Saves are
// written one at a time and a save never replaces the file with an older list than the one
// already written. A file that cannot be read is set aside before the first save replaces it.
class DeviceStore {
 public:
  // Makes a fresh UUID in its text form (device ids take its first 8 characters, lower-cased);
  // the secure one when none is given.
  using UuidMaker = std::function<Expected<std::string>()>;

  explicit DeviceStore(std::filesystem::path file, UuidMaker freshUuid = nullptr);
  DeviceStore(const DeviceStore&) = delete;
  DeviceStore& operator=(const DeviceStore&) = delete;

  std::vector<Device> all() const;
  // Draws a token and an id no other device holds; fails only when the secure random
  // generator does.
  Expected<NewDevice> add(std::string_view name, Date now);
  std::optional<Device> authenticate(const std::optional<std::string>& token) const;
  void update(const std::string& id, const std::function<void(Device&)>& change);
  void touch(const std::string& id, Date now);
  // Keeps the client a device's request describes (each field cut to ClientInfo's characters
  // and `maxClientFieldBytes`). A device's changed client is written, and true returned, at
  // most once every `clientWriteInterval`; a change within it is kept and written, and
  // reported, by the first call after it.
  bool noteClient(const std::string& id, const ClientInfo& client, Date now);
  void remove(const std::string& id);

  static constexpr double touchWriteInterval = 60;
  static constexpr double clientWriteInterval = 10;
  static constexpr std::size_t maxClientFieldBytes = ClientInfo::maxHeaderBytes;
  static constexpr std::size_t maxNameCharacters = 80;
  // One character may hold any number of combining marks: the name is capped in bytes too.
  static constexpr std::size_t maxNameBytes = 256;
  // The name as a device keeps it: at most maxNameCharacters characters and maxNameBytes
  // bytes, cut between characters where one fits, else between code points.
  static std::string boundedName(std::string_view name);

  static std::string hash(std::string_view token);
  static Expected<std::string> randomToken();
  static bool constantTimeEqual(std::string_view a, std::string_view b);

  const std::filesystem::path& file() const { return file_; }

 private:
  void save();

  const std::filesystem::path file_;
  const UuidMaker freshUuid_;
  mutable std::mutex mutex_;
  std::vector<Device> devices_;
  // Per device: when its client was last written, and whether a later change waits.
  struct ClientWrite {
    std::optional<Date> at;
    bool waiting = false;
  };
  std::map<std::string, ClientWrite> clientWrites_;
  std::uint64_t version_ = 0;
  bool unreadableFileKept_ = false;

  std::mutex saveMutex_;  // held while one save writes; never taken with mutex_ held
  std::uint64_t writtenVersion_ = 0;
};

}  // namespace nimbrel::bridge
