// Replays the stored fuzz findings (regressions/<driver>/<input>) through their drivers in the
// normal build: each input once failed a driver's check or a sanitizer, and must pass now.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "fuzz_target.hpp"

namespace sfs = std::filesystem;

namespace {

std::vector<std::uint8_t> read_all(const sfs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

TEST(FuzzRegressions, EveryStoredInputPassesItsDriver) {
  const sfs::path dir = QUOREL_FUZZ_REGRESSIONS;
  ASSERT_TRUE(sfs::is_directory(dir)) << dir;
  std::size_t replayed = 0;
  for (const auto& sub : sfs::directory_iterator(dir)) {
    if (!sub.is_directory()) continue;
    const std::string driver = sub.path().filename().string();
    const auto it = quorel::fuzz::targets().find(driver);
    ASSERT_NE(it, quorel::fuzz::targets().end()) << "no driver named " << driver;
    for (const auto& f : sfs::directory_iterator(sub.path())) {
      const std::vector<std::uint8_t> input = read_all(f.path());
      try {
        it->second(input.data(), input.size());
      } catch (const std::exception& e) {
        ADD_FAILURE() << driver << "/" << f.path().filename().string() << ": " << e.what();
      }
      ++replayed;
    }
  }
  EXPECT_GT(replayed, 0u);
}

// Every driver runs on empty and tiny inputs without failing (a driver that cannot even do that
// would make its fuzzing worthless).
TEST(FuzzRegressions, DriversTakeEmptyAndTinyInputs) {
  const std::uint8_t tiny[] = {0xFF, 0x00, 0x7B, 0x3C};
  for (const auto& [name, body] : quorel::fuzz::targets()) {
    for (std::size_t n = 0; n <= sizeof tiny; ++n) {
      try {
        body(tiny, n);
      } catch (const std::exception& e) {
        ADD_FAILURE() << name << " on " << n << " bytes: " << e.what();
      }
    }
  }
}

}  // namespace
