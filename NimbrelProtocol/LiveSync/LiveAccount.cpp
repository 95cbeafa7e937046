/*
 * Splits an account status into the account without its sessions plus the ordered chat ids, joins
 * the two again, and gives that split form its JSON. The constructors do the splitting and
 * status() the joining, with the sessions supplied by the caller. Reading JSON ends in the
 * constructor that clears the sessions, so a decoded value keeps the same invariant as one built
 * in memory.
 */
#include "NimbrelProtocol/LiveSync/LiveAccount.hpp"

#include <cstring>
#include <vector>

#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel {
namespace {

// Copies every field the record lists except one, without touching that one: the account's
// sessions are never copied only to be thrown away.
template <class Record>
class FieldCopier {
 public:
  static Record copyExcept(const Record& source, const char* skipped) {
    // Two walks pair the fields by position, so fields() has to visit the same ones in the same
    // order both times. Fields it does not list keep their defaults.
    Record target;
    Collect collect;
    target.fields(collect);
    Assign assign{collect.targets, skipped};
    const_cast<Record&>(source).fields(assign);
    return target;
  }

 private:
  struct Collect {
    std::vector<void*> targets;
    template <class T, class... Policies>
    void operator()(const char*, T& field, Policies...) {
      targets.push_back(&field);
    }
  };
  struct Assign {
    const std::vector<void*>& targets;
    const char* skipped;
    size_t index = 0;
    template <class T, class... Policies>
    void operator()(const char* key, const T& field, Policies...) {
      // The index moves on for the skipped field too; otherwise each later field would land in its
      // neighbour's slot.
      void* target = targets[index++];
      if (std::strcmp(key, skipped) != 0) *static_cast<T*>(target) = field;
    }
  };
};

std::vector<std::string> chatIds(const std::vector<SessionStatus>& sessions) {
  std::vector<std::string> ids;
  ids.reserve(sessions.size());
  for (const auto& session : sessions) ids.push_back(session.info.id);
  return ids;
}

}  // namespace

LiveAccount::LiveAccount(const AccountStatus& status)
    : account(FieldCopier<AccountStatus>::copyExcept(status, "sessions")),
      chats(chatIds(status.sessions)) {}

// Members initialise in declaration order, so the ids are read from the account already moved in,
// before its sessions are cleared.
LiveAccount::LiveAccount(AccountStatus&& status)
    : account(std::move(status)), chats(chatIds(account.sessions)) {
  account.sessions.clear();
}

LiveAccount::LiveAccount(AccountStatus account, std::vector<std::string> chats)
    : account(std::move(account)), chats(std::move(chats)) {
  this->account.sessions.clear();
}

AccountStatus LiveAccount::status(const std::map<std::string, SessionStatus>& chats) const {
  AccountStatus result = account;
  result.sessions.clear();
  result.sessions.reserve(this->chats.size());
  for (const auto& id : this->chats) {
    const auto found = chats.find(id);
    if (found != chats.end()) result.sessions.push_back(found->second);
  }
  return result;
}

void toJson(json::Node& node, const LiveAccount& value, const json::Context& context) {
  // The account goes first: a writer made by NIMBREL_JSON_DEFINE replaces the whole node, which
  // would drop keys set earlier.
  json::writeValue(node, value.account, context);
  node["sessions"] = json::Node::array();
  json::writeValue(node["chats"], value.chats, context);
}

void fromJson(const json::Node& node, LiveAccount& value, const json::Context& context) {
  AccountStatus account;
  json::readValue(node, account, context);
  std::vector<std::string> chats;
  json::FieldReader reader(node, context);
  // A missing or null list reads as empty; one of the wrong type still fails.
  reader("chats", chats, json::defaulted);
  value = LiveAccount(std::move(account), std::move(chats));
}

}  // namespace nimbrel
