// What the browsers tell a server about whose request they send, as other
// browsers do: Sec-Fetch-Site ("none" for what the user typed or opened),
// Referer after the page's referrer policy (strict-origin-when-cross-origin
// unless the page names another) and Origin on posts. The web
// administration refuses requests that other sites start by these headers.
#pragma once
#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

namespace pellom {

enum class ReferrerPolicy {
    Default, // none given: strict-origin-when-cross-origin
    NoReferrer,
    NoReferrerWhenDowngrade,
    SameOrigin,
    Origin,
    StrictOrigin,
    OriginWhenCrossOrigin,
    StrictOriginWhenCrossOrigin,
    UnsafeUrl,
};

// A Referrer-Policy header or the content of <meta name="referrer">: a
// list names fallbacks, so the last known token wins; none known: Default.
ReferrerPolicy ParseReferrerPolicy(const QString& value);
// The policy an HTML document sets with <meta name="referrer"> (the last
// one counts); Default when it sets none. Only the first 64 KiB are read.
ReferrerPolicy MetaReferrerPolicy(const QByteArray& html);

// The documents behind a request, innermost first: the page of a link,
// form or refresh, or the pages an image, style sheet or frame sits in;
// empty when the user asked. policy: that of the first of them.
struct RequestInitiator {
    QStringList documents;
    ReferrerPolicy policy = ReferrerPolicy::Default;
};

// "none", "same-origin", "same-site" or "cross-site": the weakest relation
// between the documents and any address of the request so far (urlList,
// the first address and those redirections led to).
QString FetchSite(const RequestInitiator& from, const QStringList& urlList);
// The Referer value a request of document sends to target; empty: none.
QString RefererFor(const QString& document, ReferrerPolicy policy, const QString& target);

using HeaderList = QList<QPair<QByteArray, QByteArray>>;
// Sec-Fetch-Site, Referer and, on a post, Origin for the last address of
// urlList.
HeaderList RequestHeadersFor(const RequestInitiator& from, const QStringList& urlList, bool post);

} // namespace pellom
