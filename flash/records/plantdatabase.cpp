#include "plantdatabase.h"

#include "platform.h"
#include "sqlrows.h"
#include "statusmessages.h"
#include "textescape.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QSysInfo>
#include <QUrl>
#include <QUrlQuery>
#include <QUuid>
#include <QtEndian>

#include <algorithm>
#include <limits>

namespace {

constexpr int ConnectTimeoutSeconds = 3;
// How long a statement waits for a lock another session holds.
constexpr int LockWaitMs = 3000;
constexpr int RowsPerCopy = 500;

const char *const Columns = "station, ledger, row_id, batch, label, operator, program_version, link, device, attempt, outcome, status, "
                            "message, bytes_acknowledged, retransmissions, started_at, ended_at, image_path, image_size, image_sha256, "
                            "previous_hash, row_hash";

// The server's own words on one line (the driver's, when the server said nothing), for the end
// of a Russian sentence that says what failed.
QString driverText(const QSqlError &error)
{
    // The server may echo what a client sent it (a role's name): escaped as any foreign text.
    return quotedForMessage((error.databaseText().isEmpty() ? error.driverText() : error.databaseText()).simplified(), 400);
}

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

// The advisory lock's key: the same 64 bits for the same link on every station.
qint64 lockKey(const QString &linkKey)
{
    const QByteArray hash = QCryptographicHash::hash("vorlex-flash link " + linkKey.toUtf8(), QCryptographicHash::Sha256);
    return qFromBigEndian<qint64>(hash.constData());
}

// "?, ?, ?": one for each value of an IN list.
QString placeholders(const QStringList &values)
{
    QStringList marks;
    for (int i = 0; i < values.size(); ++i)
        marks << QStringLiteral("?");
    return marks.join(QStringLiteral(", "));
}

// A time for a timestamptz column: null for none (a start row has no end yet).
QVariant timestamp(const QDateTime &time)
{
    return time.isValid() ? QVariant(time.toUTC().toString(Qt::ISODateWithMs)) : QVariant();
}

// One line per device: its latest attempt, its end row or its start while no end names it. A
// restore and its acknowledgement are no attempts.
const char *const DeviceState =
    "SELECT DISTINCT ON (a.link, a.device) a.link, a.device, a.outcome, a.status, s.message AS status_message, a.message, a.started_at, "
    "a.ended_at, a.image_sha256, a.image_path, a.station, a.batch, a.label, a.operator FROM attempts a LEFT JOIN status_codes s ON s.code = a.status "
    "WHERE a.kind = 'end' OR (a.kind = 'start' AND NOT EXISTS (SELECT 1 FROM attempts e WHERE e.station = a.station AND e.ledger = a.ledger "
    "AND e.start_row = a.row_id AND e.kind = 'end')) ORDER BY a.link, a.device, a.started_at DESC, a.row_id DESC";

// A row as the chain's rules read it: the ledger's columns in the ledger's order, then the rest.
const char *const RowColumnsSql = "row_id, batch, label, station, operator, program_version, link, device, attempt, outcome, status, message, "
                                  "bytes_acknowledged, retransmissions, started_at, ended_at, image_path, image_size, image_sha256, "
                                  "previous_hash, row_hash, kind, start_row, ledger";

// What each column holds, for whoever reads the plant database with SQL alone.
const char *const Comments[][2] = {
    {"station", "Станция (--station), записавшая строку"},
    {"ledger", "Идентификатор журнала станции; новый после восстановления журнала из копии"},
    {"row_id", "Номер строки в журнале станции; вместе со station и ledger - ключ"},
    {"batch", "Партия: один запуск vorlex-flash"},
    {"label", "Метка партии (--label), например номер заказа"},
    {"operator", "Оператор (--operator)"},
    {"program_version", "Версия vorlex-flash"},
    {"link", "Связь: адрес:порт шкафа или COM порт"},
    {"device", "Номер прибора, 0..255"},
    {"attempt", "Номер попытки прибора в партии, с 1; 0 - прибор не начат"},
    {"outcome", "Итог: updated, failed, no answer, interrupted, not started, unfinished; in progress - начало попытки"},
    {"status", "Последний код состояния прибора; его текст - в status_codes"},
    {"message", "Последнее сообщение, как его видел оператор"},
    {"bytes_acknowledged", "Байтов образа, подтверждённых прибором"},
    {"retransmissions", "Повторов блоков в этой попытке"},
    {"started_at", "Начало попытки"},
    {"ended_at", "Конец попытки; пусто у строки начала"},
    {"image_path", "Файл прошивки"},
    {"image_size", "Размер образа, байт"},
    {"image_sha256", "SHA-256 образа"},
    {"previous_hash", "Хеш предыдущей строки станции в журнале (цепочка)"},
    {"row_hash", "SHA-256 строки вместе с previous_hash"},
    {"copied_at", "Когда строка пришла в базу завода"},
    {"kind", "start - начало попытки, записанное до первого блока; end - её конец"},
    {"start_row", "У строки конца: номер строки её начала"},
};

// Brings the schema from version to this program's, inside the caller's transaction: an
// existing plant database keeps every row.
bool upgrade(QSqlDatabase &db, int version, QString *error)
{
    QStringList steps;
    if (version < 1) {
        steps << QStringLiteral("CREATE TABLE vorlex_schema (version INTEGER NOT NULL)")
              << QStringLiteral("INSERT INTO vorlex_schema VALUES (1)")
              << QStringLiteral("CREATE TABLE attempts (station TEXT NOT NULL, ledger TEXT NOT NULL, row_id BIGINT NOT NULL, batch TEXT NOT NULL, "
                                "label TEXT NOT NULL, operator TEXT NOT NULL, program_version TEXT NOT NULL, link TEXT NOT NULL, "
                                "device INTEGER NOT NULL, attempt INTEGER NOT NULL, outcome TEXT NOT NULL, status INTEGER, message TEXT NOT NULL, "
                                "bytes_acknowledged BIGINT NOT NULL, retransmissions INTEGER NOT NULL, started_at TEXT NOT NULL, "
                                "ended_at TEXT NOT NULL, image_path TEXT NOT NULL, image_size BIGINT NOT NULL, image_sha256 TEXT NOT NULL, "
                                "previous_hash TEXT NOT NULL, row_hash TEXT NOT NULL, copied_at TIMESTAMPTZ NOT NULL DEFAULT now(), "
                                "PRIMARY KEY (station, ledger, row_id))")
              << QStringLiteral("CREATE INDEX attempts_started ON attempts (started_at)")
              << QStringLiteral("CREATE INDEX attempts_device ON attempts (device, started_at)")
              << QStringLiteral("CREATE INDEX attempts_batch ON attempts (batch)");
    }
    if (version < 2) {
        steps << QStringLiteral("ALTER TABLE attempts ADD COLUMN IF NOT EXISTS kind TEXT NOT NULL DEFAULT 'end', ADD COLUMN IF NOT EXISTS start_row BIGINT")
              // Times that SQL can compare; a start row's missing end is no time at all.
              << QStringLiteral("ALTER TABLE attempts ALTER COLUMN started_at TYPE timestamptz USING started_at::timestamptz, "
                                "ALTER COLUMN ended_at DROP NOT NULL, ALTER COLUMN ended_at TYPE timestamptz USING nullif(ended_at, '')::timestamptz")
              << QStringLiteral("CREATE INDEX attempts_ledger ON attempts (ledger, row_id)")
              << QStringLiteral("CREATE TABLE status_codes (code INTEGER PRIMARY KEY, message TEXT NOT NULL)")
              << QStringLiteral("COMMENT ON TABLE status_codes IS 'Коды состояния прибора и их тексты, как их показывает программа'")
              << QStringLiteral("COMMENT ON TABLE attempts IS 'Попытки обновления приборов всех станций: строки их журналов'")
              << QStringLiteral("CREATE VIEW device_state AS %1").arg(QLatin1String(DeviceState))
              << QStringLiteral("COMMENT ON VIEW device_state IS 'Последняя попытка каждого прибора (связь и номер)'");
        for (const auto &comment : Comments)
            steps << QStringLiteral("COMMENT ON COLUMN attempts.%1 IS '%2'").arg(QLatin1String(comment[0]), QString::fromUtf8(comment[1]));
        steps << QStringLiteral("UPDATE vorlex_schema SET version = 2");
    }
    QSqlQuery query(db);
    for (const QString &step : qAsConst(steps)) {
        if (!query.exec(step)) {
            *error = driverText(query.lastError());
            return false;
        }
    }
    return true;
}

// The messages of the status codes as this program shows them, for the view.
bool fillStatusCodes(QSqlDatabase &db, QString *error)
{
    QSqlQuery query(db);
    query.prepare(QStringLiteral("INSERT INTO status_codes (code, message) VALUES (?, ?) ON CONFLICT (code) DO UPDATE SET message = excluded.message "
                                 "WHERE status_codes.message <> excluded.message"));
    QVariantList codes;
    QVariantList messages;
    // Every code the table has words of its own for: the codes are small numbers either side of
    // 0, and one the table does not know reads as the unknown code does.
    const QString unknown = presentStatus(std::numeric_limits<int>::min(), QString(), QStringLiteral("PORT"), 1).message;
    for (int code = -128; code <= 127; ++code) {
        QString message = presentStatus(code, QString(), QStringLiteral("PORT"), 1).message;
        if (message == unknown)
            continue;
        if (message.startsWith(QLatin1String(", ")))
            message = message.mid(2);
        codes << code;
        messages << message;
    }
    query.addBindValue(codes);
    query.addBindValue(messages);
    if (!query.execBatch()) {
        *error = driverText(query.lastError());
        return false;
    }
    return true;
}

} // namespace

