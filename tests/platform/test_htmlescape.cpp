/*
 * Checks EscapeHtml against a table: the five markup characters become references, and every other
 * byte, including bytes above 0x7F, a NUL and CR LF, passes through unchanged.
 */
#include "platform/htmlescape.h"

#include <gtest/gtest.h>

using namespace pellom;

TEST(HtmlEscape, EveryMarkupCharacterBecomesAReference)
{
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"plain name.txt", "plain name.txt"},
        {"a&b<c>d", "a&amp;b&lt;c&gt;d"},
        {"\"x\" onclick='y'", "&quot;x&quot; onclick=&#39;y&#39;"},
        {"&amp;", "&amp;amp;"}, // already escaped text is escaped again
        {"\xc3\xa9t\xc3\xa9 \xfa", "\xc3\xa9t\xc3\xa9 \xfa"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
        {"line\r\nnext", "line\r\nnext"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(EscapeHtml(c.in), c.out) << c.in;
}
