#include "support/version.h"

#include <gtest/gtest.h>

#include <string>

namespace cr {
namespace {

// The version the project declares (CMake's project(VERSION)), handed to this
// test by the build; the program reads it through support/version.h alone.
TEST(ProgramVersion, IsTheProjectsVersionInEveryForm) {
  const std::string version = ProgramVersion();
  EXPECT_EQ(version, CR_PROJECT_VERSION);
  const std::string majorMinor =
      std::to_string(ProgramVersionMajor()) + "." + std::to_string(ProgramVersionMinor());
  EXPECT_EQ(version.rfind(majorMinor + ".", 0), 0u)
      << version << " does not start with " << majorMinor;
}

}  // namespace
}  // namespace cr
