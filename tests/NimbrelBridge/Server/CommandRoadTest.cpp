/*
 * Checks how a command becomes a job: parsed, put to the handler for a refusal, recorded and
 * audited, run, then finished by a completion. Nearly all tests go through HTTP with a fake
 * handler that records its calls and decides when completions come; one builds the road by hand to
 * outlive it. Assertions compare the reply, the handler's calls, the job book and the audit log,
 * since a fault may show in just one of them.
 */
#include "NimbrelBridge/Server/CommandRoad.hpp"

#include <gtest/gtest.h>

#include "Platform/WaitSupport.hpp"
#include "RoutesTestHost.hpp"

#include <regex>

namespace nimbrel::command_road_test {
namespace {

using bridge_test::bodyOf;
using bridge_test::errorOf;
using bridge_test::FakeBridgeHandler;
using bridge_test::Reply;
using bridge_test::RoutesTestHost;
using nlohmann::json;

// Each test gets a fresh server, handler and job book, as gtest builds a new fixture for each, so
// request ids such as r1 can be used again across tests.
class CommandRoad : public ::testing::Test {
 protected:
  // Opens a new connection for each call, so a repeated request id is matched across connections.
  // Without a token the command counts as coming from routes.device. The id is pasted into the
  // JSON as it stands, so it must need no escaping.
  std::optional<Reply> stop(const std::string& requestId, const std::string& token = {}) {
    bridge_test::TestClient client("127.0.0.1", routes.host.port());
    return routes.ask(client, "POST", "/v1/chats/c1/stop",
                      R"({"requestId":")" + requestId + R"("})", {}, token);
  }

  // Must stay above `fake`, which is bound to this host's handler when the fixture is built.
  RoutesTestHost routes;
  FakeBridgeHandler& fake = *routes.handler;
};

TEST_F(CommandRoad, ARepeatedRequestIdGivesTheSameJob) {
  const auto first = stop("r1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 202);
  const json job = bodyOf(first)["job"];
  EXPECT_EQ(job["status"], "accepted");
  EXPECT_EQ(job["requestId"], "r1");
  EXPECT_EQ(job["command"], "stop");
  EXPECT_EQ(job["target"], "c1");
  EXPECT_TRUE(
      std::regex_match(job["id"].get<std::string>(), std::regex("job-[0-9a-f]{8}-[0-9a-f]{3}")));

  // The fake has kept the completion without calling it, so the test can move the job on by hand.
  // The repeat below then has to show the job's present status, not a stored copy of the first
  // reply.
  fake.completions().at(0)(JobStatus::running, std::nullopt);
  const auto again = stop("r1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 202);
  EXPECT_EQ(bodyOf(again)["job"]["id"], job["id"]);
  EXPECT_EQ(bodyOf(again)["job"]["status"], "running");
  EXPECT_EQ(fake.calls("run").size(), 1u);
  // The repeat is answered from the job book alone: the handler is neither asked nor run again,
  // and no audit line is added.
  EXPECT_EQ(fake.calls("refusal").size(), 1u);
  EXPECT_EQ(routes.auditResults(), (std::vector<std::string>{"accepted", "running"}));

  // The same request id from another device is its own job.
  const auto [other, otherToken] = routes.host.pairDevice("Tablet");
  const auto elsewhere = stop("r1", otherToken);
  ASSERT_TRUE(elsewhere);
  EXPECT_NE(bodyOf(elsewhere)["job"]["id"], job["id"]);
  EXPECT_EQ(fake.calls("run").size(), 2u);
  EXPECT_EQ(fake.calls("run").back()["device"], other.id);
}

// A refusal is the direct answer to the first request, with the handler's own status and words,
// but it also leaves a failed job behind.
TEST_F(CommandRoad, ARefusalFailsTheJob) {
  fake.refuseWith(bridge::HostRefusal{409, "That chat is busy."});
  const auto refused = stop("r1");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 409);
  EXPECT_EQ(errorOf(refused), "That chat is busy.");
  EXPECT_TRUE(fake.calls("run").empty());
  const auto lines = routes.auditLines();
  ASSERT_EQ(lines.size(), 1u);
  const json line = json::parse(lines[0]);
  EXPECT_EQ(line["result"], "refused");
  EXPECT_EQ(line["reason"], "That chat is busy.");
  EXPECT_EQ(line["device"], "Phone");
  EXPECT_EQ(line["command"], "stop");

  // The failed job stays: the same request id is not asked about again.
  fake.refuseWith(std::nullopt);
  const auto repeated = stop("r1");
  // A repeat is 202 even though the job failed: the status code says the job is known, and the
  // outcome stands in the body.
  EXPECT_EQ(repeated->status, 202);
  EXPECT_EQ(bodyOf(repeated)["job"]["status"], "failed");
  EXPECT_EQ(bodyOf(repeated)["job"]["reason"], "That chat is busy.");
  // The handler would accept by now, so a count still at one shows that the answer came from the
  // stored job.
  EXPECT_EQ(fake.calls("refusal").size(), 1u);
  EXPECT_TRUE(fake.calls("run").empty());
}

TEST_F(CommandRoad, CompletionsFinishTheJobAndAreAudited) {
  std::vector<std::pair<Job, std::string>> changes;
  std::mutex mutex;
  // Completions can come from other threads, so the list is filled and read under a lock.
  routes.host.server->jobs().setOnChange([&](const Job& job, const std::string& device) {
    std::lock_guard lock(mutex);
    changes.emplace_back(job, device);
  });

  // Here the completion is called before the handler's run returns. The reply still says accepted,
  // while the log already holds both lines, in the right order.
  fake.finishWith(FakeBridgeHandler::Finish::doneInside);
  const auto inside = stop("inside");
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->status, 202);
  EXPECT_EQ(bodyOf(inside)["job"]["status"], "accepted");
  EXPECT_EQ(routes.auditResults(), (std::vector<std::string>{"accepted", "done"}));
  {
    std::lock_guard lock(mutex);
    // Only the completion is reported as a change; the start of the job is not.
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].first.status, JobStatus::done);
    EXPECT_EQ(changes[0].second, routes.device.id);
  }

