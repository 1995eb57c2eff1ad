/*
 * Starts the service layer, then runs every linked GoogleTest test.
 */
#include <gtest/gtest.h>

#include "tests/support/TestHost.h"

int main(int argc, char** argv) {
  qortest::StartServiceLayer();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
