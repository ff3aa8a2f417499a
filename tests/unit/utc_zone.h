#pragma once

// Local time is part of many texts (listings, hit logs, console lines), so the test
// programs that include this pin the zone to UTC before any test runs.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace test_support {

class UtcZone : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

inline const auto* const utcZone = ::testing::AddGlobalTestEnvironment(new UtcZone);

}  // namespace test_support
