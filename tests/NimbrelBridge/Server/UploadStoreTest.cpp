/*
 * Checks how files sent by a phone are named, stored, found again and removed, first on the store
 * itself and then through the HTTP route. A save cleans the name, makes a folder under a new id
 * and puts the one file in it; later look-ups go by that id. Times are passed in, so expiry is
 * tested without waiting. Each test has its own folder tree, which the store creates as needed and
 * TearDown removes.
 */
#include "NimbrelBridge/Server/UploadStore.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "RoutesTestHost.hpp"

namespace nimbrel::upload_store_test {
namespace {

namespace fs = std::filesystem;
using bridge::UploadStore;
using Kind = UploadStore::UploadError::Kind;

constexpr std::int64_t kMiB = 1024 * 1024;
// A fixed start time; the tests add seconds to it, so ages do not depend on the real clock.
const Date kNow{1700000000};

std::string repeated(std::string_view piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

mode_t modeOf(const fs::path& path) {
  // Zeroed first, so that a path that cannot be read gives mode 0 and fails the comparison instead
  // of yielding leftover memory. stat follows links, so this is the mode of the target.
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

class UploadStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep runs in parallel apart. The root lies two levels
    // down and is not created here, so the store has to make the missing parent as well, and its
    // mode can be checked.
    root = fs::temp_directory_path() /
           ("nimbrel-uploads-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name()) /
           "support" / "uploads";
  }
  // Two levels up from uploads is the test's own folder, so support and whatever a test put beside
  // uploads go too.
  void TearDown() override { fs::remove_all(root.parent_path().parent_path()); }

  UploadStore::Stored saved(UploadStore& store, std::string_view bytes, const std::string& name,
                            Date now = kNow) {
    auto result = store.save(bytes, name, std::nullopt, now);
    EXPECT_TRUE(std::holds_alternative<UploadStore::Stored>(result));
    // If the save failed, get throws and ends the test here, after the expectation above has
    // recorded the failure.
    return std::get<UploadStore::Stored>(result);
  }

  fs::path root;
};

TEST_F(UploadStoreTest, Sanitize) {
  // The right-to-left override makes the text after it display backwards: this name would show as
  // evilexe.txt while really ending in .exe.
  const std::string rtl = "\u202E";
  // Two length limits meet in the long names: 100 characters and 200 bytes. 150 letters plus .pdf
  // become 96 + 4 = 100 characters, so the extension survives the cut. A euro sign takes 3 bytes,
  // so 66 of them (198 bytes) fit and a 67th would make 201; no character is cut in half. The
  // 2-byte letter reaches both limits at 100. The name with a zero byte is built with an explicit
  // length because a plain literal would stop there.
  struct Case {
    std::optional<std::string> name;
    std::optional<std::string> type;
    std::string expected;
  } cases[] = {
      {std::nullopt, std::nullopt, "file"},
      {"../../.ssh/authorized_keys", std::nullopt, "authorized_keys"},
      {"../../secret/notes.txt", std::nullopt, "notes.txt"},
      {"a\\b\\c.txt", std::nullopt, "c.txt"},
      {std::string("\0.txt", 5), std::nullopt, "_.txt"},
      {".", std::nullopt, "file"},
      {"..", std::nullopt, "file"},
      {"....", std::nullopt, "file"},
      {"..hidden.txt", std::nullopt, "hidden.txt"},
      {" . spaced .txt  ", std::nullopt, "spaced.txt"},
      {"a:b.txt", std::nullopt, "a_b.txt"},
      {"tab\there.txt", std::nullopt, "tab_here.txt"},
      {"evil" + rtl + "txt.exe", std::nullopt, "evil_txt.exe"},
      {"photo", "image/jpeg; name=x", "photo.jpg"},
      {"photo", " IMAGE/PNG ", "photo.png"},
      {"photo", "image/tiff", "photo"},
      {"photo.", std::nullopt, "photo."},
      {"x.abcdefghijk", std::nullopt, "x.abcdefghijk"},
      {"x.abcdefghijk", "text/plain", "x.abcdefghijk.txt"},
      {repeated("s", 150) + ".pdf", std::nullopt, repeated("s", 96) + ".pdf"},
      {repeated("\u20AC", 100), std::nullopt, repeated("\u20AC", 66)},
      {repeated("\u00E9", 150), std::nullopt, repeated("\u00E9", 100)},
      {"report final.pdf", std::nullopt, "report final.pdf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.value_or("(none)"));
    // The type only supplies an extension when the name has none: its case, spaces and parameters
    // are ignored, and an unlisted type such as image/tiff adds nothing. An ending of eleven
    // letters is too long to count as an extension, so x.abcdefghijk still gets .txt.
    EXPECT_EQ(UploadStore::sanitize(c.name, c.type), c.expected);
  }
}

TEST_F(UploadStoreTest, Ids) {
  const std::string id = UploadStore::newId();
  EXPECT_TRUE(UploadStore::isId(id));
  EXPECT_NE(id, UploadStore::newId());
  // An id is exactly 24 lowercase hex digits. The samples break that by upper case, one digit too
  // few, one too many, a letter past f, and a path that climbs out of the root.
  for (const std::string& bad :
       {std::string("0123456789ABCDEF01234567"), std::string(23, 'a'), std::string(25, 'a'),
        std::string("0123456789abcdef0123456g"), std::string("../0123456789abcdef012345")}) {
    EXPECT_FALSE(UploadStore::isId(bad)) << bad;
  }
}

TEST_F(UploadStoreTest, SavesOwnerOnlyAndRefusesEmptyOrLarge) {
  // The arguments after the root are the largest file in bytes, the age in seconds after which an
  // upload expires, and the space for all uploads together.
  UploadStore store(root, 25 * kMiB, 7 * 86400, 512 * kMiB);
  EXPECT_EQ(std::get<UploadStore::UploadError>(store.save("", "a.txt", std::nullopt, kNow)).kind,
            Kind::empty);
  const std::string limit(25 * kMiB, 'x');
  // One byte over the limit is refused, and the error carries the limit itself; below, a file of
  // exactly 25 MiB is accepted.
  const auto tooLarge = store.save(limit + "x", "a.bin", std::nullopt, kNow);
  EXPECT_EQ(std::get<UploadStore::UploadError>(tooLarge),
            (UploadStore::UploadError{Kind::tooLarge, 25 * kMiB, {}}));
  // Both refusals come before anything is written, so not even the root exists yet.
  EXPECT_FALSE(fs::exists(root));

  const auto stored = saved(store, limit, "../big.bin");
  EXPECT_EQ(stored.name, "big.bin");
  EXPECT_EQ(stored.size, 25 * kMiB);
  EXPECT_EQ(stored.file, root / stored.id / "big.bin");
  EXPECT_EQ(modeOf(root), 0700u);
  // The parent was created by the store too and must be just as closed to other users.
  EXPECT_EQ(modeOf(root.parent_path()), 0700u);
  EXPECT_EQ(modeOf(root / stored.id), 0700u);
  EXPECT_EQ(modeOf(stored.file), 0600u);
  EXPECT_EQ(store.file(stored.id, kNow), stored.file);
}

TEST_F(UploadStoreTest, AgeAndLookups) {
  UploadStore store(root, kMiB, 100, 10 * kMiB);
  const auto a = saved(store, "aaa", "a.txt");
  const auto b = saved(store, "bbb", "b.txt");
  EXPECT_EQ(store.file(a.id, kNow + 100), a.file);
  // An upload lives up to and including its full age of 100 seconds. The look-up at 100 did not
  // renew it, or it would still be found half a second later. Being expired only hides it: the
  // files stay on disk until a clean-up, which is why it can be served again at 50 below.
  EXPECT_EQ(store.file(a.id, kNow + 100.5), std::nullopt);
  const std::string upper = UploadStore::isId(a.id) ? a.id : "";
  std::string shouted = upper;
  for (char& c : shouted) c = static_cast<char>(std::toupper(c));
  EXPECT_EQ(store.file(shouted, kNow), std::nullopt);
  EXPECT_EQ(store.file(a.id.substr(1), kNow), std::nullopt);

  // A missing second id fails the whole lookup and renews nothing.
  const std::string missing = std::string(24, 'e');
  const auto failed = store.files({a.id, missing}, kNow + 50);
  EXPECT_EQ(std::get<UploadStore::UploadError>(failed),
            (UploadStore::UploadError{Kind::gone, 0, missing}));
  // Had the failed look-up at 50 renewed the first id, it would live until 150 and be found here.
  EXPECT_EQ(store.file(a.id, kNow + 100.5), std::nullopt);

  // Serving renews the age of what was served.
  const auto both = store.files({b.id, a.id}, kNow + 50);
  // The paths come back in the order of the ids asked for, not in the order of saving.
  EXPECT_EQ(std::get<std::vector<fs::path>>(both), (std::vector<fs::path>{b.file, a.file}));
  EXPECT_EQ(store.file(a.id, kNow + 150), a.file);

  // Expired uploads go at the next save or clean-up; other folders are never touched.
  fs::create_directories(root / "keep-me");
  // Both were renewed at 50, so at 151 they are 101 seconds old and are removed; the count leaves
  // out keep-me, whose name is not an id.
  EXPECT_EQ(store.cleanup(kNow + 151), 2);
  EXPECT_TRUE(fs::exists(root / "keep-me"));
  EXPECT_FALSE(fs::exists(root / a.id));
}

TEST_F(UploadStoreTest, AnUploadReplacedByALinkLeadsNowhere) {
  UploadStore store(root, kMiB, 100, 10 * kMiB);
  // Beside the uploads folder, so a link to it leaves the root but TearDown still removes it.
  const fs::path outside = root.parent_path() / "outside";
  fs::create_directories(outside);
  { std::ofstream(outside / "secret.txt") << "not for the phone"; }
  const auto kept = saved(store, "aaa", "a.txt");

  // The folder itself replaced by a link to another folder.
  fs::remove_all(root / kept.id);
  fs::create_directory_symlink(outside, root / kept.id);
  // The id is valid and the link leads to a real folder with a file in it, so only a check for
  // links can turn this down.
  EXPECT_EQ(store.file(kept.id, kNow), std::nullopt);
  EXPECT_TRUE(std::holds_alternative<UploadStore::UploadError>(store.files({kept.id}, kNow)));

  // A link inside a real upload folder.
  const auto other = saved(store, "bbb", "b.txt");
  fs::remove(other.file);
  // Here the folder is genuine and the link stands under the stored file's own name, so checking
  // the folder alone would not be enough.
  fs::create_symlink(outside / "secret.txt", other.file);
  EXPECT_EQ(store.file(other.id, kNow), std::nullopt);
}

TEST_F(UploadStoreTest, PrunesTheOldestForSpace) {
  // Room for 10 MiB holds two files of 4 MiB. Saving c would make 12, so a goes; saving d would
  // again make 12, so b goes, and c and d remain with 8. The times one second apart make it clear
  // which is oldest.
  UploadStore store(root, 8 * kMiB, 7 * 86400, 10 * kMiB);
  const std::string four(4 * kMiB, 'x');
  const auto a = saved(store, four, "a", kNow);
  const auto b = saved(store, four, "b", kNow + 1);
  const auto c = saved(store, four, "c", kNow + 2);
  fs::create_directories(root / "not-an-upload");
  // The temporary stream is closed at the end of this statement, so the 2 MiB are on disk before d
  // is saved.
  std::ofstream(root / "not-an-upload" / "big") << std::string(20 * kMiB / 10, 'y');
  const auto d = saved(store, four, "d", kNow + 3);
  EXPECT_FALSE(fs::exists(root / a.id));
  EXPECT_FALSE(fs::exists(root / b.id));
  EXPECT_TRUE(fs::exists(root / c.id));
  EXPECT_TRUE(fs::exists(root / d.id));
  EXPECT_TRUE(fs::exists(root / "not-an-upload" / "big"));
}

TEST_F(UploadStoreTest, OverHttp) {
  bridge_test::RoutesTestHost routes;
  // The header is percent-decoded before the name is cleaned: ..%2F..%2Fx becomes ../../x and then
  // x, and %00 becomes a zero byte and then an underscore. Cleaning first would let the encoded
  // slashes through.
  struct Case {
    std::string header;
    std::string expected;
  } names[] = {
      {"../../.ssh/authorized_keys", "authorized_keys"},
      {"..%2F..%2Fx", "x"},
      {"a\\b\\c.txt", "c.txt"},
      {"%00.txt", "_.txt"},
      {".", "file"},
      {"..", "file"},
      {"....", "file"},
      {"a:b.txt", "a_b.txt"},
      {repeated("%E2%82%AC", 100), repeated("\u20AC", 66)},
      {"x%E2%80%AE.txt", "x_.txt"},
      {"report%20final.pdf", "report final.pdf"},
  };
  for (const Case& c : names) {
    SCOPED_TRACE(c.header);
    const auto reply =
        routes.ask("POST", "/v1/uploads", "content", {"X-Nimbrel-Filename: " + c.header});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 201);
    const auto body = nlohmann::json::parse(reply->body);
    EXPECT_EQ(body["name"], c.expected);
    EXPECT_EQ(body["size"], 7);
    const std::string id = body["id"];
    EXPECT_TRUE(UploadStore::isId(id));
    std::vector<fs::path> inside;
    for (const auto& entry : fs::directory_iterator(routes.uploads->root() / id))
      inside.push_back(entry.path().filename());
    // The folder holds the one file and nothing else, so no temporary or second copy is left
    // behind.
    EXPECT_EQ(inside, std::vector<fs::path>{c.expected});
  }
  // The last audit line belongs to the last name in the table, so it is read before the requests
  // below. It shows the cleaned name, not the header, and the 7 bytes of "content".
  const auto audit = nlohmann::json::parse(routes.auditLines().back());
  EXPECT_EQ(audit["command"], "upload");
  EXPECT_EQ(audit["target"], "report final.pdf (7 bytes)");
  EXPECT_EQ(audit["result"], "done");

  const auto unnamed = routes.ask("POST", "/v1/uploads", "content");
  EXPECT_EQ(unnamed->status, 400);
  EXPECT_EQ(nlohmann::json::parse(unnamed->body)["error"], "Name the file (X-Nimbrel-Filename)");
  const auto empty = routes.ask("POST", "/v1/uploads", "", {"X-Nimbrel-Filename: a.txt"});
  EXPECT_EQ(empty->status, 400);
  EXPECT_EQ(nlohmann::json::parse(empty->body)["error"], "The file is empty");

  // A head that declares more than the limit is refused before its body is read.
  bridge_test::TestClient client("127.0.0.1", routes.host.port());
  // Only the head is sent, with a length one byte over 25 MiB. An answer can arrive at all only
  // because the server does not wait for the body.
  client.send("POST /v1/uploads HTTP/1.1\r\nAuthorization: Bearer " + routes.token +
              "\r\nX-Nimbrel-Filename: a.bin\r\nContent-Length: " + std::to_string(25 * kMiB + 1) +
              "\r\n\r\n");
  const auto refused = bridge_test::parseReply(client.response());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);
  EXPECT_EQ(nlohmann::json::parse(refused->body)["error"], "Request too large");
}

TEST_F(UploadStoreTest, TooLargeReadsInMegabytes) {
  bridge_test::RoutesTestHost routes;
  bridge::HTTPRequest request;
  request.method = "POST";
  request.path = "/v1/uploads";
  request.headers["x-nimbrel-filename"] = "a.bin";
  request.body = std::string(25 * kMiB + 1, 'x');
  // Calling the route directly goes round the check on the request's head, so the upload's own
  // limit answers, with its own message in whole megabytes.
  const auto reply = routes.host.server->routes().upload(request, routes.device);
  EXPECT_EQ(reply.status, 413);
  EXPECT_EQ(reply.body, R"({"error":"Files can be up to 25 MB"})");
}

}  // namespace
}  // namespace nimbrel::upload_store_test
