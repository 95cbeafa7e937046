/*
 * Runs the set-apns-key command in a scratch home folder and checks its exit code, its printed
 * text and what ends up in the secrets folder. The fixture writes one P-256 key and one RSA key
 * into that home, and the tests pass them as "~/" paths. The refused cases check that the secrets
 * folder was not even created, while the successful one opens the store directly and loads the key
 * back.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "NimbrelBridge/Delivery/APNsKey.hpp"
#include "NimbrelBridge/Delivery/PushTestKeys.hpp"
#include "nimbrel/CliTestSupport.hpp"

namespace nimbrel::push_key_command_test {
namespace {

using cli_test::runNimbrel;
using cli_test::ScratchFolder;

// Every test gets a fresh home, so a secrets folder found after a run can only come from that run.
class SetApnsKey : public ::testing::Test {
 protected:
  SetApnsKey() {
    // The stream is a temporary, closed at the end of the statement, so the key is fully on disk
    // before a test starts the command.
    std::ofstream(home_.path() / "AuthKey.p8") << push_test_keys::kP256Pkcs8;
    std::ofstream(home_.path() / "rsa.p8") << push_test_keys::kRsa;
  }
  std::filesystem::path secrets() const { return home_.path() / ".local/share/nimbrel/secrets"; }

  ScratchFolder home_;
};

TEST_F(SetApnsKey, IncompleteArgumentsPrintTheUsage) {
  // These lack, in turn, everything, the key file, the value after --key-id, and the team id. The
  // third row ends in a bare flag, so the parser must not read past the last argument.
  const std::vector<std::vector<std::string>> cases{
      {"set-apns-key"},
      {"set-apns-key", "--key-id", "K", "--team-id", "T"},
      {"set-apns-key", "~/AuthKey.p8", "--team-id", "T", "--key-id"},
      {"set-apns-key", "~/AuthKey.p8", "--key-id", "K"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.size());
    const auto run = runNimbrel(home_.path(), args);
    // Printing the usage counts as success here, unlike the failures below, which exit with 1.
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_NE(run.out.find("nimbrel set-apns-key <AuthKey.p8>"), std::string::npos) << run.out;
  }
  EXPECT_FALSE(std::filesystem::exists(secrets()));
}

TEST_F(SetApnsKey, AKeyFileThatCannotBeReadIsNamedAndNothingStored) {
  const auto run =
      runNimbrel(home_.path(), {"set-apns-key", "~/missing.p8", "--key-id", "K", "--team-id", "T"});
  EXPECT_EQ(run.exitCode, 1);
  // The message holds the path with "~" already expanded to the home folder.
  EXPECT_EQ(run.out, "Couldn't read " + (home_.path() / "missing.p8").string() +
                         ": No such file or directory.\n");
  EXPECT_FALSE(std::filesystem::exists(secrets()));
}

TEST_F(SetApnsKey, AKeyThatIsNotP256IsRefusedAndNothingStored) {
  // The run is given terminal columns because this test also looks for the colour sequence right
  // before the message.
  cli_test::RunOptions terminal;
  terminal.terminalColumns = 100;
  const auto run = runNimbrel(
      home_.path(), {"set-apns-key", "~/rsa.p8", "--key-id", "K", "--team-id", "T"}, terminal);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.out.find("That file isn't an APNs .p8 key: "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\x1b[38;2;230;100;100mThat file"), std::string::npos)
      << run.out;  // in red
  EXPECT_FALSE(std::filesystem::exists(secrets()));
}

TEST_F(SetApnsKey, AGoodKeyIsStoredAndLoadsBack) {
  const auto run = runNimbrel(home_.path(), {"set-apns-key", "~/AuthKey.p8", "--key-id", "K",
                                             "--team-id", "T", "--topic", "app.example"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_NE(run.out.find("Stored in the secret store, for a host app that runs the phone "
                         "bridge: nimbrel itself sends no pushes."),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("Restart"), std::string::npos) << run.out;
  // The key's own text must not be echoed to the output.
  EXPECT_EQ(run.out.find("PRIVATE KEY"), std::string::npos);
  FileSecretStore store(secrets());
  const auto key = bridge::APNsKey::load(store);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, (bridge::APNsKey{"K", "T", push_test_keys::kP256Pkcs8, "app.example"}));
}

TEST_F(SetApnsKey, ARefusedWriteSaysSoAndFails) {
  // A regular file sits where the secrets folder belongs, so the command cannot store anything
  // there. The parent folder has to exist first, or this file could not be created either.
  std::filesystem::create_directories(secrets().parent_path());
  std::ofstream(secrets()) << "not a folder";
  const auto run =
      runNimbrel(home_.path(), {"set-apns-key", "~/AuthKey.p8", "--key-id", "K", "--team-id", "T"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.out.find("Couldn't write to the secret store."), std::string::npos) << run.out;
}

}  // namespace
}  // namespace nimbrel::push_key_command_test
