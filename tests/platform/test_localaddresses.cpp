#include "platform/localaddresses.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace pellom;

// The flags are what the views filter on: a loopback address read as an
// ordinary one would be offered to clients as the server's address.
TEST(LocalAddresses, LoopbackIsListedWithItsFlagsAndIndex)
{
    const auto list = LocalIPv4Addresses();
    ASSERT_TRUE(list.has_value());
    const auto lo =
        std::find_if(list->begin(), list->end(), [](const TLocalAddress& a) { return a.Address == "127.0.0.1"; });
    ASSERT_NE(lo, list->end());
    EXPECT_TRUE(lo->Loopback);
    EXPECT_TRUE(lo->Up);
    EXPECT_GT(lo->InterfaceIndex, 0u);
}
