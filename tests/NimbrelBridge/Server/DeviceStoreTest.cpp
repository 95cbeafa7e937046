/*
 * Exercises the device store through its public calls and through the JSON file it writes. The
 * fixture tests share one pattern: act on a store, then read the file's bytes or open a second
 * DeviceStore on the same path, which stands for a restart. Times are passed in as Date values, so
 * the write intervals are tested without waiting for them. Only the race test uses a second thread
 * and real sleeps.
 */
#include "NimbrelBridge/Server/DeviceStore.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <regex>
#include <thread>

#include "Platform/FilesTestSupport.hpp"

namespace nimbrel::device_store_test {
namespace {

using bridge::DeviceStore;
using files_test::contentOf;
using files_test::permissionsOf;

class DeviceStoreTest : public ::testing::Test {
 protected:
  files_test::ScratchFolder folder;
  // Built from folder, so it must stay declared after it: members are initialised in declaration
  // order.
  std::filesystem::path file = folder / "devices.json";
};

TEST_F(DeviceStoreTest, AddsADeviceAndKeepsOnlyItsTokenDigest) {
  DeviceStore store(file);
  auto added = store.add("Phone", Date{100});
  ASSERT_TRUE(added.ok());
  EXPECT_TRUE(std::regex_match(added->device.id, std::regex("dev-[0-9a-f]{8}")));
  // 43 characters of this URL-safe alphabet carry 32 bytes without padding: 256 bits / 6 bits per
  // character, rounded up.
  EXPECT_TRUE(std::regex_match(added->token, std::regex("[A-Za-z0-9_-]{43}")));
  EXPECT_EQ(added->device.tokenHash, DeviceStore::hash(added->token));
  // A literal digest pins the hash itself. The check above would still pass with another
  // algorithm, but digests already saved in files would stop matching.
  EXPECT_EQ(DeviceStore::hash("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  const std::string saved = contentOf(file);
  // The exact text pins the key order and the compact style. There is no lastSeenAt yet, since the
  // device has not been touched.
  EXPECT_EQ(saved, "[{\"createdAt\":100,\"id\":\"" + added->device.id +
                       "\",\"name\":\"Phone\",\"notify\":{},\"tokenHash\":\"" +
                       added->device.tokenHash + "\"}]");
  EXPECT_EQ(saved.find(added->token), std::string::npos);
  EXPECT_EQ(permissionsOf(file), 0600u);

  EXPECT_EQ(store.authenticate(added->token)->id, added->device.id);
  std::string flipped = added->token;
  // Flips the case of the first letter only ('a' 0x61 ^ 0x20 = 'A' 0x41), so the token keeps its
  // length and alphabet and must still be refused.
  for (char& c : flipped) {
    if (std::isalpha(static_cast<unsigned char>(c))) {
      c = static_cast<char>(c ^ 0x20);
      break;
    }
  }
  EXPECT_FALSE(store.authenticate(flipped));
  EXPECT_FALSE(store.authenticate(""));
  EXPECT_FALSE(store.authenticate(std::nullopt));
  // A restart reads the same device back.
  EXPECT_EQ(DeviceStore(file).authenticate(added->token)->id, added->device.id);
}

TEST_F(DeviceStoreTest, NamesAreCutToEightyCharactersAndTwoHundredFiftySixBytes) {
  DeviceStore store(file);
  const auto times = [](int count, const std::string& text) {
    std::string out;
    for (int i = 0; i < count; ++i) out += text;
    return out;
  };
  const std::string flag = "\U0001F1EB\U0001F1F7";  // one character of 8 bytes
  const std::string accent = "\u0301";              // a combining mark of 2 bytes
  // Both limits apply, and characters are what a reader sees, not code points. 80 accented letters
  // take 160 bytes and stay whole; flags stop at 256 / 8 = 32. One oversized character is cut
  // inside: 1 + 127 * 2 = 255 bytes, and one more mark would make 257. In the last case "b" with
  // its 300 marks takes 601 bytes, so it is dropped whole and "a" remains.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(81, 'n'), std::string(80, 'n')},
      {times(80, "\u00e9"), times(80, "\u00e9")},
      {times(40, flag), times(32, flag)},
      // One character as long as a body allows: cut between its code points.
      {"a" + times(450000, accent), "a" + times(127, accent)},
      {"ab" + times(300, accent), "a"},
  };
  for (const auto& [name, kept] : cases) {
    EXPECT_EQ(store.add(name, Date{0})->device.name, kept) << kept;
  }
}

TEST_F(DeviceStoreTest, TouchWritesOnlyAfterAPauseOfMoreThanAMinute) {
  DeviceStore store(file);
  const auto id = store.add("Phone", Date{0})->device.id;
  // Reads the file rather than the store, because the store may know a later time than it has
  // written.
  const auto lastSeenOnDisk = [&]() -> std::optional<double> {
    const auto list = nlohmann::json::parse(contentOf(file));
    if (!list[0].contains("lastSeenAt")) return std::nullopt;
    return list[0]["lastSeenAt"].get<double>();
  };
  store.touch(id, Date{0});
  EXPECT_EQ(lastSeenOnDisk(), 0.0);
  // The pause is measured from the previous touch, not from the last write: 61 is more than a
  // minute after the saved 0 but only 31 s after 30. The gaps 30, 31 and 60 write nothing; 200 -
  // 121 = 79 does.
  store.touch(id, Date{30});
  store.touch(id, Date{61});
  store.touch(id, Date{121});  // exactly 60 s after the previous touch
  EXPECT_EQ(lastSeenOnDisk(), 0.0);
  store.touch(id, Date{200});
  EXPECT_EQ(lastSeenOnDisk(), 200.0);

  const ClientInfo client{"1.2", "7", 5};
  EXPECT_TRUE(store.noteClient(id, client, Date{200}));
  // Unchanged details are not written again, even 100 s later, and an unknown id reports false in
  // the same way.
  EXPECT_FALSE(store.noteClient(id, client, Date{300}));
  EXPECT_FALSE(store.noteClient("dev-00000000", client, Date{300}));
  EXPECT_EQ(DeviceStore(file).all().front().client, client);
}

TEST_F(DeviceStoreTest, AClientThatChangesOnEveryRequestIsWrittenOnlyNowAndThen) {
  DeviceStore store(file);
  const std::string id = store.add("Phone", Date{0})->device.id;
  std::string huge = "1";
  for (int i = 0; i < 20000; ++i) huge += "\u0301";  // one character of 40 KB
  int written = 0;
  for (int i = 0; i < 100; ++i) {
    // Alternates short and huge versions, so no call repeats the details of the one before it.
    const ClientInfo client{i % 2 ? huge : "1." + std::to_string(i), "7", 5};
    // The calls run from 100 s to 104.95 s, all inside one write interval.
    written += store.noteClient(id, client, Date{100 + i * 0.05}) ? 1 : 0;
  }
  EXPECT_EQ(written, 1);  // 5 s of changes: the first is written
  const auto kept = store.all().front().client;
  ASSERT_TRUE(kept && kept->appVersion);
  EXPECT_LE(kept->appVersion->size(), DeviceStore::maxClientFieldBytes);
  // The last change waits for the next request after the interval, then is written.
  const ClientInfo last{"2.0", "8", 5};
  // A change that was held back must not count as saved: the same details offered again are
  // written once the interval has passed. The interval is inclusive here, whereas touch needs more
  // than its minute.
  EXPECT_FALSE(store.noteClient(id, last, Date{105}));
  EXPECT_TRUE(store.noteClient(id, last, Date{100 + DeviceStore::clientWriteInterval}));
  EXPECT_EQ(DeviceStore(file).all().front().client, last);
}

TEST_F(DeviceStoreTest, NewIdsAreDrawnAgainWhileTaken) {
  // Ids keep the first 8 characters of a UUID: two UUIDs that share them clash.
  std::vector<std::string> uuids = {"ABCDEF01-0000-4000-8000-000000000001",
                                    "abcdef01-1111-4111-8111-111111111111",
                                    "12345678-2222-4222-8222-222222222222"};
  std::size_t drawn = 0;
  // Replaces the random source, so the test chooses the clash and can make the source run dry.
  DeviceStore store(file, [&]() -> Expected<std::string> {
    if (drawn == uuids.size()) return Error{"no more randomness"};
    return uuids[drawn++];
  });
  const auto first = store.add("Phone", Date{0});
  const auto second = store.add("Tablet", Date{0});
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->device.id, "dev-abcdef01");
  EXPECT_EQ(second->device.id, "dev-12345678");
  // Two adds take three draws: the second UUID gives abcdef01 again once lower-cased, so it is
  // skipped for the third.
  EXPECT_EQ(drawn, 3u);
  EXPECT_FALSE(store.add("Watch", Date{0})) << "no id without randomness";
  store.remove(first->device.id);
  ASSERT_EQ(store.all().size(), 1u);
  EXPECT_TRUE(store.authenticate(second->token));
}

TEST_F(DeviceStoreTest, TheNewestListEndsOnDiskWhenSavesRace) {
  auto store = std::make_unique<DeviceStore>(file);
  const auto busy = store->add("Busy", Date{0})->device.id;
  const auto revoked = store->add("Revoked", Date{0});
  std::atomic<bool> running{true};
  std::thread toucher([&] {
    // Steps of 61 s exceed the one-minute pause, so the touches keep saving while the removal
    // runs.
    double now = 0;
    while (running) store->touch(busy, Date{now += 61});
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  store->remove(revoked->device.id);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  running = false;
  // The thread uses the store, so it has to end before the store is destroyed.
  toucher.join();
  // Destroyed before the file is reopened, so the old store cannot write after the new one has
  // read.
  store.reset();
  DeviceStore restarted(file);
  // Had a list taken before the removal been saved last, the revoked device would be back here.
  EXPECT_FALSE(restarted.authenticate(revoked->token));
  EXPECT_EQ(restarted.all().size(), 1u);
}

TEST_F(DeviceStoreTest, AnUnreadableFileIsSetAsideBeforeTheFirstSave) {
  DeviceStore first(file);
  const auto token = first.add("Phone", Date{0})->token;
  const std::string whole = contentOf(file);
  // Half of the text is no longer valid JSON, as after an interrupted write.
  files_test::putFile(file, whole.substr(0, whole.size() / 2));

  DeviceStore damaged(file);
  EXPECT_FALSE(damaged.authenticate(token));
  EXPECT_TRUE(damaged.all().empty());
  // Loading alone leaves the damaged file in place; it is renamed only when a save would overwrite
  // it.
  EXPECT_EQ(files_test::namesIn(folder.path()), std::vector<std::string>{"devices.json"});
  (void)damaged.add("New", Date{0});
  const auto names = files_test::namesIn(folder.path());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(std::regex_match(names[1], std::regex(R"(devices\.json\.corrupt-\d+)"))) << names[1];
  EXPECT_EQ(contentOf(folder / names[1]), whole.substr(0, whole.size() / 2));

  // A file with one element missing a required key counts as unreadable too.
  files_test::putFile(file,
                      "[{\"id\":\"dev-1\",\"name\":\"a\",\"tokenHash\":\"x\",\"createdAt\":0}]");
  // The element lacks notify, which the saved form always carried above; one bad element empties
  // the whole list.
  EXPECT_TRUE(DeviceStore(file).all().empty());
}

TEST_F(DeviceStoreTest, UpdateAndWishes) {
  DeviceStore store(file);
  const auto id = store.add("Phone", Date{0})->device.id;
  // An event without an entry in notify counts as wanted; only an explicit false turns it off.
  EXPECT_TRUE(store.all().front().wants(NotifyEvent::system));
  store.update(id, [](bridge::Device& device) { device.notify["prompt"] = false; });
  const auto device = DeviceStore(file).all().front();
  EXPECT_FALSE(device.wants(NotifyEvent::prompt));
  EXPECT_TRUE(device.wants(NotifyEvent::finished));
  std::filesystem::remove(file);
  // The file was just deleted, so its return shows that update saves even when no device has the
  // id.
  store.update("dev-unknown", [](bridge::Device&) {});
  EXPECT_TRUE(std::filesystem::exists(file));
}

TEST(DeviceStoreStatics, ConstantTimeEqual) {
  EXPECT_TRUE(DeviceStore::constantTimeEqual("", ""));
  EXPECT_TRUE(DeviceStore::constantTimeEqual("abc", "abc"));
  EXPECT_FALSE(DeviceStore::constantTimeEqual("abc", "abd"));
  // A shared prefix is not enough: the lengths must match too.
  EXPECT_FALSE(DeviceStore::constantTimeEqual("abc", "abcd"));
}

}  // namespace
}  // namespace nimbrel::device_store_test
