// The streamed event log keeps whole entries only: a write that fails part-way
// (here the file-size limit, as a full disk would) is cut back to the last
// whole entry, and writing works again once there is room.
#include "server/core/log_output.h"

#include <gtest/gtest.h>

#include <string>

#include "common/file_io.h"
#include "tests/file_size_limit.h"
#include "tests/temp_dir.h"

namespace quorvel {
namespace {

TEST(LogOutputTest, AFailedWriteLeavesOnlyWholeEntries) {
  testsupport::TempDir dir;
  const std::string path = dir.File("log.json");
  LogOutput output(path);
  const std::string first = "{\n  \"entry\": 1\n}\n";
  ASSERT_TRUE(output.Write(first));

  const std::string large = "{\n  \"entry\": \"" + std::string(200, 'x') + "\"\n}\n";
  auto failed = testsupport::WithFileSizeLimit(64, [&] { return output.Write(large); });
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("File too large"), std::string::npos)
      << failed.error().message;
  EXPECT_EQ(common::ReadWholeFile(path).value_or("?"), first);

  const std::string third = "{\n  \"entry\": 3\n}\n";
  ASSERT_TRUE(output.Write(third));
  EXPECT_EQ(common::ReadWholeFile(path).value_or("?"), first + third);
}

}  // namespace
}  // namespace quorvel
