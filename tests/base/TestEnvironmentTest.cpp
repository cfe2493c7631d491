#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// Tests that need the source tree or the build tree find them through these
// two variables, which every test registered with CTest carries.
TEST(TestEnvironment, CarriesTheSourceAndTheBuildFolder) {
  const char* source = std::getenv("QMZ_SOURCE_DIR");
  if (source == nullptr) GTEST_SKIP() << "QMZ_SOURCE_DIR is not set (run through ctest)";
  EXPECT_TRUE(fs::exists(fs::path(source) / "CMakeLists.txt")) << source;
  const char* binary = std::getenv("QMZ_BINARY_DIR");
  ASSERT_NE(binary, nullptr) << "QMZ_BINARY_DIR is not set although QMZ_SOURCE_DIR is";
  EXPECT_TRUE(fs::exists(fs::path(binary) / "CMakeCache.txt")) << binary;
}

}  // namespace