  // Two completions for one command: the first reports running, which leaves the job open, so the
  // second can still fail it and give the reason.
  fake.finishWith(FakeBridgeHandler::Finish::twiceInside);
  const auto twice = stop("twice");
  const std::string twiceId = bodyOf(twice)["job"]["id"];
  EXPECT_EQ(routes.auditResults(),
            (std::vector<std::string>{"accepted", "done", "accepted", "running", "failed"}));
  EXPECT_EQ(routes.host.server->jobs().job(twiceId)->status, JobStatus::failed);
  EXPECT_EQ(routes.host.server->jobs().job(twiceId)->reason, "second");

  fake.finishWith(FakeBridgeHandler::Finish::fromThread);
  const auto threaded = stop("threaded");
  const std::string threadedId = bodyOf(threaded)["job"]["id"];
  // The handler finishes on its own thread here, so the reply may arrive first and the test has to
  // wait.
  EXPECT_TRUE(wait_test::eventually(
      [&] { return routes.host.server->jobs().job(threadedId)->status == JobStatus::done; }));
  // Two lines from `inside`, three from `twice` and two from `threaded` make seven. It is waited
  // for apart from the job's status, as the two need not appear at the same moment.
  EXPECT_TRUE(wait_test::eventually([&] { return routes.auditLines().size() == 7u; }));
}