PlantDatabase::PlantDatabase()
    : m_connection(QStringLiteral("plant-") + QUuid::createUuid().toString(QUuid::WithoutBraces))
{
}

PlantDatabase::~PlantDatabase()
{
    close();
    QSqlDatabase::removeDatabase(m_connection);
}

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

bool PlantDatabase::open(const QString &text, const QString &station, QString *error, Access access)
{
    m_reached = false;
    m_station = station;
    const QUrl url(text, QUrl::StrictMode);
    const QString socketFolder = QUrlQuery(url).queryItemValue(QStringLiteral("host"), QUrl::FullyDecoded);
    const QString host = socketFolder.isEmpty() ? url.host() : socketFolder;
    // Said in every message of the plant: a socket folder may be named anyhow.
    m_name = quotedForMessage(QStringLiteral("%1:%2%3").arg(host).arg(url.port(5432)).arg(url.path()), PathInMessage);
    if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QPSQL"))) {
        *error = QStringLiteral("нет драйвера PostgreSQL для Qt (пакет libqt6sql6-psql или libqt5sql5-psql)");
        return false;
    }
    // Opened again after a connection was lost: the same connection, anew.
    QSqlDatabase db = QSqlDatabase::contains(m_connection) ? QSqlDatabase::database(m_connection, false)
                                                           : QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), m_connection);
    db.setHostName(host);
    db.setPort(url.port(5432));
    db.setUserName(url.userName(QUrl::FullyDecoded));
    db.setPassword(url.password(QUrl::FullyDecoded));
    db.setDatabaseName(url.path(QUrl::FullyDecoded).mid(1));
    // Who holds a link lock is told by this name.
    // A value in libpq's connection string is quoted, with its backslashes and quotes escaped,
    // so that any station name reaches the server as typed (Qt turns ';' into a blank).
    QString name = QStringLiteral("vorlex-flash ") + station;
    name.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('\''), QStringLiteral("\\'"));
    // Over TCP, a peer gone without a word (a cable, a crashed host) is noticed by keepalives;
    // a server that is there and answers nothing is the caller's deadline to catch.
    // A lock that someone holds (any role may take an advisory lock) is waited for no longer
    // than a connection is: past that the statement fails, and the holder is named.
    db.setConnectOptions(QStringLiteral("connect_timeout=%1;keepalives=1;keepalives_idle=10;keepalives_interval=5;keepalives_count=3;application_name='%2';"
                                        "options='-c lock_timeout=%3'")
                             .arg(ConnectTimeoutSeconds)
                             .arg(name)
                             .arg(LockWaitMs));
    m_refused = false;
    if (!db.open()) {
        *error = driverText(db.lastError());
        // The server answered, and asking again will not change its answer.
        static const QRegularExpression refusal(QStringLiteral("authentication failed|no pg_hba\\.conf entry|does not exist|no password supplied|"
                                                               "не прошёл проверку подлинности|не существует|нет записи"));
        m_refused = refusal.match(*error).hasMatch();
        return false;
    }
    QSqlQuery query(db);
    const auto fail = [&](const QString &why) {
        *error = why;
        QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
        db.close();
        return false;
    };
    const auto refuse = [&](const QString &why) {
        m_refused = true;
        return fail(why);
    };
    // What is there is read without any lock: a schema that is up to date needs none, and a
    // read never waits for one.
    int version = 0;
    bool made = false;
    bool foreign = false;
    const auto readSchema = [&] {
        const auto column = [](const char *name) {
            return QStringLiteral("EXISTS (SELECT 1 FROM pg_attribute WHERE attrelid = to_regclass('attempts') AND attname = '%1' AND NOT attisdropped)")
                .arg(QLatin1String(name));
        };
        if (!query.exec(QStringLiteral("SELECT to_regclass('vorlex_schema') IS NOT NULL, to_regclass('attempts') IS NOT NULL, %1, %2, %3, %4")
                            .arg(column("row_hash"), column("start_row"), column("process_start"), column("detail")))
            || !query.next())
            return false;
        made = query.value(0).toBool() && query.value(1).toBool() && query.value(2).toBool();
        foreign = !made && (query.value(0).toBool() || query.value(1).toBool());
        m_startRows = query.value(3).toBool();
        m_processColumns = query.value(4).toBool();
        m_chainColumns = query.value(5).toBool();
        query.finish();
        if (!made)
            return true;
        if (!query.exec(QStringLiteral("SELECT max(version) FROM vorlex_schema")) || !query.next())
            return false;
        version = query.value(0).toInt();
        query.finish();
        return true;
    };
    if (!db.transaction() || !readSchema())
        return fail(driverText(query.lastError()));
    m_reached = true;
    if (foreign)
        return refuse(QStringLiteral("база %1 - не база завода: её таблицы attempts или vorlex_schema - другой программы; укажите базу завода").arg(m_name));
    if (!made && access == Access::ReadOnly)
        return fail(QStringLiteral("в базе %1 нет таблиц журнала vorlex-flash: это не база завода, или в неё ещё ничего не записано").arg(m_name));
    // A newer program has changed what the rows mean: this one must not write there. Its rows
    // wait in the station's ledger until it is upgraded.
    const auto newer = [&] {
        return QStringLiteral("база завода %1 устроена по схеме версии %2, а эта программа пишет только по схеме до версии %3: "
                              "обновите vorlex-flash на этой станции; строки остаются в журнале станции")
            .arg(m_name).arg(version).arg(SchemaVersion);
    };
    // What a newer program's rows mean this one cannot say.
    if (access == Access::ReadOnly && version > SchemaVersion)
        return refuse(QStringLiteral("база завода %1 устроена по схеме версии %2, а эта программа читает только до версии %3: её строки могут "
                                     "значить другое; обновите vorlex-flash").arg(m_name).arg(version).arg(SchemaVersion));
    if (access == Access::ReadOnly) {
        if (!db.commit())
            return fail(driverText(db.lastError()));
        m_open = true;
        return true;
    }
    if (version > SchemaVersion)
        return refuse(newer());
    // A role that may only read is said as such, before anything is tried.
    if (!query.exec(made ? QStringLiteral("SELECT current_user, has_table_privilege('attempts', 'INSERT')")
                         : QStringLiteral("SELECT current_user, has_schema_privilege(current_schema(), 'CREATE')"))
        || !query.next())
        return fail(driverText(query.lastError()));
    if (!query.value(1).toBool())
        return refuse(QStringLiteral("роль %1 может только читать базу завода %2: строки туда не копируются (нужно право %3)")
                          .arg(quotedForMessage(query.value(0).toString()), m_name,
                               made ? QStringLiteral("INSERT на attempts") : QStringLiteral("CREATE в схеме")));
    query.finish();
    if (version < SchemaVersion || !m_processColumns || !m_chainColumns) {
        // One station creates or brings up the schema; the others wait for it here, as long as
        // lock_timeout lets them.
        const qint64 key = lockKey(QStringLiteral("schema"));
        if (!query.exec(QStringLiteral("SELECT pg_advisory_xact_lock(%1)").arg(key))) {
            const QSqlError why = query.lastError();
            if (why.nativeErrorCode() != QLatin1String("55P03"))
                return fail(driverText(why));
            // The transaction is over before the holder is asked: an aborted one answers nothing.
            QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
            const QString holder = holderOf(key);
            *error = QStringLiteral("блокировка схемы базы завода %1 (её создание или обновление) занята дольше %2 с: её держит %3")
                         .arg(m_name).arg(LockWaitMs / 1000.0).arg(holder.isEmpty() ? QStringLiteral("другая сессия") : holder);
            db.close();
            return false;
        }
        // Another station may have brought it up while this one waited.
        if (!readSchema())
            return fail(driverText(query.lastError()));
        if (version > SchemaVersion)
            return refuse(newer());
        if (version < SchemaVersion && !upgrade(db, version, error))
            return fail(*error);
        if (!readSchema())
            return fail(driverText(query.lastError()));
    }
    if (!fillStatusCodes(db, error))
        return fail(*error);
    // The flasher that wrote each row, and the version of each row's hash with a restore's
    // facts, as the ledger has them: columns added beside the others, which a station one
    // version behind leaves empty, so the schema's version stays.
    if (!m_processColumns || !m_chainColumns) {
        for (const QString &step : {QStringLiteral("ALTER TABLE attempts ADD COLUMN IF NOT EXISTS machine TEXT, ADD COLUMN IF NOT EXISTS boot TEXT, "
                                                   "ADD COLUMN IF NOT EXISTS pid BIGINT, ADD COLUMN IF NOT EXISTS process_start TEXT, "
                                                   "ADD COLUMN IF NOT EXISTS hash_version INTEGER, ADD COLUMN IF NOT EXISTS detail TEXT"),
                                    QStringLiteral("COMMENT ON COLUMN attempts.machine IS 'Машина записавшего строку vorlex-flash (machine-id)'"),
                                    QStringLiteral("COMMENT ON COLUMN attempts.boot IS 'Загрузка той машины (boot_id)'"),
                                    QStringLiteral("COMMENT ON COLUMN attempts.pid IS 'Номер процесса записавшего строку vorlex-flash'"),
                                    QStringLiteral("COMMENT ON COLUMN attempts.process_start IS 'Когда тот процесс начался: с pid - один процесс навсегда'"),
                                    QStringLiteral("COMMENT ON COLUMN attempts.hash_version IS 'По каким правилам посчитан row_hash; пусто - по первым'"),
                                    QStringLiteral("COMMENT ON COLUMN attempts.detail IS 'У строки восстановления (kind restore): id журнала до и после, "
                                                   "строка развилки, последние строки в базе завода и в журнале'"),
                                    QStringLiteral("CREATE OR REPLACE VIEW device_state AS %1").arg(QLatin1String(DeviceState))}) {
            if (!query.exec(step))
                return fail(driverText(query.lastError()));
        }
        m_processColumns = m_chainColumns = true;
    }
    if (!db.commit())
        return fail(driverText(db.lastError()));
    m_open = true;
    return true;
}

