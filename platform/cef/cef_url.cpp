/*
 * Brings a URL to one spelling by parsing it with QUrl and adjusting path and port; text that does
 * not parse or has no scheme is returned untouched.
 */
#include "platform/cef/cef_url.h"

#include <QUrl>

CefString CefNormalizeURL(const CefString& url) {
    const QString text = QString::fromStdU16String(url.ToString16());
    QUrl parsed(text, QUrl::TolerantMode);
    if (!parsed.isValid() || parsed.scheme().isEmpty()) return url;
    parsed = parsed.adjusted(QUrl::NormalizePathSegments);
    const QString scheme = parsed.scheme();
    if ((scheme == QLatin1String("http") && parsed.port() == 80) ||
        (scheme == QLatin1String("https") && parsed.port() == 443)) {
        // QUrl takes -1 as "no port written".
        parsed.setPort(-1);
    }
    if (!parsed.host().isEmpty() && parsed.path().isEmpty()) parsed.setPath(QStringLiteral("/"));
    return parsed.toEncoded(QUrl::FullyEncoded).toStdString();
}
