#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace qortest {

// What a finished program left behind.
struct ProcessOutcome {
  int exitStatus = -1;  // 128 + signal when killed by one
  std::string out, err;
  long peakKb = 0;  // the program's peak resident memory
};

// Runs `program` with `args`, stdin from /dev/null, and waits for it. Loopback
// addresses bypass any proxy set in the environment.
ProcessOutcome RunProgram(const std::string& program, const std::vector<std::string>& args);
// The same; `whileRunning` is called with the process id once it has started
// (to send it a signal, say).
ProcessOutcome RunProgram(const std::string& program, const std::vector<std::string>& args,
                          const std::function<void(pid_t)>& whileRunning);

}  // namespace qortest
