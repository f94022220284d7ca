// A Server on a fresh store directory for handler tests that call the control
// routes directly. Debug mode is off: a failure fed on purpose must not end
// the test process.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "server/base/debug.h"
#include "server/core/server.h"
#include "tests/temp_dir.h"

namespace quorvel {

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gDebug = false;
    ServerSettings settings;
    settings.store_path = dir_.File("store");
    auto created = Server::NewServer(settings);
    ASSERT_TRUE(created.has_value()) << created.error().message;
    server_ = std::move(*created);
  }

  testsupport::TempDir dir_;
  std::unique_ptr<Server> server_;
};

}  // namespace quorvel