void PlantDatabase::close()
{
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    if (db.isValid())
        db.close();
    m_open = false;
}

bool PlantDatabase::lastRow(const QString &identity, qint64 *row, QString *hash, QString *error)
{
    QSqlQuery query(QSqlDatabase::database(m_connection));
    if (!query.prepare(QStringLiteral("SELECT row_id, row_hash FROM attempts WHERE ledger = ? ORDER BY row_id DESC LIMIT 1"))) {
        *error = driverText(query.lastError());
        return false;
    }
    query.addBindValue(identity);
    if (!query.exec()) {
        *error = driverText(query.lastError());
        return false;
    }
    const bool any = query.next();
    *row = any ? query.value(0).toLongLong() : 0;
    *hash = any ? query.value(1).toString() : QString();
    return true;
}

bool PlantDatabase::hashes(const QString &identity, qint64 from, qint64 to, QHash<qint64, QPair<QString, QString>> *rows, QString *error)
{
    QSqlQuery query(QSqlDatabase::database(m_connection));
    query.setForwardOnly(true);
    if (!query.prepare(QStringLiteral("SELECT row_id, row_hash, station FROM attempts WHERE ledger = ? AND row_id BETWEEN ? AND ?"))) {
        *error = driverText(query.lastError());
        return false;
    }
    query.addBindValue(identity);
    query.addBindValue(from);
    query.addBindValue(to);
    if (!query.exec()) {
        *error = driverText(query.lastError());
        return false;
    }
    while (query.next())
        rows->insert(query.value(0).toLongLong(), {query.value(1).toString(), query.value(2).toString()});
    return true;
}

