// Linked into every test and benchmark program that may reach the console's
// settings or the history: before main, the program's settings, data and
// history go to a folder of its own under the temporary folder, so a run
// never writes into the developer's own files, with or without
// scripts/test.sh. Child processes (the console, qor-call) inherit it.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

class PrivateHome final {
 public:
  PrivateHome() : owner_(::getpid()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qortest-home-XXXXXX";
    if (!::mkdtemp(pattern.data())) std::abort();  // nowhere safe to run
    dir_ = pattern;
    const auto set = [&](const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); };
    set("XDG_CONFIG_HOME", dir_ + "/config");
    set("XDG_DATA_HOME", dir_ + "/data");
    set("XDG_CACHE_HOME", dir_ + "/cache");
    set("XDG_STATE_HOME", dir_ + "/state");
    set("QORTEST_HISTORY", dir_ + "/data/QorTest/history.sqlite");
  }
  ~PrivateHome() {
    // A forked child that exits normally must not take the folder away.
    if (::getpid() != owner_) return;
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  PrivateHome(const PrivateHome&) = delete;
  PrivateHome& operator=(const PrivateHome&) = delete;

 private:
  pid_t owner_;
  std::string dir_;
};

const PrivateHome home;

}  // namespace
