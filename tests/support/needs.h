// Tests of real parts (third-party viewers, X tools, the openssl program, a keyring) need
// programs that scripts/deps.sh installs. Outside CI a missing one skips the test with a clear
// message; in CI (CI=true, or VERALUME_REQUIRE_PEERS=1) it fails it, since there a missing
// program is a broken install and a skip would hide the whole check.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace veralume::testing {

inline bool peers_required() {
  const char* ci = std::getenv("CI");
  const char* required = std::getenv("VERALUME_REQUIRE_PEERS");
  return (ci && std::strcmp(ci, "true") == 0) || (required && std::strcmp(required, "1") == 0);
}

}  // namespace veralume::testing

// VERALUME_NEED(have_program(p), p << " not installed");  skips, or fails in CI, when the
// condition is false. Fails or skips the test it is in (in SetUp: the test body is not run).
#define VERALUME_NEED(condition, message)                                       \
  if (condition) {                                                              \
  } else if (::veralume::testing::peers_required())                             \
    GTEST_FAIL() << message << " (required in CI: scripts/deps.sh installs it)"; \
  else                                                                          \
    GTEST_SKIP() << message