TEST(CommandRoadAlone, ACompletionAfterTheRoadIsGoneDoesNothing) {
  // The process id in the name keeps test processes that run at the same time out of each other's
  // folder.
  const auto folder =
      std::filesystem::temp_directory_path() / ("nimbrel-road-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  // The test holds the log and the job book itself, so both can still be read once the road is
  // gone.
  auto audit = std::make_shared<bridge::AuditLog>(folder / "remote-log.jsonl");
  auto jobs = std::make_shared<bridge::JobBook>();
  auto road = bridge::CommandRoad::create({jobs, audit, std::make_shared<ManualClock>(1e9), {}});
  FakeBridgeHandler fake(folder / "fixtures");
  bridge::Device device{"dev-00000001", "Phone"};
  auto routed = CommandRoutes::route({"chats", "c1", "stop"}, R"({"requestId":"r1"})", {});
  const auto reply = road->run(std::get<RoutedCommand>(routed), device, fake);
  EXPECT_EQ(reply.status, 202);
  const std::string jobId = json::parse(reply.body)["job"]["id"];
  // The fake still holds the completion of the command it ran. Calling it now must neither reach a
  // destroyed object nor change anything: the job stays accepted and no done line is written.
  road.reset();
  fake.completions().at(0)(JobStatus::done, std::nullopt);
  EXPECT_EQ(jobs->job(jobId)->status, JobStatus::accepted);
  EXPECT_TRUE(audit->last().has_value());
  EXPECT_EQ(audit->last()->text.find("done"), std::string::npos);
  std::filesystem::remove_all(folder);
}

// The book keeps a limited number of jobs for a device, and a request id is remembered only as
// long as its job is.
TEST_F(CommandRoad, NewerJobsPastTheDevicesShareFreeARequestId) {
  auto& jobs = routes.host.server->jobs();
  stop("oldest");
  EXPECT_EQ(stop("oldest")->status, 202);
  EXPECT_EQ(fake.calls("run").size(), 1u);
  // With the job from `oldest` this makes one more than the share, all from the same device, so
  // the oldest is dropped and the size stays at the share. The same id then starts a new job and
  // the handler runs a second time.
  for (std::size_t i = 0; i < bridge::JobBook::shareOfDevice; ++i) {
    (void)jobs.start("filler-" + std::to_string(i), "stop", "c1", routes.device.id,
                     Date{routes.host.clock->now()});
  }
  EXPECT_EQ(jobs.size(), bridge::JobBook::shareOfDevice);
  stop("oldest");
  EXPECT_EQ(fake.calls("run").size(), 2u);
}

TEST_F(CommandRoad, CommandsOverHttp) {
  // A real upload comes first, since the accepted reply further down needs an id that the store
  // knows.
  const std::string uploaded = [&] {
    const auto reply =
        routes.ask("POST", "/v1/uploads", "png bytes", {"X-Nimbrel-Filename: shot.png"});
    return bodyOf(reply)["id"].get<std::string>();
  }();

  // Each case has its own request id, so none can be answered as a repeat of another. The one with
  // eleven attachments names files that do not exist, yet gets the message about the number, so
  // the count is checked before the files are looked up.
  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string error;  // for refusals
  } cases[] = {
      {"/v1/chats/c1/reply", R"({"requestId":"a","text":" \n "})", 400, "Bad body"},
      {"/v1/chats/c1/reply",
       R"({"requestId":"b","text":"","attachments":["0123456789abcdef01234567"]})", 400,
       "An attached file is no longer on the Mac (they're kept for 7 days). Attach it again."},
      {"/v1/chats/c1/reply", R"({"requestId":"c","text":"","attachments":["nope"]})", 400,
       "An attached file is no longer on the Mac (they're kept for 7 days). Attach it again."},
      {"/v1/chats/c1/reply",
       R"({"requestId":"d","text":"","attachments":["a","b","c","d","e","f","g","h","i","j","k"]})",
       400, "Attach up to 10 files"},
      {"/v1/chats/c1/manage", R"({"requestId":"e","action":"rename","title":"\n\n"})", 400,
       "Bad body"},
      {"/v1/chats/c1/messages", R"({"requestId":"f"})", 404, "Not found"},
      {"/v1/chats//stop", R"({"requestId":"g"})", 404, "Not found"},
      {"/v1/moves/m1/restart", R"({"requestId":"h"})", 404, "Not found"},
  };
  for (const Case& c : cases) {
    const auto reply = routes.ask("POST", c.path, c.body);
    ASSERT_TRUE(reply) << c.path;
    EXPECT_EQ(reply->status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(errorOf(reply), c.error) << c.path << " " << c.body;
  }
  // None of them recorded a job or an audit line.
  EXPECT_TRUE(fake.calls("refusal").empty());
  EXPECT_EQ(routes.auditResults(), (std::vector<std::string>{"done"}));  // the upload

  // Empty text is allowed once a file is attached; the first case above, blank text with no file,
  // was a bad body.
  const auto reply =
      routes.ask("POST", "/v1/chats/c1/reply",
                 R"({"requestId":"r1","text":"","attachments":[")" + uploaded + R"("]})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 202);
  const auto ran = fake.commandsRun();
  ASSERT_EQ(ran.size(), 1u);
  const auto& sent = std::get<ReplyBody>(ran[0].body);
  const std::string path = (routes.uploads->root() / uploaded / "shot.png").string();
  // The handler gets the files twice: written into the text as paths, and as a list of the same
  // paths.
  EXPECT_EQ(sent.text, "Attached files (read them from these paths):\n- " + path);
  EXPECT_EQ(ran[0].files, std::vector<std::string>{path});

  const auto archive = routes.ask("POST", "/v1/chats/c1/manage",
                                  R"({"requestId":"r2","action":"archive","title":"x"})");
  EXPECT_EQ(bodyOf(archive)["job"]["target"], "c1");
  // The handler must get the command without the blanks and the newline around it.
  routes.ask("POST", "/v1/terminal/run",
             R"({"requestId":"r3","cwd":"/tmp","command":" ls -l \n"})");
  EXPECT_EQ(std::get<RunCommandBody>(fake.commandsRun().back().body).command, "ls -l");
  // The body has no text, so the handler gets the default word.
  routes.ask("POST", "/v1/chats/c1/continue-elsewhere", R"({"requestId":"r4"})");
  EXPECT_EQ(std::get<ContinueElsewhereBody>(fake.commandsRun().back().body).text, "continue");
  const auto fresh = routes.ask("POST", "/v1/moves/restart", "");
  // An empty body has no request id, so the road makes one itself.
  EXPECT_EQ(bodyOf(fresh)["job"]["requestId"].get<std::string>().size(), 36u);
}

TEST_F(CommandRoad, AttachmentsNeedAnUploadStore) {
  // A host of its own without an upload store; the fixture's host has one and is not used here. A
  // reply with an attachment is refused with a clear message, while the upload path is simply not
  // found.
  RoutesTestHost bare(RoutesTestHost::Options{false});
  const auto reply =
      bare.ask("POST", "/v1/chats/c1/reply", R"({"requestId":"r1","text":"","attachments":["a"]})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400);
  EXPECT_EQ(errorOf(reply), "This Mac can't take attachments. Update Nimbrel on the Mac.");
  const auto upload = bare.ask("POST", "/v1/uploads", "x", {"X-Nimbrel-Filename: a.txt"});
  EXPECT_EQ(upload->status, 404);
}

// Fixes the order for one accepted command: the before-run callback, then the new job, then the
// expected effect. Clients of the hooks may rely on knowing the job before its effect is
// announced.
TEST_F(CommandRoad, HooksSeeNewJobsAndExpectedEffects) {
  std::vector<std::string> seen;
  bridge::CommandRoad::Hooks hooks;
  hooks.jobAccepted = [&](const Job& job) { seen.push_back("job " + job.requestId); };
  hooks.expect = [&](const std::string& cid, const LiveRef& ref) {
    seen.push_back("expect " + cid + " " + ref.description());
  };
  routes.host.server->road().setHooks(hooks);
  routes.host.server->road().setBeforeRun([&](const Job& job) { seen.push_back("ack " + job.id); });
  routes.ask("POST", "/v1/chats/c1/prompt",
             R"({"requestId":"p1","promptId":"pr-9","decision":"allow"})");
  // Stops the test before the indexing below if a callback was left out or came twice.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen[0].starts_with("ack job-"));
  EXPECT_EQ(seen[1], "job p1");
  // The effect carries the request id and names the prompt that was decided, not the chat in the
  // path.
  EXPECT_EQ(seen[2], "expect p1 prompt:pr-9");
}

}  // namespace
}  // namespace nimbrel::command_road_test
