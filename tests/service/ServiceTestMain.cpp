#include <clocale>
#include <cstdlib>

#include <gtest/gtest.h>

#include "ServiceAccess.h"
#include "qorCommon.h"

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  // The test servers are on loopback; a proxy set in the environment must not
  // get in between (the proxy test sets its own for another host name).
  setenv("no_proxy", "127.0.0.1,localhost", 1);
  setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  InitServiceAccess();
  InitFunctionList();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
