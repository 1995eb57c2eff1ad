#include <csignal>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  // A client that gives up mid-reply must not end the test program.
  std::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
