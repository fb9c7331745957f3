// The viewer's default style sheet: how HTML 3.2/4 elements look before a
// page's own styles apply.
#include "browser/html/defaultstyle.h"

namespace pellom::html {

// Returns a pointer to a string literal, so the text stays valid for the whole run of the program
// and no caller frees it.
const char* DefaultStyleSheet()
{
    // Rules of equal weight that come later win. The form rule "margin: 0 0 1em 0" overrides the
    // 1em 0 given to form a line above, and the table[border="0"] rules switch off the borders
    // that the table[border] rules set, because they come after them. The form controls get fixed
    // box sizes (input 12em by 1.7em, checkbox and radio 16px, select 10em) and hidden inputs get
    // no box, because the view lays a widget of its own over each control's box. A textarea's own
    // text is painted transparent, so what shows in that box comes from the widget on top of it.
    return R"CSS(
html, address, blockquote, body, dd, div, dl, dt, fieldset, form, frame, frameset,
h1, h2, h3, h4, h5, h6, noframes, ol, p, ul, center, dir, hr, menu, pre,
header, footer, main, nav, section, article, aside, figure, legend
  { display: block; }
li { display: list-item; }
head, script, style, title, meta, link, base, noscript, template, option, optgroup, param
  { display: none; }
br { display: block; }
body { margin: 8px; }
table { display: table; border-spacing: 2px; border-collapse: separate; text-indent: 0; }
thead { display: table-header-group; vertical-align: middle; }
tbody { display: table-row-group; vertical-align: middle; }
tfoot { display: table-footer-group; vertical-align: middle; }
col { display: table-column; }
colgroup { display: table-column-group; }
tr { display: table-row; vertical-align: inherit; }
td, th { display: table-cell; vertical-align: inherit; padding: 1px; }
th { font-weight: bold; text-align: center; }
caption { display: table-caption; text-align: center; }
table[border] td, table[border] th { border: 1px inset gray; }
table[border] { border: 1px outset gray; }
table[border="0"], table[border="0"] td, table[border="0"] th { border-style: none; }
h1 { font-size: 2em; margin: 0.67em 0; font-weight: bold; }
h2 { font-size: 1.5em; margin: 0.75em 0; font-weight: bold; }
h3 { font-size: 1.17em; margin: 0.83em 0; font-weight: bold; }
h4 { margin: 1.12em 0; font-weight: bold; }
h5 { font-size: 0.83em; margin: 1.5em 0; font-weight: bold; }
h6 { font-size: 0.75em; margin: 1.67em 0; font-weight: bold; }
p, blockquote, ul, ol, dl, fieldset, pre, form { margin: 1em 0; }
form { margin: 0 0 1em 0; }
blockquote { margin-left: 40px; margin-right: 40px; }
ol, ul, dir, menu { padding-left: 40px; }
dd { margin-left: 40px; }
ul { list-style-type: disc; }
ol { list-style-type: decimal; }
ul ul, ol ul { list-style-type: circle; }
ol ol, ul ol, ul ul, ol ul, ul ol, ol ol { margin-top: 0; margin-bottom: 0; }
b, strong { font-weight: bold; }
i, em, cite, var, address, dfn { font-style: italic; }
pre, tt, code, kbd, samp, listing, xmp, plaintext { font-family: monospace; }
pre, listing, xmp, plaintext { white-space: pre; }
big { font-size: 1.17em; }
small, sub, sup { font-size: 0.83em; }
sub { vertical-align: sub; }
sup { vertical-align: super; }
u, ins { text-decoration: underline; }
s, strike, del { text-decoration: line-through; }
center { text-align: center; }
nobr { white-space: nowrap; }
a[href] { color: #0000ee; text-decoration: underline; cursor: pointer; }
hr { border-style: inset; border-width: 1px; border-color: #a0a0a0; margin: 0.5em auto; color: gray; }
img { display: inline-block; }
input, select, textarea, button { display: inline-block; font-size: 13px; vertical-align: middle; }
input { width: 12em; height: 1.7em; }
input[type="checkbox"], input[type="radio"] { width: 16px; height: 16px; margin: 3px; }
input[type="submit"], input[type="reset"], input[type="button"] { width: 6em; height: 2em; }
input[type="hidden"] { display: none; }
select { width: 10em; height: 1.9em; }
textarea { width: 20em; height: 5em; white-space: pre; overflow: hidden; color: transparent; }
button { border: 1px outset #a0a0a0; background-color: #e8e8e8; padding: 2px 8px; cursor: pointer; }
)CSS";
}

} // namespace pellom::html
