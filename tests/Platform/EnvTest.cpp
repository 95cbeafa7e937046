#include "Platform/Env.hpp"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace nimbrel::env_test {
namespace {

// Sets or clears one variable for a scope and puts the old value back.
class VariableScope {
 public:
  VariableScope(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~VariableScope() {
    if (previous_) {
      ::setenv(name_, previous_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

TEST(EnvTest, EnvironmentValueTellsUnsetFromEmpty) {
  {
    VariableScope scope("NIMBREL_ENV_TEST", nullptr);
    EXPECT_EQ(environmentValue("NIMBREL_ENV_TEST"), std::nullopt);
  }
  {
    VariableScope scope("NIMBREL_ENV_TEST", "");
    EXPECT_EQ(environmentValue("NIMBREL_ENV_TEST"), std::optional<std::string>(""));
  }
  {
    VariableScope scope("NIMBREL_ENV_TEST", "nimbrel-dev");
    EXPECT_EQ(environmentValue("NIMBREL_ENV_TEST"), std::optional<std::string>("nimbrel-dev"));
  }
}

TEST(EnvTest, HomeFolderIsHomeElseTheUserDatabaseEntry) {
  {
    VariableScope scope("HOME", "/tmp/someone");
    EXPECT_EQ(homeFolder(), "/tmp/someone");
  }
  passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  for (const char* home : {static_cast<const char*>(nullptr), ""}) {
    VariableScope scope("HOME", home);
    EXPECT_EQ(homeFolder(), entry->pw_dir);
  }
}

}  // namespace
}  // namespace nimbrel::env_test
