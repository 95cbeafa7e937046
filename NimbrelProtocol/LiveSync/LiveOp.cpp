#include "NimbrelProtocol/LiveSync/LiveOp.hpp"

#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "NimbrelProtocol/LiveSync/LiveEntities.hpp"

namespace nimbrel {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

constexpr const char* chatPatchTag = "chat~";

template <class T>
T readRequired(const json::Node& node, const char* key, const json::Context& context) {
  T value{};
  json::FieldReader reader(node, context);
  reader(key, value);
  return value;
}

template <class T>
T readOptional(const json::Node& node, const char* key, const json::Context& context) {
  T value{};
  json::FieldReader reader(node, context);
  reader(key, value, json::defaulted);
  return value;
}

template <class Patch>
Patch readPatch(const json::Node& node, const json::Context& context) {
  auto patch = readOptional<Patch>(node, "set", context);
  patch.unset = readOptional<std::vector<std::string>>(node, "unset", context);
  return patch;
}

template <class Patch>
void writePatch(json::Node& node, const Patch& patch, const json::Context& context) {
  json::writeValue(node["set"], patch, context);
  if (!patch.unset.empty()) json::writeValue(node["unset"], patch.unset, context);
}

}  // namespace

std::optional<LiveRef> LiveOp::ref() const {
  return std::visit(Overloaded{
                        [](const LiveAccount& a) -> std::optional<LiveRef> {
                          return LiveRef{LiveEntityKind::acct, a.id()};
                        },
                        [](const SessionStatus& c) -> std::optional<LiveRef> {
                          return LiveRef{LiveEntityKind::chat, c.info.id};
                        },
                        [](const PendingPrompt& p) -> std::optional<LiveRef> {
                          return LiveRef{LiveEntityKind::prompt, p.id};
                        },
                        [](const QueuedReply& r) -> std::optional<LiveRef> {
                          return LiveRef{LiveEntityKind::reply, r.id};
                        },
                        [](const Draft& d) -> std::optional<LiveRef> {
                          return LiveRef{LiveEntityKind::draft, d.chatId};
                        },
                        [](const Job& j) -> std::optional<LiveRef> {
                          return LiveRef{LiveEntityKind::job, j.id};
                        },
                        [](const Remove& r) -> std::optional<LiveRef> {
                          return LiveRef{r.kind, r.id};
                        },
                        [](const PatchChat& p) -> std::optional<LiveRef> {
                          return LiveRef{LiveEntityKind::chat, p.id};
                        },
                        [](const PatchMeta&) -> std::optional<LiveRef> { return LiveRef::meta(); },
                        [](const Unknown&) -> std::optional<LiveRef> { return std::nullopt; },
                    },
                    value);
}

std::string LiveOp::tag() const {
  return std::visit(Overloaded{
                        [](const LiveAccount&) { return std::string("acct"); },
                        [](const SessionStatus&) { return std::string("chat"); },
                        [](const PendingPrompt&) { return std::string("prompt"); },
                        [](const QueuedReply&) { return std::string("reply"); },
                        [](const Draft&) { return std::string("draft"); },
                        [](const Job&) { return std::string("job"); },
                        [](const Remove& r) { return std::string(wireString(r.kind)) + "-"; },
                        [](const PatchChat&) { return std::string(chatPatchTag); },
                        [](const PatchMeta&) { return std::string("meta"); },
                        [](const Unknown& u) { return u.tag; },
                    },
                    value);
}

void toJson(json::Node& node, const LiveOp& op, const json::Context& context) {
  node = json::Node::object();
  node["o"] = op.tag();
  std::visit(Overloaded{
                 [&](const LiveOp::Draft& d) {
                   node["id"] = d.chatId;
                   json::writeValue(node["v"], d.draft, context);
                 },
                 [&](const LiveOp::Remove& r) {
                   node["id"] = r.id;
                   if (r.how) node["how"] = std::string(json::rawValue(*r.how));
                   if (r.by) node["by"] = *r.by;
                 },
                 [&](const LiveOp::PatchChat& p) {
                   node["id"] = p.id;
                   writePatch(node, p.patch, context);
                 },
                 [&](const LiveOp::PatchMeta& p) { writePatch(node, p.patch, context); },
                 [&](const LiveOp::Unknown&) {},
                 [&](const auto& entity) { json::writeValue(node["v"], entity, context); },
             },
             op.value);
}