bool PlantDatabase::lastAgreed(Ledger &ledger, const QString &identity, qint64 upTo, qint64 *row, QString *error)
{
    constexpr int Step = 500;
    for (;;) {
        QList<QPair<qint64, QString>> mine;
        if (!ledger.hashesOf(identity, upTo, Step, &mine, error))
            return false;
        if (mine.isEmpty()) {
            *row = 0;
            return true;
        }
        QHash<qint64, QPair<QString, QString>> theirs;
        if (!hashes(identity, mine.constLast().first, mine.constFirst().first, &theirs, error))
            return false;
        for (const auto &[id, hash] : qAsConst(mine)) {
            if (theirs.value(id).first == hash) {
                *row = id;
                return true;
            }
        }
        upTo = mine.constLast().first - 1;
    }
}

bool PlantDatabase::insert(const LedgerRow &row, bool *added, QString *error)
{
    QSqlDatabase db = QSqlDatabase::database(m_connection);
    // PostgreSQL takes a null QString as NULL; its text columns hold text, empty or not.
    const auto text = [](const QString &value) { return value.isNull() ? QVariant(QStringLiteral("")) : QVariant(value); };
    QSqlQuery insert(db);
    if (!insert.prepare(QStringLiteral("INSERT INTO attempts (%1, kind, start_row%2) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?%3) "
                                  "ON CONFLICT (station, ledger, row_id) DO NOTHING")
                       .arg(QLatin1String(Columns), m_chainColumns ? QStringLiteral(", machine, boot, pid, process_start, hash_version, detail") : QString(),
                            m_chainColumns ? QStringLiteral(", ?, ?, ?, ?, ?, ?") : QString()))) {
        *error = driverText(insert.lastError());
        return false;
    }
    for (const QVariant &value : {text(row.station), QVariant(row.ledgerId), QVariant(row.id), text(row.batch), text(row.label),
                                  text(row.operatorName), text(row.programVersion), text(row.link), QVariant(row.device),
                                  QVariant(row.attempt), text(row.outcome), row.status, text(row.message),
                                  QVariant(row.bytesAcknowledged), QVariant(row.retransmissions), timestamp(row.start),
                                  timestamp(row.end), text(row.imagePath), QVariant(row.imageSize), text(row.imageSha256),
                                  text(row.previousHash), text(row.rowHash), text(row.kind),
                                  row.startRow > 0 ? QVariant(row.startRow) : QVariant()})
        insert.addBindValue(value);
    if (m_chainColumns) {
        const bool known = row.pid != 0;
        for (const QVariant &value : {known ? text(row.machine) : QVariant(), known ? text(row.boot) : QVariant(),
                                      known ? QVariant(row.pid) : QVariant(), known ? text(row.processStart) : QVariant(),
                                      row.hashVersion >= 2 ? QVariant(row.hashVersion) : QVariant(),
                                      row.detail.isEmpty() ? QVariant() : QVariant(row.detail)})
            insert.addBindValue(value);
    } else if (row.hashVersion >= 2) {
        // A row whose hash covers columns this plant database lacks would not verify there.
        *error = QStringLiteral("в базе завода %1 нет столбцов hash_version и detail: её может дополнить станция с правом менять таблицы").arg(m_name);
        return false;
    }
    if (!insert.exec()) {
        *error = driverText(insert.lastError());
        return false;
    }
    *added = insert.numRowsAffected() > 0;
    if (*added)
        return true;
    // Already here: the same row sent by another flasher of this ledger is fine; another row
    // under the same key is never dropped without a word.
    QSqlQuery held(db);
    if (!held.prepare(QStringLiteral("SELECT row_hash FROM attempts WHERE station = ? AND ledger = ? AND row_id = ?"))) {
        *error = driverText(held.lastError());
        return false;
    }
    held.addBindValue(text(row.station));
    held.addBindValue(row.ledgerId);
    held.addBindValue(row.id);
    if (!held.exec() || !held.next()) {
        *error = driverText(held.lastError());
        return false;
    }
    if (held.value(0).toString() == row.rowHash)
        return true;
    *error = QStringLiteral("строка %1 журнала %2 (станция %3) уже есть в базе завода, но другая (хеш %4, в журнале %5): копирование остановлено; "
                            "сравните журнал с базой: vorlex-flash --verify-records --plant-db")
                 .arg(row.id).arg(row.ledgerId, row.station, held.value(0).toString(), row.rowHash);
    return false;
}

