// Address routines the browsers rely on (text in, text out).
#pragma once
#include <QString>

namespace pellom::html::url {

// Blanks trimmed, "\" becomes "/", "http://" in front when there is no
// "://", "/./" removed, "/" appended when nothing follows the host.
QString Normalize(const QString& url);
// Query cut at "?", then up to and including the last "/" after "//";
// the address + "/" when there is none.
QString Base(const QString& url);
// A relative address resolved against a base (or a document address).
QString Combine(const QString& base, const QString& rel);
// "://" before the first "/", or "mailto:" anywhere (any case).
bool IsFull(const QString& url);
// Lower case: the text before "://"; "http" for "/..." or "http:..."; "mailto";
// else empty. Only the part before "?" counts.
QString Protocol(const QString& url);
// Text after the last "." within the last six characters before any "?".
QString Extension(const QString& url);
// Text after the last "/".
QString FileName(const QString& url);
// Host part, lower case (no user, password or port).
QString Host(const QString& url);
// A "file:" address to a local path: parsed as an address (percent escapes
// decoded, query and fragment dropped, host empty or "localhost").
// Empty when the address is not a local file address.
QString LocalPath(const QString& fileUrl);
// A local path to its "file:///" address.
QString FromLocalPath(const QString& path);
// Same scheme, host and port.
bool SameOrigin(const QString& a, const QString& b);
// The scheme an address names, lower case, as an address parser reads it
// ("x:/a" names "x", "C:\\a" names "c"); empty for a relative address.
QString Scheme(const QString& url);
// http or https.
bool IsWebAddress(const QString& url);

} // namespace pellom::html::url
