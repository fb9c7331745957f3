/*
 * Builds the headers that say where a request comes from: Sec-Fetch-Site from how the request's
 * addresses relate to the documents behind it, Referer from the referrer policy, and Origin on
 * posts. ParseReferrerPolicy reads a Referrer-Policy value, and MetaReferrerPolicy reuses it for
 * each <meta name="referrer"> that it finds by walking the parsed start of a page.
 * RequestHeadersFor combines FetchSite and RefererFor for the last address of a redirect chain. It
 * then decides whether the Origin of a post must be hidden as "null". No state is shared between
 * calls.
 */
#include "browser/requestorigin.h"
#include "browser/cookies.h"
#include "browser/html/urlutil.h"

#include <QUrl>
#include <gumbo.h>
#include <vector>

namespace pellom {

namespace {

// Only http and https count, whatever their case; file, res and every other scheme do not.
bool IsWeb(const QUrl& u)
{
    const QString s = u.scheme().toLower();
    return s == QLatin1String("http") || s == QLatin1String("https");
}

bool IsHttps(const QUrl& u)
{
    return u.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
}

// "scheme://host[:port]"; "null" for anything but a web address.
QString SerialisedOrigin(const QUrl& u)
{
    // A web address without a host also gives "null".
    if (!IsWeb(u) || u.host().isEmpty())
        return QStringLiteral("null");
    QUrl o = u.adjusted(QUrl::RemoveUserInfo | QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment);
    if (o.port() == (IsHttps(o) ? 443 : 80))
        o.setPort(-1);
    return o.toString(QUrl::FullyEncoded);
}

bool SameOrigin(const QString& a, const QString& b)
{
    return html::url::SameOrigin(a, b);
}

} // namespace

ReferrerPolicy ParseReferrerPolicy(const QString& value)
{
    static const std::pair<const char*, ReferrerPolicy> names[] = {
        {"no-referrer", ReferrerPolicy::NoReferrer},
        {"no-referrer-when-downgrade", ReferrerPolicy::NoReferrerWhenDowngrade},
        {"same-origin", ReferrerPolicy::SameOrigin},
        {"origin", ReferrerPolicy::Origin},
        {"strict-origin", ReferrerPolicy::StrictOrigin},
        {"origin-when-cross-origin", ReferrerPolicy::OriginWhenCrossOrigin},
        {"strict-origin-when-cross-origin", ReferrerPolicy::StrictOriginWhenCrossOrigin},
        {"unsafe-url", ReferrerPolicy::UnsafeUrl},
    };
    // An empty or wholly unknown value gives Default. Tokens are trimmed and compared
    // case-insensitively, so "no-referrer, Unsafe-URL" gives UnsafeUrl, and "unsafe-url, bogus"
    // also gives UnsafeUrl.
    ReferrerPolicy policy = ReferrerPolicy::Default;
    for (const QString& token : value.split(QLatin1Char(','))) {
        const QString t = token.trimmed();
        for (const auto& [name, p] : names)
            if (t.compare(QLatin1String(name), Qt::CaseInsensitive) == 0)
                policy = p;
    }
    return policy;
}

ReferrerPolicy MetaReferrerPolicy(const QByteArray& html)
{
    // The policy belongs in the head: the beginning is enough, and a short
    // text keeps the parser's tree small whatever the page nests.
    const QByteArray head = html.left(16 * 1024);
    // A null result from the parser is treated as a page that sets no policy.
    GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, head.constData(), size_t(head.size()));
    if (!out)
        return ReferrerPolicy::Default;
    ReferrerPolicy policy = ReferrerPolicy::Default;
    // An explicit stack is used instead of recursion, so deep nesting does not grow the call
    // stack. The walk is pre-order, so each later meta overwrites an earlier one.
    std::vector<const GumboNode*> todo{out->root};
    while (!todo.empty()) {
        const GumboNode* node = todo.back();
        todo.pop_back();
        // Text, comment and whitespace nodes have no attributes or children to visit.
        if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE)
            continue;
        const GumboElement& el = node->v.element;
        if (el.tag == GUMBO_TAG_META) {
            const GumboAttribute* name = gumbo_get_attribute(&el.attributes, "name");
            const GumboAttribute* content = gumbo_get_attribute(&el.attributes, "content");
            // The name is trimmed and compared case-insensitively, so name=" Referrer " counts.
            if (name && content && QString::fromUtf8(name->value).trimmed().compare(QLatin1String("referrer"),
                                                                                    Qt::CaseInsensitive) == 0) {
                const ReferrerPolicy p = ParseReferrerPolicy(QString::fromUtf8(content->value));
                // An unknown value leaves the policy as it was.
                if (p != ReferrerPolicy::Default)
                    policy = p;
            }
        }
        // Children in reverse, so the document order is kept.
        for (unsigned i = el.children.length; i > 0; --i)
            todo.push_back(static_cast<const GumboNode*>(el.children.data[i - 1]));
    }
    // Every path after a successful parse reaches this line, so the tree is freed once.
    gumbo_destroy_output(&kGumboDefaultOptions, out);
    return policy;
}

