/*
 * Checks the IP allow-list matcher against a table of entry and peer pairs. The table covers
 * wildcard masks, single addresses, dash ranges compared as numbers, IPv4-mapped IPv6 peers and
 * malformed entries. It also calls the lower-level MatchIPMask and IPInRange helpers directly.
 */
#include "common/ipmatch.h"

#include <gtest/gtest.h>

using namespace pellom;

TEST(IPMatch, Entries)
{
    // One row: an allow-list entry, a peer address as text, and whether the entry must admit that
    // peer.
    struct Case {
        const char* entry;
        const char* ip;
        bool match;
    } cases[] = {
        {"192.168.*", "192.168.7.1", true},
        {"192.168.*", "192.169.7.1", false},
        {"192.168.*.5", "192.168.7.5", true},
        {"192.168.*.5", "192.168.7.50", false},
        {" 192 . 168 .* ", "192.168.0.1", true},
        {"*", "8.8.8.8", true},
        {"10.0.0.5", "10.0.0.5", true},
        {"10.0.0.5", "10.0.0.50", false},
        {" 10.0.0.5 ", "10.0.0.5", true},
        // Ranges compare numerically, not as text.
        {"10.0.0.1-10.0.0.9", "10.0.0.10", false},
        {"10.0.0.2-10.0.0.9", "10.0.0.200", false},
        {"10.0.0.2-10.0.0.9", "10.0.0.2", true},
        {"10.0.0.2-10.0.0.9", "10.0.0.9", true},
        {"10.0.0.2 - 10.0.0.9", "10.0.0.5", true},
        {"10.0.0.2-10.0.0.9", "10.0.0.1", false},
        {"10.0.0.250-10.0.1.3", "10.0.1.0", true},
        {"10.0.0.9-10.0.0.2", "10.0.0.5", false},
        {"10.0.0.5-", "10.0.0.5", true},
        // IPv4-mapped IPv6 peers count as IPv4.
        {"192.168.*", "::ffff:192.168.7.1", true},
        {"10.0.0.2-10.0.0.9", "::FFFF:10.0.0.3", true},
        {"10.0.0.5", "::ffff:10.0.0.5", true},
        {"10.0.0.5", "::ffff:10.0.0.50", false},
        {"192.168.*", "2001:db8::1", false},
        {"::1", "::1", true},
        {"2001:db8::1-2001:db8::ff", "2001:db8::80", true},
        {"2001:db8::1-2001:db8::ff", "2001:db8::100", false},
        // Malformed entries never match.
        {"-", "10.0.0.5", false},
        {"", "10.0.0.5", false},
        {"10.0.0", "10.0.0.5", false},
        {"10.0.0.256", "10.0.0.5", false},
        {"10.0.0.1-10.0.0.9-10.0.0.20", "10.0.0.5", false},
        {"10.0.0.x-10.0.0.9", "10.0.0.5", false},
        {"192.168.1*", "192.168.17.1", false},
        {"192.168.*.*.*", "192.168.1.1", false},
        {"192.168.", "192.168.1.1", false},
        {"10.0.0.1-::1", "10.0.0.5", false},
        {"10.0.0.1-10.0.0.9", "garbage", false},
        {"*", "", false},
    };
    // The entry and the peer are streamed into the failure message, so a failing row names itself.
    for (const Case& c : cases)
        EXPECT_EQ(MatchIPEntry(c.entry, c.ip), c.match) << c.entry << " / " << c.ip;
    EXPECT_TRUE(MatchIPMask("192.168", "192.168.3.4"));
    // A range whose bounds are both empty admits no address, even a well-formed one.
    EXPECT_FALSE(IPInRange("", "", "10.0.0.1"));
}
