/*
 * Keeps each secret in a file whose name is computed from service and account alone, so the folder
 * path is the only state. Every operation derives that name afresh through itemFile() and goes
 * straight to the file system. Reading sorts failures by errno into absent, denied and failed,
 * while writing and removing report a Status.
 */
#include "Platform/SecretStore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "Platform/AtomicFile.hpp"
#include "Platform/OutsideFile.hpp"
#include "Platform/SystemError.hpp"

namespace nimbrel {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kSecretFileLimit = kSecretItemLimit;

// The byte is taken as unsigned so that values above 127 still index the hex table: "/" is 0x2F,
// giving digits 2 and 15, so "a/b" becomes "a%2Fb".
void appendEncoded(std::string& name, std::string_view part) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (unsigned char c : part) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_') {
      name.push_back(static_cast<char>(c));
    } else {
      name.push_back('%');
      name.push_back(hex[c >> 4]);
      name.push_back(hex[c & 15]);
    }
  }
}

}  // namespace

FileSecretStore::FileSecretStore(fs::path folder) : folder_(std::move(folder)) {}

fs::path FileSecretStore::itemFile(std::string_view service, std::string_view account) const {
  std::string name;
  appendEncoded(name, service);
  // An "@" inside a part is itself encoded, so this one is the only separator: "a@b" with "c"
  // gives "a%40b@c".
  name.push_back('@');
  appendEncoded(name, account);
  return folder_ / name;
}

SecretRead FileSecretStore::read(std::string_view service, std::string_view account) {
  const fs::path file = itemFile(service, account);
  auto bytes = readOutsideFile(file, kSecretFileLimit);
  if (!bytes) {
    const int code = errno;
    // ENOTDIR means part of the folder's path is not a folder, so no item can exist there.
    if (code == ENOENT || code == ENOTDIR) return SecretRead::notFound();
    if (code == EACCES || code == EPERM) return SecretRead::denied(code);
    return SecretRead::failed(code);
  }
  return SecretRead::found(std::move(*bytes));
}

bool FileSecretStore::contains(std::string_view service, std::string_view account) {
  // Nothing is opened, so this can be true for an item that read() reports as denied.
  struct stat info {};
  return ::stat(itemFile(service, account).c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

Status FileSecretStore::write(std::string_view service, std::string_view account,
                              std::string_view secret) {
  if (auto made = ensureFolder(folder_, 0700); !made) return made;
  return writeFileAtomically(itemFile(service, account), secret, 0600);
}

Status FileSecretStore::remove(std::string_view service, std::string_view account) {
  const fs::path file = itemFile(service, account);
  if (::unlink(file.c_str()) == 0 || errno == ENOENT) return Status::success();
  return Error{fmt::format("Couldn't remove {}: {}.", file.string(), systemErrorText(errno))};
}

}  // namespace nimbrel
