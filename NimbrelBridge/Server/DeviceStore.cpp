#include "NimbrelBridge/Server/DeviceStore.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "Platform/AtomicFile.hpp"
#include "Platform/OutsideFile.hpp"
#include "Platform/SecureRandom.hpp"
#include "Platform/SetAside.hpp"
#include "Platform/Unicode.hpp"
#include "Platform/Uuid.hpp"

namespace nimbrel::bridge {

NIMBREL_JSON_DEFINE(Device)

namespace device_store_detail {

std::optional<std::vector<Device>> decodeDevices(std::string_view text) {
  auto node = json::parse(text);
  if (!node || !node->is_array()) return std::nullopt;
  std::vector<Device> devices;
  try {
    json::readValue(*node, devices, json::Context{});
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return devices;
}

Expected<std::string> encodeDevices(const std::vector<Device>& devices) {
  json::Node node;
  try {
    json::writeValue(node, devices, json::Context{});
  } catch (const json::EncodeError& error) {
    return Error{error.what()};
  }
  return json::write(node, json::Style::wire());
}

Expected<std::string> deviceIdFrom(const DeviceStore::UuidMaker& freshUuid) {
  auto uuid = freshUuid();
  if (!uuid) return uuid.error();
  return "dev-" + unicode::lowercased(uuid->substr(0, 8));
}

}  // namespace device_store_detail

using namespace device_store_detail;

DeviceStore::DeviceStore(std::filesystem::path file, UuidMaker freshUuid)
    : file_(std::move(file)), freshUuid_(freshUuid ? std::move(freshUuid) : UuidMaker(randomUuid)) {
  // A missing file is an empty store; any other unreadable one is kept for the first save.
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::symlink_status(file_, error))) return;
  auto text = readWholeFile(file_);
  if (!text) {
    unreadableFileKept_ = true;
    return;
  }
  if (auto devices = decodeDevices(*text)) {
    devices_ = std::move(*devices);
  } else {
    unreadableFileKept_ = true;
  }
}

std::vector<Device> DeviceStore::all() const {
  std::lock_guard lock(mutex_);
  return devices_;
}

Expected<NewDevice> DeviceStore::add(std::string_view name, Date now) {
  auto token = randomToken();
  if (!token) return token.error();
  Device device;
  device.name = boundedName(name);
  device.tokenHash = hash(*token);
  device.createdAt = now;
  {
    std::lock_guard lock(mutex_);
    // An id two devices shared would let revoking one remove both: draw again while taken.
    do {
      auto id = deviceIdFrom(freshUuid_);
      if (!id) return id.error();
      device.id = std::move(*id);
    } while (std::any_of(devices_.begin(), devices_.end(),
                         [&](const Device& other) { return other.id == device.id; }));
    devices_.push_back(device);
  }
  save();
  return NewDevice{std::move(device), std::move(*token)};
}

std::optional<Device> DeviceStore::authenticate(const std::optional<std::string>& token) const {
  if (!token || token->empty()) return std::nullopt;
  const std::string digest = hash(*token);
  std::lock_guard lock(mutex_);
  for (const Device& device : devices_) {
    if (constantTimeEqual(device.tokenHash, digest)) return device;
  }
  return std::nullopt;
}

void DeviceStore::update(const std::string& id, const std::function<void(Device&)>& change) {
  {
    std::lock_guard lock(mutex_);
    for (Device& device : devices_) {
      if (device.id == id) {
        change(device);
        break;
      }
    }
  }
  save();
}

void DeviceStore::touch(const std::string& id, Date now) {
  bool write = false;
  {
    std::lock_guard lock(mutex_);
    auto found = std::find_if(devices_.begin(), devices_.end(),
                              [&](const Device& device) { return device.id == id; });
    if (found == devices_.end()) return;
    write = !found->lastSeenAt || now - *found->lastSeenAt > touchWriteInterval;
    found->lastSeenAt = now;
  }
  if (write) save();
}

bool DeviceStore::noteClient(const std::string& id, const ClientInfo& given, Date now) {
  ClientInfo client = given;
  for (auto* field : {&client.appVersion, &client.build}) {
    if (*field)
      *field = unicode::prefixWithin(**field, ClientInfo::maxHeaderCharacters, maxClientFieldBytes);
  }
  {
    std::lock_guard lock(mutex_);
    auto found = std::find_if(devices_.begin(), devices_.end(),
                              [&](const Device& device) { return device.id == id; });
    if (found == devices_.end()) return false;
    auto& write = clientWrites_[id];
    if (found->client != client) {
      found->client = client;
      write.waiting = true;
    }
    const bool due = !write.at || now - *write.at >= clientWriteInterval;
    if (!write.waiting || !due) return false;
    write = ClientWrite{now, false};
  }
  save();
  return true;
}

void DeviceStore::remove(const std::string& id) {
  {
    std::lock_guard lock(mutex_);
    std::erase_if(devices_, [&](const Device& device) { return device.id == id; });
    clientWrites_.erase(id);
  }
  save();
}

void DeviceStore::save() {
  std::vector<Device> copy;
  std::uint64_t version = 0;
  {
    std::lock_guard lock(mutex_);
    copy = devices_;
    version = ++version_;
  }
  auto bytes = encodeDevices(copy);
  if (!bytes) return;
  std::lock_guard writing(saveMutex_);
  if (version <= writtenVersion_) return;  // a newer list is already on disk
  if (unreadableFileKept_) {
    std::error_code error;
    if (std::filesystem::exists(std::filesystem::symlink_status(file_, error)) &&
        !setAside(file_)) {
      return;  // never overwrite a file we could not read and could not move away
    }
    unreadableFileKept_ = false;
  }
  if (writeFileAtomically(file_, *bytes, 0600)) writtenVersion_ = version;
}

std::string DeviceStore::boundedName(std::string_view name) {
  return unicode::prefixWithin(name, maxNameCharacters, maxNameBytes);
}

std::string DeviceStore::hash(std::string_view token) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(token.data(), token.size(), digest.data(), &length, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0x0F]);
  }
  return out;
}

Expected<std::string> DeviceStore::randomToken() {
  std::array<unsigned char, 32> bytes{};
  if (auto filled = fillSecureRandom(bytes); !filled) return filled.error();
  std::array<unsigned char, 4 * 11 + 1> encoded{};
  const int length = EVP_EncodeBlock(encoded.data(), bytes.data(), static_cast<int>(bytes.size()));
  std::string token(reinterpret_cast<const char*>(encoded.data()),
                    static_cast<std::size_t>(length));
  std::erase(token, '=');
  std::replace(token.begin(), token.end(), '+', '-');
  std::replace(token.begin(), token.end(), '/', '_');
  return token;
}

bool DeviceStore::constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

}  // namespace nimbrel::bridge
