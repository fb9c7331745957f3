// The fields of a posted form (application/x-www-form-urlencoded), read in
// one pass over the body.
#pragma once
#include <string>
#include <string_view>
#include <unordered_map>

namespace pellom {

class TFormFields {
public:
    // Names match without regard to (ASCII) case; "%XX" and "+" are decoded
    // in names and values ('%' without two hex digits stays as it is); of
    // fields sharing a name the first counts; fields without a name are
    // dropped.
    explicit TFormFields(std::string_view body);
    // "" when absent.
    std::string Get(std::string_view name) const;

private:
    std::unordered_map<std::string, std::string> fields_; // lower-case name
};

} // namespace pellom
