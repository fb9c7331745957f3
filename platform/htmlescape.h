// Text placed into HTML, as element content or a quoted attribute value.
#pragma once
#include <string>
#include <string_view>

namespace pellom {

// '&', '<', '>', '"' and '\'' become character references; every other byte,
// UTF-8 included, stays as it is.
std::string EscapeHtml(std::string_view s);

} // namespace pellom