LedgerRow PlantDatabase::writer() const
{
    const platform::ProcessIdentity process = platform::currentProcess();
    LedgerRow row;
    row.station = m_station.isEmpty() ? QSysInfo::machineHostName() : m_station;
    row.operatorName = platform::loginName();
    row.programVersion = QCoreApplication::applicationVersion();
    row.machine = process.machine;
    row.boot = process.boot;
    row.pid = process.pid;
    row.processStart = process.started;
    return row;
}

bool PlantDatabase::walk(const QStringList &identities, const QHash<QString, QPair<QString, qint64>> &forks,
                         const std::function<void(const LedgerRow &, ChainWalk::Fault)> &each, QString *error)
{
    if (identities.isEmpty())
        return true;
    QSqlQuery query(QSqlDatabase::database(m_connection));
    query.setForwardOnly(true);
    if (!query.prepare(QStringLiteral("SELECT %1%2%3 FROM attempts WHERE ledger IN (%4) ORDER BY station, row_id")
                      .arg(m_startRows ? QLatin1String(RowColumnsSql) : QString::fromLatin1(RowColumnsSql).replace(QStringLiteral("kind, start_row"), QStringLiteral("'end' AS kind, NULL AS start_row")),
                           m_processColumns ? QStringLiteral(", machine, boot, pid, process_start") : QString(),
                           m_chainColumns ? QStringLiteral(", hash_version, detail") : QString(), placeholders(identities)))) {
        *error = driverText(query.lastError());
        return false;
    }
    for (const QString &identity : identities)
        query.addBindValue(identity);
    if (!query.exec()) {
        *error = driverText(query.lastError());
        return false;
    }
    // Every row's hash computed anew from what the plant database holds: a stored hash proves
    // nothing of the row beside it.
    ChainWalk chain(forks);
    const RowColumns columns = RowColumns::of(query.record());
    while (query.next()) {
        const LedgerRow row = ledgerRowFrom(query, columns);
        each(row, chain.next(row));
    }
    return true;
}

