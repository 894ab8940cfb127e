#include "remote/web_interface.h"

#include "app/prompts.h"

#include <QDesktopServices>

QUrl web_interface_url(const QString& host, bool https)
{
    // Built from parts, never by pasting text: an address field holding "/",
    // "?" or "@" must not turn into a path, a query or a user name.
    QUrl url;
    url.setScheme(https ? QStringLiteral("https") : QStringLiteral("http"));
    url.setHost(host.trimmed(), QUrl::StrictMode);
    if (url.host().isEmpty())
        return QUrl();
    return url;
}

void open_web_interface(QWidget* parent, const QString& host, bool https)
{
    const QUrl url = web_interface_url(host, https);
    if (!url.isValid()) {
        prompts::warning(parent, QStringLiteral("Ошибка"),
                         QStringLiteral("Адрес узла «%1» не подходит для веб-интерфейса.").arg(host));
        return;
    }
    if (!QDesktopServices::openUrl(url))
        prompts::warning(parent, QStringLiteral("Ошибка"),
                         QStringLiteral("Не удалось открыть %1 в браузере.").arg(url.toDisplayString()));
}
