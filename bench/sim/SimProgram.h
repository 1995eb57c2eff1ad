#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// The simulator program started as a process of its own on a free port, so
// that two builds of it (this one and an older one) meet the same load.
namespace simbench {

class SimProgram final {
 public:
  SimProgram(const std::string& path, const std::vector<std::string>& extra = {});
  ~SimProgram();
  SimProgram(const SimProgram&) = delete;
  SimProgram& operator=(const SimProgram&) = delete;

  int port() const { return port_; }  // 0 when it did not start
  // The process's resident memory now, in kB.
  long RssKb() const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// A session token from the demo account, "" on failure.
std::string LoginToken(int port, const std::string& loginRequest);

}  // namespace simbench
