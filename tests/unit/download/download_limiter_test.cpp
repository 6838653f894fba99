// The admission limiter and the speed budget arithmetic, case by case.

#include "download/download_limiter.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "download/http_downloader.h"

namespace QZDL::test {
namespace {

// Distinct admission holders; the limiter only compares their addresses.
const QZDL_File* Holder(int i) {
  return reinterpret_cast<const QZDL_File*>(static_cast<uintptr_t>(0x1000 + 16 * i));
}

constexpr int64_t GB = 1000LL * 1000 * 1000;

TEST(DownloadLimiterTest, AdmitsSequencesAsTheRuleSays) {
  struct Case {
    const char* name;
    std::vector<int64_t> sizes;
    std::vector<bool> admitted;
  } cases[] = {
      {"two large then a small one", {GB, GB, 10000}, {true, true, false}},
      {"one large then any, then none", {3000000, GB, 100}, {true, true, false}},
      {"exactly 2 MiB counts as large", {0x200000, 0x200000, 0x200000}, {true, true, false}},
      {"just below 2 MiB is small", {100, 100, 0x1FFFFF}, {true, true, true}},
      {"running total at 2 MiB refuses", {0x100000, 0x100000, 1}, {true, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadLimiter limiter;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      EXPECT_EQ(limiter.TryAcquire(Holder(static_cast<int>(i)), c.sizes[i]), c.admitted[i]) << i;
    }
  }
}

TEST(DownloadLimiterTest, TwentySmallFilesThenCountRefuses) {
  DownloadLimiter limiter;
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(limiter.TryAcquire(Holder(i), 50 * 1024)) << i;
  EXPECT_EQ(limiter.GetCount(), 20);
  EXPECT_EQ(limiter.GetTotalSize(), 20 * 50 * 1024);
  EXPECT_FALSE(limiter.TryAcquire(Holder(20), 1));
  EXPECT_EQ(limiter.GetCount(), 20);
  limiter.Release(Holder(3));
  EXPECT_TRUE(limiter.TryAcquire(Holder(20), 1));
}

TEST(DownloadLimiterTest, EachAdmissionIsGivenBackOnceWithItsSize) {
  DownloadLimiter limiter;
  ASSERT_TRUE(limiter.TryAcquire(Holder(0), 3000000));
  ASSERT_TRUE(limiter.TryAcquire(Holder(1), 500));
  // A failed transfer handle gives back, then the task's removal gives back again: counted once.
  limiter.Release(Holder(1));
  limiter.Release(Holder(1));
  EXPECT_EQ(limiter.GetCount(), 1);
  EXPECT_EQ(limiter.GetTotalSize(), 3000000);
  // A holder that never took one changes nothing.
  limiter.Release(Holder(7));
  EXPECT_EQ(limiter.GetCount(), 1);
  limiter.Release(Holder(0));
  EXPECT_EQ(limiter.GetCount(), 0);
  EXPECT_EQ(limiter.GetTotalSize(), 0);
}

TEST(DownloadLimiterTest, ARefusedCallerIsWokenOnceByTheNextGiveBack) {
  DownloadLimiter limiter;
  ASSERT_TRUE(limiter.TryAcquire(Holder(0), GB));
  ASSERT_TRUE(limiter.TryAcquire(Holder(1), GB));
  int woken = 0;
  int woken_without_need = 0;
  EXPECT_FALSE(limiter.TryAcquire(Holder(2), 100, [&] { ++woken; }));
  // An admitted caller's wake is dropped; a give-back of nothing wakes no one.
  EXPECT_TRUE(limiter.TryAcquire(Holder(0), GB, [&] { ++woken_without_need; }));
  limiter.Release(Holder(7));
  EXPECT_EQ(woken, 0);
  limiter.Release(Holder(0));
  EXPECT_EQ(woken, 1);
  limiter.Release(Holder(1));
  EXPECT_EQ(woken, 1) << "a wake is called once";
  EXPECT_EQ(woken_without_need, 0);
  // The woken caller is admitted now.
  EXPECT_TRUE(limiter.TryAcquire(Holder(2), 100));
}

TEST(SpeedBudgetTest, SevenChunksPassTheEighthPauses) {
  uint64_t budget = 0;
  int64_t last = 0;
  ASSERT_TRUE(HttpDownloader::RefillSpeedBudget(100000, budget, last, 5000));
  EXPECT_EQ(budget, 100000u);
  int passed = 0;
  while (passed < 20 && HttpDownloader::SpendSpeedBudget(100000, budget, 16384)) ++passed;
  EXPECT_EQ(passed, 7);
  EXPECT_EQ(budget, 0u);
  // Refilled from 0 after a second: paused transfers are to be resumed.
  EXPECT_FALSE(HttpDownloader::RefillSpeedBudget(100000, budget, last, 5999));
  EXPECT_TRUE(HttpDownloader::RefillSpeedBudget(100000, budget, last, 6000));
  EXPECT_TRUE(HttpDownloader::SpendSpeedBudget(100000, budget, 16384));
}

TEST(SpeedBudgetTest, BudgetCases) {
  uint64_t budget = 10;
  EXPECT_TRUE(HttpDownloader::SpendSpeedBudget(100, budget, 0));  // an empty chunk passes
  EXPECT_EQ(budget, 10u);
  EXPECT_TRUE(HttpDownloader::SpendSpeedBudget(100, budget, 1000));  // a let-through chunk is whole
  EXPECT_EQ(budget, 0u);
  EXPECT_FALSE(HttpDownloader::SpendSpeedBudget(100, budget, 0));
  uint64_t untouched = 0;
  EXPECT_TRUE(HttpDownloader::SpendSpeedBudget(0, untouched, 1 << 20));  // no limit
  EXPECT_EQ(untouched, 0u);

  // A rest is not carried over, and a refill from a non-empty budget resumes nothing.
  int64_t last = 0;
  uint64_t rest = 40;
  EXPECT_FALSE(HttpDownloader::RefillSpeedBudget(100, rest, last, 1000000));
  EXPECT_EQ(rest, 100u);
  // No limit: no refill.
  int64_t last_none = 0;
  uint64_t none = 0;
  EXPECT_FALSE(HttpDownloader::RefillSpeedBudget(0, none, last_none, 1000000));
  EXPECT_EQ(last_none, 0);
  // A negative limit is read as an unsigned count: transfers are not held back after the refill.
  uint64_t negative = 0;
  int64_t last_negative = 0;
  EXPECT_TRUE(HttpDownloader::RefillSpeedBudget(-1, negative, last_negative, 1000000));
  EXPECT_EQ(negative, UINT64_MAX);
}

}  // namespace
}  // namespace QZDL::test