bool PlantDatabase::firstBroken(const QString &identity, const QHash<QString, QPair<QString, qint64>> &forks, QString *broken, QString *error)
{
    QStringList lineage{identity};
    while (forks.contains(lineage.constLast()) && !lineage.contains(forks.value(lineage.constLast()).first))
        lineage << forks.value(lineage.constLast()).first;
    broken->clear();
    return walk(lineage, forks, [&](const LedgerRow &row, ChainWalk::Fault fault) {
        if (fault != ChainWalk::Fault::None && broken->isEmpty())
            *broken = ChainWalk::describe(fault, row, QStringLiteral("в базе завода"));
    }, error);
}

bool PlantDatabase::repeatedRows(const QStringList &identities, QStringList *named, QString *error)
{
    // A row's number is the ledger's, once for every station: the same number twice under one
    // identity is a row planted beside another.
    QSqlQuery query(QSqlDatabase::database(m_connection));
    if (!query.prepare(QStringLiteral("SELECT ledger, row_id, string_agg(station, ', ' ORDER BY station) FROM attempts WHERE ledger IN (%1) "
                                      "GROUP BY ledger, row_id HAVING count(*) > 1 ORDER BY row_id LIMIT 10")
                           .arg(placeholders(identities)))) {
        *error = driverText(query.lastError());
        return false;
    }
    for (const QString &identity : identities)
        query.addBindValue(identity);
    if (!query.exec()) {
        *error = driverText(query.lastError());
        return false;
    }
    while (query.next())
        *named << QStringLiteral("строка %1 (id журнала %2) есть в базе завода не раз, у станций %3: одна из них подложена")
                      .arg(query.value(1).toLongLong()).arg(quotedForMessage(query.value(0).toString()), quotedForMessage(query.value(2).toString(), 200));
    return true;
}

bool PlantDatabase::lostRowsWhole(const QString &identity, qint64 kept, qint64 plantRow, QString *broken, QString *error)
{
    QStringList repeated;
    if (!repeatedRows({identity}, &repeated, error))
        return false;
    if (!repeated.isEmpty()) {
        *broken = repeated.constFirst();
        return true;
    }
    // The rows a restore lost went to the plant one after another: every number up to its last.
    QSqlQuery query(QSqlDatabase::database(m_connection));
    if (!query.prepare(QStringLiteral("SELECT count(*) FROM attempts WHERE ledger = ? AND row_id > ? AND row_id <= ?"))) {
        *error = driverText(query.lastError());
        return false;
    }
    query.addBindValue(identity);
    query.addBindValue(kept);
    query.addBindValue(plantRow);
    if (!query.exec() || !query.next()) {
        *error = driverText(query.lastError());
        return false;
    }
    const qint64 held = query.value(0).toLongLong();
    if (held != plantRow - kept)
        *broken = QStringLiteral("из строк %1-%2 (id журнала %3) в базе завода только %4, а строки туда идут подряд")
                      .arg(kept + 1).arg(plantRow).arg(quotedForMessage(identity)).arg(held);
    return true;
}

bool PlantDatabase::foreignCopies(Ledger &ledger, const QStringList &identities, QStringList *named, qint64 *count, QString *error)
{
    // The same attempts under an identity this ledger does not know: its rows given a new
    // identity (rewritten), or the plant's rows copied under another. A station's new ledger
    // shares no batch with its former one.
    LedgerHead head;
    if (!ledger.head(&head, error))
        return false;
    QStringList stations;
    for (const LedgerHead::Chain &chain : qAsConst(head.chains))
        stations << chain.station;
    stations.removeDuplicates();
    if (stations.isEmpty())
        return true;
    QSqlQuery query(QSqlDatabase::database(m_connection));
    query.setForwardOnly(true);
    if (!query.prepare(QStringLiteral("SELECT ledger, station, batch, count(*) FROM attempts WHERE ledger NOT IN (%1) AND station IN (%2) "
                                      "GROUP BY ledger, station, batch")
                           .arg(placeholders(identities), placeholders(stations)))) {
        *error = driverText(query.lastError());
        return false;
    }
    for (const QString &value : identities + stations)
        query.addBindValue(value);
    if (!query.exec()) {
        *error = driverText(query.lastError());
        return false;
    }
    while (query.next()) {
        bool found = false;
        if (!ledger.hasBatch(query.value(2).toString(), &found, error))
            return false;
        if (!found)
            continue;
        *count += query.value(3).toLongLong();
        if (named->size() < 10)
            *named << QStringLiteral("партия %1 станции %2 есть в базе завода и под id журнала %3, которого этот журнал не знает "
                                     "(строк %4): журнал или база переписаны")
                          .arg(quotedForMessage(query.value(2).toString()), quotedForMessage(query.value(1).toString()),
                               quotedForMessage(query.value(0).toString()))
                          .arg(query.value(3).toLongLong());
    }
    return true;
}

