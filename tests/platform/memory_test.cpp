// memory_test.cpp - ReturnFreeMemory gives the pages of freed blocks back.
#include "platform/memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

/// The anonymous memory of this process in kB, counted page by page (the
/// RssAnon of /proc/self/status lags behind); -1 when it cannot be read.
long AnonymousKb() {
  std::ifstream rollup("/proc/self/smaps_rollup");
  for (std::string line; std::getline(rollup, line);) {
    if (line.rfind("Anonymous:", 0) == 0) return std::stol(line.substr(10));
  }
  return -1;
}

}  // namespace

TEST(ReturnFreeMemoryTest, PagesOfFreedBlocksUnderALiveOneGoBack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps pages of its own";
#endif
  // 32 MB in blocks the allocator carves from its heap; the highest of them
  // stays: once the others are freed, the heap cannot shrink from its end, so
  // their pages stay with the process until they are given back. (A small
  // block made last would do in a fresh process, but where earlier tests
  // left holes it lands in one below the others.)
  constexpr size_t kBlock = 16 * 1024;
  constexpr size_t kBlocks = 2048;
  std::vector<std::unique_ptr<char[]>> blocks;
  blocks.reserve(kBlocks);
  for (size_t i = 0; i < kBlocks; ++i) {
    blocks.emplace_back(new char[kBlock]);
    std::memset(blocks.back().get(), 1, kBlock);
  }
  const auto highest = std::max_element(blocks.begin(), blocks.end(), [](const auto& a, const auto& b) {
    return reinterpret_cast<uintptr_t>(a.get()) < reinterpret_cast<uintptr_t>(b.get());
  });
  const std::unique_ptr<char[]> stays = std::move(*highest);
  const long filled = AnonymousKb();
  ASSERT_GT(filled, 0) << "no Anonymous in /proc/self/smaps_rollup";
  blocks.clear();
  const long freed = AnonymousKb();
  ASSERT_GT(freed, filled - 8 * 1024) << "the allocator gave the pages back by itself: this case shows nothing";

  EXPECT_TRUE(platform::ReturnFreeMemory());
  EXPECT_LT(AnonymousKb(), freed - 24 * 1024) << "filled " << filled << " kB";
  EXPECT_EQ(stays[0], 1);
}
