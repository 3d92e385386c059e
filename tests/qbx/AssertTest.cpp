// The checks of preconditions run in every build that tests run: a broken
// one stops the program, saying where, instead of passing unseen.
#include <gtest/gtest.h>

#include "platform/Assert.h"

TEST(AssertDeathTest, ABrokenPreconditionStopsTheProgramSayingWhy) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const int files = 0;
    EXPECT_DEATH(QBX_ASSERT(files > 0, "a set has a current file only once it has started"),
                 "assertion failed: files > 0 \\(a set has a current file only once it has "
                 "started\\)");
    QBX_ASSERT(files == 0, "a check that holds costs nothing but itself");
}
