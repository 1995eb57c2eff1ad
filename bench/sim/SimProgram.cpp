/*
 * Starts a program as a child process, reads its port from the first line it writes to stderr, and
 * ends it with SIGTERM in the destructor. The constructor blocks until that line or the pipe's
 * end, so the port is settled when it returns.
 */
#include "bench/sim/SimProgram.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "bench/sim/LoadClient.h"

namespace simbench {

SimProgram::SimProgram(const std::string& path, const std::vector<std::string>& extra) {
  int err[2];
  if (pipe(err) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(err[1], 2);
    close(err[0]);
    close(err[1]);
    std::vector<std::string> args = {path, "--listen", "127.0.0.1:0", "--quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    // _exit skips the exit handlers and unflushed stdio buffers copied from the parent.
    _exit(127);
  }
  // Without this the parent would hold a write end itself, and the read below would never see the
  // pipe's end if the child died silently.
  close(err[1]);
  // "listening on 127.0.0.1:PORT"
  std::string line;
  char c = 0;
  while (read(err[0], &c, 1) == 1 && c != '\n') line += c;
  close(err[0]);
  const auto colon = line.rfind(':');
  if (line.rfind("listening on ", 0) == 0 && colon != std::string::npos) port_ = std::atoi(line.c_str() + colon + 1);
}

SimProgram::~SimProgram() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
}

long SimProgram::RssKb() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

std::string LoginToken(int port, const std::string& loginRequest) {
  LoadClient client(port);
  if (!client.Exchange(loginRequest)) return "";
  const std::string& reply = client.lastReply();
  const auto open = reply.find("&lt;token&gt;");
  const auto close = reply.find("&lt;/token&gt;");
  if (open == std::string::npos || close == std::string::npos) return "";
  // 13 is the length of the escaped opening tag.
  return reply.substr(open + 13, close - open - 13);
}

}  // namespace simbench
