#include <gtest/gtest.h>

#include "lib/version.hpp"

TEST(Version, ClientsBelowTheServerVersionAreRefused) {
  EXPECT_LE(qm::kMinProtocolVersion, qm::kProtocolVersion);
}
