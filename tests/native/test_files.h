/*
 * Finds the SDP tests' data under a directory fixed at build time, reads files whole, and checks
 * output against stored golden text.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace sdptest {

inline std::string dataPath(const std::string& relative) {
  return std::string(SDP_TEST_DATA_DIR) + "/" + relative;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Compares with the golden file; RTC_UPDATE_GOLDEN=1 rewrites it instead.
inline void expectGolden(const std::string& name, const std::string& actual) {
  std::string path = dataPath("golden/" + name);
  if (std::getenv("RTC_UPDATE_GOLDEN")) {
    std::ofstream out(path, std::ios::binary);
    out << actual;
    return;
  }
  // readFile gives an empty string for a file it cannot open, so this probe tells a missing golden
  // file from an empty one.
  std::ifstream probe(path);
  ASSERT_TRUE(probe.good()) << "missing golden file " << path;
  EXPECT_EQ(readFile(path), actual) << "golden " << name;
}

}  // namespace sdptest