QString FetchSite(const RequestInitiator& from, const QStringList& urlList)
{
    // No documents means the user asked for the address directly.
    if (from.documents.isEmpty())
        return QStringLiteral("none");
    QString value = QStringLiteral("same-origin");
    // Each document is checked against each address. One cross-site pair ends the loop at once; a
    // same-site pair only lowers the result. If every document string is empty, the result stays
    // "same-origin".
    for (const QString& doc : from.documents) {
        if (doc.isEmpty())
            continue;
        for (const QString& at : urlList) {
            if (SameOrigin(doc, at))
                continue;
            // A document that is not a web page and has another origin is always cross-site, even
            // before sites are compared.
            if (!IsWeb(QUrl(doc)) || SiteOfURL(doc) != SiteOfURL(at))
                return QStringLiteral("cross-site");
            value = QStringLiteral("same-site");
        }
    }
    return value;
}

QString RefererFor(const QString& document, ReferrerPolicy policy, const QString& target)
{
    const QUrl doc(document), to(target);
    // Only web pages give a referrer; never their user, password or anchor.
    if (!IsWeb(doc) || doc.host().isEmpty())
        return {};
    QUrl stripped = doc.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveFragment);
    if (stripped.port() == (IsHttps(stripped) ? 443 : 80))
        stripped.setPort(-1);
    const QString full = stripped.toString(QUrl::FullyEncoded);
    const QString origin = SerialisedOrigin(doc) + QLatin1Char('/');
    const bool same = SameOrigin(document, target);
    // A downgrade means an https page sending to anything that is not https, including other
    // schemes.
    const bool downgrade = IsHttps(doc) && !IsHttps(to);
    switch (policy) {
    case ReferrerPolicy::NoReferrer: return {};
    case ReferrerPolicy::UnsafeUrl: return full;
    case ReferrerPolicy::Origin: return origin;
    case ReferrerPolicy::SameOrigin: return same ? full : QString();
    case ReferrerPolicy::StrictOrigin: return downgrade ? QString() : origin;
    case ReferrerPolicy::NoReferrerWhenDowngrade: return downgrade ? QString() : full;
    case ReferrerPolicy::OriginWhenCrossOrigin: return same ? full : origin;
    case ReferrerPolicy::Default:
    case ReferrerPolicy::StrictOriginWhenCrossOrigin: break;
    }
    // Default and strict-origin-when-cross-origin: the full address within one origin, nothing on
    // a downgrade, otherwise just the origin.
    return same ? full : downgrade ? QString() : origin;
}

HeaderList RequestHeadersFor(const RequestInitiator& from, const QStringList& urlList, bool post)
{
    HeaderList headers;
    if (urlList.isEmpty())
        return headers;
    const QString target = urlList.last();
    // Sec-Fetch-Site is sent on every request that has an address.
    headers.append({"Sec-Fetch-Site", FetchSite(from, urlList).toLatin1()});
    // value(0) gives an empty string when there are no documents. A request the user made
    // therefore gets neither a Referer nor an Origin.
    const QString document = from.documents.value(0);
    if (document.isEmpty())
        return headers;
    const QString referer = RefererFor(document, from.policy, target);
    if (!referer.isEmpty())
        headers.append({"Referer", referer.toUtf8()});
    if (post) {
        // A redirection across origins that the page's origin is no part of
        // leaves an origin nobody may trust: "null".
        bool tainted = false;
        for (int i = 1; i < urlList.size(); ++i)
            if (!SameOrigin(urlList[i - 1], urlList[i]) && !SameOrigin(document, urlList[i - 1]))
                tainted = true;
        const QUrl doc(document), to(target);
        bool hidden = tainted;
        // Origin, OriginWhenCrossOrigin and UnsafeUrl hide the origin only when the chain is
        // tainted.
        switch (from.policy) {
        case ReferrerPolicy::NoReferrer: hidden = true; break;
        case ReferrerPolicy::SameOrigin: hidden = hidden || !SameOrigin(document, target); break;
        case ReferrerPolicy::NoReferrerWhenDowngrade:
        case ReferrerPolicy::StrictOrigin:
        case ReferrerPolicy::StrictOriginWhenCrossOrigin:
        case ReferrerPolicy::Default: hidden = hidden || (IsHttps(doc) && !IsHttps(to)); break;
        default: break;
        }
        // SerialisedOrigin already gives "null" for a document that is not a web page.
        headers.append({"Origin", hidden ? QByteArray("null") : SerialisedOrigin(doc).toLatin1()});
    }
    return headers;
}

} // namespace pellom
