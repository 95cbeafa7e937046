/*
 * Drives the real Unix socket client against throwaway servers and checks what comes back as an
 * optional string: a line, a partial line or nothing. Most tests hand a script to a broker that
 * runs it on a thread of its own, then make one blocking request to the broker's path. The tests
 * on path length, dead sockets and a full queue set up raw sockets instead, because they need
 * states a normal broker never gets into. The last argument of a request is its time-out in
 * seconds.
 */
#include "NimbrelCore/Prompts/PromptSocket.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "NimbrelCore/Prompts/PromptTestSupport.hpp"
#include "Platform/WaitSupport.hpp"

namespace nimbrel::prompt_socket_test {
namespace {

using prompt_test::FakeBroker;
using prompt_test::sendAll;
using prompt_test::ShortFolder;

// An `expected` of nullopt means no reply at all, while an empty string means the server did send
// a line with nothing in it.
struct ReplyCase {
  const char* name;
  FakeBroker::Script script;
  std::optional<std::string> expected;
};

TEST(PromptSocket, ReadsOneLineWhateverWayTheServerSendsIt) {
  const std::vector<ReplyCase> cases{
      {"one line",
       [](FakeBroker& b, int fd) {
         b.line(fd);
         sendAll(fd, "{\"decision\":\"allow\"}\n");
       },
       "{\"decision\":\"allow\"}"},
      {"in chunks, then more after the line feed",
       [](FakeBroker& b, int fd) {
         b.line(fd);
         sendAll(fd, "{\"decision\"");
         // The pause lets the first half arrive on its own, so the client has to join two reads.
         // Of the second send it must keep what precedes the first line feed and drop
         // `{"next":1}`.
         std::this_thread::sleep_for(std::chrono::milliseconds(30));
         sendAll(fd, ":\"deny\"}\n{\"next\":1}\n");
       },
       "{\"decision\":\"deny\"}"},
      {"closed without a line feed",
       [](FakeBroker& b, int fd) {
         b.line(fd);
         sendAll(fd, "{\"decision\":\"defer\"}");
       },
       "{\"decision\":\"defer\"}"},
      {"only a line feed",
       [](FakeBroker& b, int fd) {
         b.line(fd);
         sendAll(fd, "\n");
       },
       ""},
      {"closed before reading", [](FakeBroker&, int) {}, std::nullopt},
      {"a line of the longest reply taken",
       [](FakeBroker& b, int fd) {
         b.line(fd);
         sendAll(fd, std::string(UnixSocket::maxReplyBytes, 'x') + "\n");
       },
       std::string(UnixSocket::maxReplyBytes, 'x')},
      {"a line a byte longer",
       [](FakeBroker& b, int fd) {
         b.line(fd);
         sendAll(fd, std::string(UnixSocket::maxReplyBytes + 1, 'x') + "\n");
       },
       std::nullopt},
      {"silent until the client gives up",
       [](FakeBroker& b, int fd) {
         b.line(fd);
         // Holding the connection open matters here: returning would close it, and the case would
         // then test an early end instead of the time-out.
         prompt_test::waitForClose(fd);
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBroker broker(c.script);
    // The one-second limit is what ends the silent case; the others end by a line feed, a close or
    // the size limit.
    EXPECT_EQ(UnixSocket::request(broker.path(), "{\"sessionId\":\"s\"}", 1), c.expected);
  }
}

TEST(PromptSocket, SendsTheLineWithOneLineFeed) {
  FakeBroker broker([](FakeBroker& b, int fd) {
    b.line(fd);
    sendAll(fd, "{}\n");
  });
  // The value holds a backslash and an n, not a real line feed, so the broker's line reader
  // doesn't stop inside it. The broker records the line before it answers, so the record is
  // complete once the request returns.
  ASSERT_TRUE(UnixSocket::request(broker.path(), "{\"a\":\"x\\ny\"}", 5));
  EXPECT_EQ(broker.requests(), std::vector<std::string>{"{\"a\":\"x\\ny\"}"});
}

TEST(PromptSocket, PathLengthLimitIs103Bytes) {
  ShortFolder folder;
  const std::string base = folder.path().string() + "/";
  // The folder's path with its slash takes 14 bytes, as in `/tmp/nbXXXXXX/`, so 89 letters bring
  // this one to 103.
  const std::string at103 = base + std::string(103 - base.size(), 'a');
  const std::string at104 = base + std::string(104 - base.size(), 'b');
  for (const auto& path : {at103, at104}) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // No terminator is copied; the zeroed address supplies it. Binding works for both lengths, so
    // the refusal at 104 comes from the client and not from the system.
    std::memcpy(address.sun_path, path.data(), path.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::listen(fd, 4);
    std::thread server([fd] {
      const int client = ::accept(fd, nullptr, nullptr);
      if (client < 0) return;
      prompt_test::readLine(client);
      sendAll(client, "{}\n");
      ::close(client);
    });
    const auto reply = UnixSocket::request(path, "{}", 2);
    if (path.size() == 104) {
      // The client never connects with this path, which leaves the server thread waiting in
      // accept. The shutdown wakes it with an error, and without that the join below would hang.
      EXPECT_FALSE(reply);
      ::shutdown(fd, SHUT_RDWR);
    } else {
      EXPECT_EQ(reply, "{}");
    }
    server.join();
    ::close(fd);
  }
}

TEST(PromptSocket, NoReplyWithoutAListeningSocketOfOurs) {
  ShortFolder folder;
  // A socket file that is bound but never listens, so connecting to it is refused.
  const std::string notListening = (folder.path() / "n").string();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, notListening.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string plainFile = (folder.path() / "f").string();
  std::ofstream(plainFile) << "x";
  for (const auto& path : {notListening, plainFile, (folder.path() / "missing").string()}) {
    SCOPED_TRACE(path);
    const auto start = std::chrono::steady_clock::now();
    // With a time-out of 600 seconds, an answer within the patience limit shows that the failure
    // is noticed at once and not waited out.
    EXPECT_FALSE(UnixSocket::request(path, "{}", 600));
    EXPECT_LT(std::chrono::steady_clock::now() - start, wait_test::kPatience);
  }
  ::close(fd);
}

// The time-out bounds the whole exchange, not each wait: a server that sends a byte now and
// then is cut off at it, with what it sent so far.
TEST(PromptSocket, ATricklingReplyEndsAtTheTimeOut) {
  FakeBroker broker([](FakeBroker& b, int fd) {
    b.line(fd);
    for (int i = 0; i < 40; ++i) {
      // Sending fails once the client has hung up, which ends the script early; MSG_NOSIGNAL keeps
      // that from killing the test process.
      if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    sendAll(fd, "\n");
  });
  const auto reply = UnixSocket::request(broker.path(), "{}", 1);
  // At one byte per 100 ms, about ten arrive within the second. Partial text is returned, unlike
  // the silent server, which gives nothing.
  ASSERT_TRUE(reply);
  EXPECT_LT(reply->size(), 40u) << "read to the end of a 4 s reply";
}

TEST(PromptSocket, AFullBacklogEndsByTheTimeOut) {
  // Without a script the broker starts no accepting thread, so connections stay in its queue,
  // which has the smallest backlog.
  FakeBroker broker(nullptr, 0);
  std::vector<int> queued;
  for (int i = 0; i < 8; ++i) {
    // Non-blocking, because a blocking connect would itself hang on the full queue. The first
    // failure means the queue is full, and that descriptor is kept too so that it gets closed.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, broker.path().c_str());
    const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    queued.push_back(fd);
    if (rc != 0) break;
  }
  EXPECT_FALSE(UnixSocket::request(broker.path(), "{}", 1));
  for (int fd : queued) ::close(fd);
}

}  // namespace
}  // namespace nimbrel::prompt_socket_test
