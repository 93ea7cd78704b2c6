#include "plantdatabase.h"

#include "textescape.h"

#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>

namespace {

// Where "scheme://" ends in a database URL; -1 when the text does not start with a scheme.
int schemeEnd(const QString &text)
{
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*://"));
    const QRegularExpressionMatch match = scheme.match(text);
    return match.hasMatch() ? match.capturedEnd() : -1;
}

// What of a URL that does not parse may be shown: its scheme and its server, read after the
// last @, so that no part of a user or a password, however mistyped, is ever said.
QString readableUrl(const QString &text)
{
    const int start = schemeEnd(text);
    if (start < 0)
        return QString();
    QString server = text.mid(start);
    server = server.mid(int(server.lastIndexOf(QLatin1Char('@'))) + 1);
    server = server.left(int(server.indexOf(QRegularExpression(QStringLiteral("[/?#]")))));
    // The port goes too: before a forgotten @ it could be a password.
    server = server.startsWith(QLatin1Char('[')) ? server.left(int(server.indexOf(QLatin1Char(']'))) + 1) : server.section(QLatin1Char(':'), 0, 0);
    return quotedForMessage(text.left(start) + server);
}

} // namespace

QString PlantDatabase::masked(const QString &given)
{
    // A password given as a parameter, which the flasher refuses, is not written down either.
    static const QRegularExpression parameter(QStringLiteral("([?&]password=)[^&\\s]*"), QRegularExpression::CaseInsensitiveOption);
    const QString text = QString(given).replace(parameter, QStringLiteral("\\1***"));
    // The user stays, up to the first colon; everything after it up to the last @ is the
    // password, whatever characters it holds.
    static const QRegularExpression url(QStringLiteral("postgres(?:ql)?://"), QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = url.match(text);
    if (!match.hasMatch())
        return text;
    const int start = match.capturedEnd();
    const int at = int(text.lastIndexOf(QLatin1Char('@')));
    const int colon = int(text.indexOf(QLatin1Char(':'), start));
    if (at < start || colon < 0 || colon > at)
        return text;
    return text.left(colon) + QStringLiteral(":***") + text.mid(at);
}

QString PlantDatabase::checkUrl(const QString &text)
{
    const QUrl url(text, QUrl::StrictMode);
    // Qt's own words on it quote the URL, password and all: they are not said. An @ in the path
    // is a password's / read as the path's start, and the password's digits as the port.
    if (!url.isValid() || url.path().contains(QLatin1Char('@'))) {
        const QString readable = readableUrl(text);
        return QStringLiteral("адрес базы завода") + (readable.isEmpty() ? QString() : QStringLiteral(" (%1…)").arg(readable))
             + QStringLiteral(" не понят: ожидается postgresql://USER[:PASSWORD]@HOST[:PORT]/DATABASE; знаки / @ : ? # % и пробел "
                              "в пароле или имени пишутся как %2F %40 %3A %3F %23 %25 %20");
    }
    if (url.scheme() != QLatin1String("postgresql") && url.scheme() != QLatin1String("postgres"))
        return QStringLiteral("адрес базы должен начинаться с postgresql://, а не \"%1\"").arg(quotedForMessage(url.scheme()));
    // Only the socket folder is read after the ?: anything else would be silently ignored, and a
    // password there would be written into every report's command line.
    for (const auto &item : QUrlQuery(url).queryItems()) {
        if (item.first == QLatin1String("password"))
            return QStringLiteral("пароль в адресе базы завода после ? не принимается: его видно в отчёте и в ps; пароль - в ~/.pgpass, "
                                  "PGPASSWORD или в адресе в VORLEX_PLANT_DB");
        if (item.first != QLatin1String("host"))
            return QStringLiteral("в адресе базы завода параметр %1 после ? не понимается: понимается только host=/папка/сокета")
                .arg(quotedForMessage(item.first));
    }
    const QString host = QUrlQuery(url).queryItemValue(QStringLiteral("host"), QUrl::FullyDecoded);
    if (url.host().isEmpty() && host.isEmpty())
        return QStringLiteral("в адресе базы нет сервера: postgresql://USER@HOST/DATABASE или ?host=/папка/сокета");
    if (url.path().size() < 2)
        return QStringLiteral("в адресе базы нет имени базы: postgresql://USER@HOST/DATABASE");
    return QString();
}