void fromJson(const json::Node& node, LiveOp& op, const json::Context& context) {
  json::requireObject(node);
  const auto tag = readRequired<std::string>(node, "o", context);
  if (tag.size() > 1 && tag.back() == '-') {
    if (auto kind = liveEntityKind(std::string_view(tag).substr(0, tag.size() - 1))) {
      LiveOp::Remove remove;
      remove.kind = *kind;
      remove.id = readRequired<std::string>(node, "id", context);
      remove.how = readOptional<std::optional<LiveRemoval>>(node, "how", context);
      remove.by = readOptional<std::optional<std::string>>(node, "by", context);
      op.value = std::move(remove);
      return;
    }
  }
  if (tag == "acct") {
    op.value = readRequired<LiveAccount>(node, "v", context);
  } else if (tag == "chat") {
    op.value = readRequired<SessionStatus>(node, "v", context);
  } else if (tag == "prompt") {
    op.value = readRequired<PendingPrompt>(node, "v", context);
  } else if (tag == "reply") {
    op.value = readRequired<QueuedReply>(node, "v", context);
  } else if (tag == "job") {
    op.value = readRequired<Job>(node, "v", context);
  } else if (tag == "draft") {
    auto chatId = readRequired<std::string>(node, "id", context);
    op.value = LiveOp::Draft{std::move(chatId), readRequired<ChatDraft>(node, "v", context)};
  } else if (tag == chatPatchTag) {
    auto patch = readPatch<ChatPatch>(node, context);
    op.value = LiveOp::PatchChat{readRequired<std::string>(node, "id", context), std::move(patch)};
  } else if (tag == "meta") {
    op.value = LiveOp::PatchMeta{readPatch<MetaPatch>(node, context)};
  } else {
    op.value = LiveOp::Unknown{tag};
  }
}

bool LiveEntities::apply(const LiveOp& op) {
  return std::visit(Overloaded{
                        [&](const LiveAccount& a) {
                          accounts.insert_or_assign(a.id(), a);
                          return true;
                        },
                        [&](const SessionStatus& c) {
                          chats.insert_or_assign(c.info.id, c);
                          return true;
                        },
                        [&](const PendingPrompt& p) {
                          prompts.insert_or_assign(p.id, p);
                          return true;
                        },
                        [&](const QueuedReply& r) {
                          replies.insert_or_assign(r.id, r);
                          return true;
                        },
                        [&](const LiveOp::Draft& d) {
                          drafts.insert_or_assign(d.chatId, d.draft);
                          return true;
                        },
                        [&](const Job& j) {
                          jobs.insert_or_assign(j.id, j);
                          return true;
                        },
                        [&](const LiveOp::Remove& r) {
                          switch (r.kind) {
                            case LiveEntityKind::acct:
                              accounts.erase(r.id);
                              break;
                            case LiveEntityKind::chat:
                              chats.erase(r.id);
                              break;
                            case LiveEntityKind::prompt:
                              prompts.erase(r.id);
                              break;
                            case LiveEntityKind::reply:
                              replies.erase(r.id);
                              break;
                            case LiveEntityKind::draft:
                              drafts.erase(r.id);
                              break;
                            case LiveEntityKind::job:
                              jobs.erase(r.id);
                              break;
                            case LiveEntityKind::meta:
                              break;
                          }
                          return true;
                        },
                        [&](const LiveOp::PatchChat& p) {
                          const auto found = chats.find(p.id);
                          if (found == chats.end()) return false;
                          p.patch.apply(found->second);
                          return true;
                        },
                        [&](const LiveOp::PatchMeta& p) {
                          p.patch.apply(meta);
                          return true;
                        },
                        [&](const LiveOp::Unknown&) { return true; },
                    },
                    op.value);
}

}  // namespace nimbrel
