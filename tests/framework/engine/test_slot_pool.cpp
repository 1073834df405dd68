// The slot pool under the timers' ids: freed entries are reused last freed
// first, a release makes the entry's generation go stale, and generations
// wrap to 1, never to 0.
#include "framework/Vsk_SlotPool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

TEST(SlotPool, ReusesTheEntryFreedLastAndAdvancesItsGeneration)
{
    Vsk_SlotPool<int> pool;
    EXPECT_EQ(pool.Acquire(), 0u);
    EXPECT_EQ(pool.Acquire(), 1u);
    EXPECT_EQ(pool.Acquire(), 2u);
    EXPECT_EQ(pool.Size(), 3u);
    EXPECT_EQ(pool.Generation(1), 1u);
    pool[1] = 7;
    pool.Release(0);
    pool.Release(1);
    EXPECT_EQ(pool.Generation(0), 2u);
    EXPECT_EQ(pool.Generation(1), 2u);
    EXPECT_EQ(pool.Generation(2), 1u);
    EXPECT_EQ(pool.Acquire(), 1u);
    EXPECT_EQ(pool.Acquire(), 0u);
    EXPECT_EQ(pool.Acquire(), 3u);
    EXPECT_EQ(pool.Size(), 4u);
    EXPECT_EQ(pool[1], 7) << "an entry keeps what the caller left in it";
}

TEST(SlotPool, GenerationsWrapToOneNeverToZero)
{
    Vsk_SlotPool<int, 3u> pool;
    ASSERT_EQ(pool.Acquire(), 0u);
    std::vector<std::uint32_t> seen{pool.Generation(0)};
    for (int i = 0; i < 4; ++i) {
        pool.Release(0);
        ASSERT_EQ(pool.Acquire(), 0u);
        seen.push_back(pool.Generation(0));
    }
    EXPECT_EQ(seen, (std::vector<std::uint32_t>{1, 2, 3, 1, 2}));
}

}  // namespace
