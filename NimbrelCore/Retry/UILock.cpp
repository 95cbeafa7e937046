/*
 * Builds the shared lock on first use, once even when threads race.
 */
#include "NimbrelCore/Retry/UILock.hpp"

namespace nimbrel::UILock {

std::recursive_mutex& mutex() {
  static std::recursive_mutex lock;
  return lock;
}

}  // namespace nimbrel::UILock
