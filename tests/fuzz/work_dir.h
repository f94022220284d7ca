// The work directory of a fuzz target's process: /dev/shm/<prefix><pid>, in
// memory so that store files cost no disk I/O. A fuzzer kills the processes
// that crash or hang, so their clean-up never runs; each new process first
// removes the directories of processes with the same prefix that are gone.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/decimal.h"

namespace fuzz {

// The directory's path, emptied (created by the caller as it needs).
inline std::string NewWorkDir(std::string_view prefix) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", error)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const auto pid = common::ParseDecimal(std::string_view(name).substr(prefix.size()));
    if (pid && *pid > 0 && ::kill(static_cast<pid_t>(*pid), 0) != 0 && errno == ESRCH) {
      std::filesystem::remove_all(entry.path(), error);
    }
  }
  std::string dir = "/dev/shm/" + std::string(prefix) + std::to_string(::getpid());
  std::filesystem::remove_all(dir, error);
  return dir;
}

}  // namespace fuzz
