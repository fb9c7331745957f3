// The viewer's built-in style sheet.
#pragma once

namespace pellom::html {
const char* DefaultStyleSheet();
} // namespace pellom::html
