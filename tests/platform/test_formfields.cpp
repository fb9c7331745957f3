#include "platform/formfields.h"

#include <gtest/gtest.h>

using namespace pellom;

TEST(FormFields, FieldsOfAPostedBody)
{
    struct Case {
        std::string body;
        std::string name;
        std::string value;
    } cases[] = {
        {"edtPort=2121&edtIPs=0.0.0.0", "edtPort", "2121"},
        {"edtPort=2121&edtIPs=0.0.0.0", "EDTIPS", "0.0.0.0"}, // names without regard to case
        {"a=x+y%20z%2B%26%3D", "a", "x y z+&="},
        {"a=%zz%4%", "a", "%zz%4%"}, // '%' without two hex digits stays
        {"a=%00b", "a", std::string("\0b", 2)},
        {"edt%50ort=7", "edtport", "7"}, // names are decoded too
        {"a=1&a=2", "a", "1"},           // the first counts
        {"a&b=2", "a", ""},
        {"a&b=2", "b", "2"},
        {"a==b", "a", "=b"},
        {"&&=x&&a=1&", "a", "1"},
        {"=x", "", ""}, // no name, no field
        {"", "a", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TFormFields(c.body).Get(c.name), c.value) << c.body << " / " << c.name;
}