bool PlantDatabase::copyFrom(Ledger &ledger, PlantCopy *result, QString *error)
{
    *result = PlantCopy();
    QSqlDatabase db = QSqlDatabase::database(m_connection);
    QStringList identities;
    QHash<QString, QPair<QString, qint64>> forks;
    if (!ledger.identities(&identities, error) || !ledger.forks(&forks, error))
        return false;
    for (int i = 0; i < identities.size(); ++i) {
        const QString identity = identities.at(i);
        const bool current = i == identities.size() - 1;
        // The plant database first, then the ledger: rows reach the plant only from the ledger,
        // so a ledger read later can only have more.
        qint64 plantRow = 0;
        QString plantHash;
        if (!lastRow(identity, &plantRow, &plantHash, error))
            return false;
        QList<QPair<qint64, QString>> mine;
        if (plantRow > 0 && !ledger.hashesOf(identity, plantRow, 1, &mine, error))
            return false;
        const bool agreed = plantRow == 0 || (!mine.isEmpty() && mine.constFirst().first == plantRow && mine.constFirst().second == plantHash);
        if (!agreed) {
            // Rows of a former identity that the ledger lacks: that restore is on record already.
            if (!current)
                continue;
            // The plant database holds rows of this ledger that it no longer has, or other rows
            // under the same numbers. Only if they form a chain of their own was the ledger
            // restored from a backup; rows that do not verify are a conflict, never evidence.
            qint64 kept = 0;
            QString broken;
            if (!lastAgreed(ledger, identity, plantRow, &kept, error) || !firstBroken(identity, forks, &broken, error)
                || (broken.isEmpty() && !lostRowsWhole(identity, kept, plantRow, &broken, error)))
                return false;
            if (!broken.isEmpty()) {
                *error = QStringLiteral("%1: это не восстановление журнала, а строки, которые не сходятся со своими хешами; копирование остановлено; "
                                        "сравните журнал с базой: vorlex-flash --verify-records --plant-db")
                             .arg(broken);
                return false;
            }
            // Nothing is lost: the ledger goes on under a new identity, and the restore, a row of
            // its chain, waits for an engineer.
            QString fresh;
            if (!ledger.startAfresh(writer(), identity, kept, plantRow, &fresh, error))
                return false;
            result->restores << QStringLiteral("журнал восстановлен из копии: база завода %1 хранит его строки (id %2) до %3, а журнал "
                                               "сходится с ней только до строки %4. Строки %5-%3 есть только в базе завода; журнал пишет "
                                               "дальше под новым id %6. Разберитесь и подтвердите: vorlex-flash --acknowledge-restore")
                                    .arg(m_name, identity).arg(plantRow).arg(kept).arg(kept + 1).arg(fresh);
            if (!identities.contains(fresh))
                identities << fresh;
            forks.insert(fresh, {identity, kept});
            continue;
        }
        // An identity's first copy: not if the plant holds the same attempts under another.
        if (plantRow == 0) {
            QStringList named;
            qint64 count = 0;
            if (!foreignCopies(ledger, identities, &named, &count, error))
                return false;
            if (count > 0) {
                *error = named.constFirst() + QStringLiteral("; копирование остановлено; сравните журнал с базой: vorlex-flash --verify-records --plant-db");
                return false;
            }
        }
        qint64 after = plantRow;
        for (;;) {
            QList<LedgerRow> rows;
            if (!ledger.rowsOf(identity, after, RowsPerCopy, &rows, error))
                return false;
            if (rows.isEmpty())
                break;
            if (!db.transaction()) {
                *error = driverText(db.lastError());
                return false;
            }
            // Only the rows that arrived now count: another flasher of this ledger may have sent
            // some of them a moment ago.
            int added = 0;
            for (const LedgerRow &row : qAsConst(rows)) {
                bool isNew = false;
                if (!insert(row, &isNew, error)) {
                    db.rollback();
                    return false;
                }
                added += isNew ? 1 : 0;
            }
            if (!db.commit()) {
                *error = driverText(db.lastError());
                return false;
            }
            result->copied += added;
            after = rows.constLast().id;
        }
    }
    return true;
}

bool PlantDatabase::compare(Ledger &ledger, PlantComparison *result, QString *error)
{
    *result = PlantComparison();
    QStringList identities;
    QList<LedgerRestore> restores;
    QHash<QString, QPair<QString, qint64>> forks;
    if (!ledger.identities(&identities, error) || !ledger.restores(&restores, error) || !ledger.forks(&forks, error))
        return false;
    const auto name = [&](const QString &problem) {
        ++result->problems;
        if (result->named.size() < 10)
            result->named << problem;
    };
    // A row beyond a restore's fork: lost with the restore (only the plant has it), or written
    // under the former identity before the restore was found (only the ledger has it).
    const auto beyondFork = [&](const QString &identity, qint64 id, bool inPlant) {
        return std::any_of(restores.cbegin(), restores.cend(), [&](const LedgerRestore &restore) {
            return restore.before == identity && id > restore.keptRow && id <= (inPlant ? restore.plantRow : qMax(restore.ledgerRow, restore.plantRow));
        });
    };
    constexpr qint64 Step = 10000;
    for (const QString &identity : qAsConst(identities)) {
        qint64 plantRow = 0;
        QString plantHash;
        if (!lastRow(identity, &plantRow, &plantHash, error))
            return false;
        qint64 ledgerRow = 0;
        {
            QList<QPair<qint64, QString>> last;
            if (!ledger.hashesOf(identity, std::numeric_limits<qint64>::max(), 1, &last, error))
                return false;
            ledgerRow = last.isEmpty() ? 0 : last.constFirst().first;
        }
        const qint64 end = qMax(plantRow, ledgerRow);
        for (qint64 from = 1; from <= end; from += Step) {
            const qint64 to = qMin(end, from + Step - 1);
            QList<QPair<qint64, QString>> mine;
            QHash<qint64, QPair<QString, QString>> theirs;
            if (!ledger.hashesOf(identity, to, int(Step), &mine, error) || !hashes(identity, from, to, &theirs, error))
                return false;
            for (const auto &[id, hash] : qAsConst(mine)) {
                if (id < from)
                    break;
                const auto there = theirs.find(id);
                if (there != theirs.end() && there->first == hash) {
                    ++result->compared;
                    theirs.erase(there);
                    continue;
                }
                if (beyondFork(identity, id, false)) {
                    ++result->writtenBeforeFound;
                    if (there != theirs.end()) {
                        ++result->lostInRestores;
                        theirs.erase(there);
                    }
                    continue;
                }
                if (there == theirs.end()) {
                    // Copies go in the order of the rows: one missing before the plant's last is gone from it.
                    if (id < plantRow)
                        name(QStringLiteral("строки %1 (id журнала %2) нет в базе завода, хотя строки после неё там есть: её удалили оттуда")
                                 .arg(id).arg(quotedForMessage(identity)));
                    else
                        ++result->notCopied;
                    continue;
                }
                name(QStringLiteral("строка %1 (станция %2, id журнала %3) в базе завода другая: хеш %4, в журнале %5")
                         .arg(id).arg(quotedForMessage(there->second), quotedForMessage(identity), quotedForMessage(there->first), hash));
                theirs.erase(there);
            }
            for (auto it = theirs.cbegin(); it != theirs.cend(); ++it) {
                const qint64 id = it.key();
                if (beyondFork(identity, id, true))
                    ++result->lostInRestores;
                else
                    name(QStringLiteral("строка %1 (станция %2, id журнала %3) есть в базе завода, но её нет в журнале")
                             .arg(id).arg(quotedForMessage(it->second), quotedForMessage(identity)));
            }
        }
    }
    // The plant's rows by their content, not by their stored hashes.
    if (!walk(identities, forks, [&](const LedgerRow &row, ChainWalk::Fault fault) {
            if (fault != ChainWalk::Fault::None)
                name(ChainWalk::describe(fault, row, QStringLiteral("в базе завода")));
        }, error))
        return false;
    QStringList found;
    qint64 count = 0;
    if (!repeatedRows(identities, &found, error) || !foreignCopies(ledger, identities, &found, &count, error))
        return false;
    for (const QString &problem : qAsConst(found))
        name(problem);
    return true;
}

