#include <clocale>
#include <cstdlib>

#include <gtest/gtest.h>

#include "ServiceAccess.h"
#include "TestHost.h"
#include "qorCommon.h"

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  // The proxy tests set their own proxy for another host name.
  qortest::BypassProxyForLoopback();
  qor::InitServiceAccess();
  qor::InitFunctionList();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
