/*
 * Checks how environment variables are read and where the home folder comes from. Each case sets
 * or unsets a variable through an EnvScope in a block of its own, so one setting doesn't reach
 * into the next case.
 */
#include "Platform/Env.hpp"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "Platform/ProcessTestSupport.hpp"

namespace nimbrel::env_test {
namespace {

using process_test::EnvScope;

TEST(EnvTest, EnvironmentValueTellsUnsetFromEmpty) {
  {
    EnvScope scope({{"NIMBREL_ENV_TEST", std::nullopt}});
    EXPECT_EQ(environmentValue("NIMBREL_ENV_TEST"), std::nullopt);
  }
  {
    EnvScope scope({{"NIMBREL_ENV_TEST", ""}});
    EXPECT_EQ(environmentValue("NIMBREL_ENV_TEST"), std::optional<std::string>(""));
  }
  {
    EnvScope scope({{"NIMBREL_ENV_TEST", "nimbrel-dev"}});
    EXPECT_EQ(environmentValue("NIMBREL_ENV_TEST"), std::optional<std::string>("nimbrel-dev"));
  }
}

TEST(EnvTest, HomeFolderIsHomeElseTheUserDatabaseEntry) {
  {
    EnvScope scope({{"HOME", "/tmp/someone"}});
    EXPECT_EQ(homeFolder(), "/tmp/someone");
  }
  passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  // The first round leaves HOME unset and the second sets it to an empty string; both must give
  // the user database's folder. The cast gives both list items the type const char*, without which
  // the loop's list would not compile.
  for (const char* home : {static_cast<const char*>(nullptr), ""}) {
    EnvScope scope({{"HOME", home ? std::optional<std::string>(home) : std::nullopt}});
    EXPECT_EQ(homeFolder(), entry->pw_dir);
  }
}

}  // namespace
}  // namespace nimbrel::env_test