bool PlantDatabase::history(const LedgerFilter &filter, QList<LedgerRow> *rows, QString *error)
{
    QVariantList values;
    // One line per attempt, as in the ledger: its end row, or its start row while no end names it.
    const QString extra = m_startRows ? QStringLiteral(" AND (kind = 'end' OR (kind = 'start' AND NOT EXISTS (SELECT 1 FROM attempts e WHERE "
                                                       "e.station = attempts.station AND e.ledger = attempts.ledger AND e.start_row = attempts.row_id "
                                                       "AND e.kind = 'end')))")
                                      : QString();
    const QString columns = QStringLiteral("row_id, batch, label, station, operator, program_version, link, device, attempt, outcome, status, "
                                           "message, bytes_acknowledged, retransmissions, started_at, ended_at, image_path, image_size, image_sha256, "
                                           "previous_hash, row_hash%1")
                                .arg(m_startRows ? QStringLiteral(", kind, start_row") : QString());
    return selectLedgerRows(QSqlDatabase::database(m_connection), historyQuery(columns, filter, extra, QStringLiteral("started_at, station, row_id"), &values),
                            values, rows, error);
}

bool PlantDatabase::alive()
{
    const QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    if (!m_open || !db.isOpen())
        return false;
    QSqlQuery query(db);
    return query.exec(QStringLiteral("SELECT 1")) && query.next();
}

QString PlantDatabase::holderOf(qint64 key)
{
    // A bigint key is held as two halves, high in classid and low in objid.
    QSqlQuery who(QSqlDatabase::database(m_connection));
    // Named by what the server knows of the session: its role and where it connects from. The
    // station's name is the session's own word (any role may set it), and is said as such.
    who.prepare(QStringLiteral("SELECT a.usename, host(a.client_addr), a.application_name FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid "
                               "WHERE l.locktype = 'advisory' AND l.classid = ? AND l.objid = ? AND l.objsubid = 1 AND l.granted "
                               "AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database()) LIMIT 1"));
    who.addBindValue(qint64(quint32(quint64(key) >> 32)));
    who.addBindValue(qint64(quint32(quint64(key))));
    if (!who.exec() || !who.next())
        return QString();
    const QString role = who.value(0).isNull() ? QStringLiteral("?") : quotedForMessage(who.value(0).toString());
    // The address is shown only to the session's own role and to pg_read_all_stats.
    const QString from = !who.value(1).isNull() ? QStringLiteral("с адреса %1").arg(quotedForMessage(who.value(1).toString()))
                                                : QStringLiteral("адрес не виден этой роли или подключение местное");
    const QString name = quotedForMessage(who.value(2).toString());
    return QStringLiteral("роль %1, %2%3").arg(role, from, name.isEmpty() ? QString() : QStringLiteral(", называет себя \"%1\"").arg(name));
}

PlantDatabase::LockResult PlantDatabase::tryLockLink(const QString &linkKey, QString *holder)
{
    QSqlDatabase db = QSqlDatabase::database(m_connection);
    const qint64 key = lockKey(linkKey);
    QSqlQuery query(db);
    query.prepare(QStringLiteral("SELECT pg_try_advisory_lock(?)"));
    query.addBindValue(key);
    if (!query.exec() || !query.next()) {
        *holder = driverText(query.lastError());
        return LockResult::Failed;
    }
    if (query.value(0).toBool())
        return LockResult::Locked;
    *holder = holderOf(key);
    if (holder->isEmpty())
        *holder = QStringLiteral("другая станция");
    return LockResult::Held;
}

void PlantDatabase::unlockLink(const QString &linkKey)
{
    QSqlQuery query(QSqlDatabase::database(m_connection));
    query.prepare(QStringLiteral("SELECT pg_advisory_unlock(?)"));
    query.addBindValue(lockKey(linkKey));
    query.exec();
}
