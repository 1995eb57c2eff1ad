/*
 * Starts a program with posix_spawn, waits for it and gathers its exit status, peak memory and
 * output. Output goes to two temporary files, read and deleted afterwards, so a child that writes
 * a lot cannot block on a full pipe.
 */
#include "tests/support/ProcessRunner.h"
#include "tests/support/TestHost.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace qortest {

namespace {

std::string ReadAndRemove(const std::filesystem::path& path) {
  std::string text;
  {
    // The inner scope closes the file before it is removed. A file that was never created gives an
    // empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    text = buffer.str();
  }
  std::filesystem::remove(path);
  return text;
}

}  // namespace

ProcessOutcome RunProgram(const std::string& program, const std::vector<std::string>& args) {
  return RunProgram(program, args, nullptr);
}

ProcessOutcome RunProgram(const std::string& program, const std::vector<std::string>& args,
                          const std::function<void(pid_t)>& whileRunning) {
  BypassProxyForLoopback();
  static std::atomic<int> counter{0};
  const std::filesystem::path dir = std::filesystem::temp_directory_path();
  // The process id separates test programs running at once, the counter separates runs within one,
  // threads included.
  const std::string stem = "qortest-run-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  const std::filesystem::path outPath = dir / (stem + ".out"), errPath = dir / (stem + ".err");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  // The argument array must end in a null pointer.
  argv.push_back(nullptr);

  ProcessOutcome outcome;
  pid_t pid = 0;
  // The path is used as given, without a PATH search. If the start fails, exitStatus keeps its -1.
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
    // Called before wait4, so even a child that has already ended still holds its process id and a
    // signal cannot reach a stranger.
    if (whileRunning) whileRunning(pid);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    outcome.peakKb = usage.ru_maxrss;
    // A child killed by SIGKILL, signal 9, reports 137.
    outcome.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  outcome.out = ReadAndRemove(outPath);
  outcome.err = ReadAndRemove(errPath);
  return outcome;
}

}  // namespace qortest
