#pragma once

#include <gtest/gtest.h>

#include "tests/support/DbusDaemon.h"

namespace glowmark::testing {

// A fixture with a bus of its own and two connections to it: one that exports, one that calls.
class PrivateBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus_.running());
    server_ = bus_.connect();
    client_ = bus_.connect();
    ASSERT_TRUE(server_ && client_);
  }

  DbusDaemon bus_;
  GObjectPtr<GDBusConnection> server_;
  GObjectPtr<GDBusConnection> client_;
};

}  // namespace glowmark::testing
