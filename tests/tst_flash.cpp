#include <QtTest>

#include "devsimprocess.h"
#include "flashoptions.h"
#include "ledger.h"
#include "pgserver.h"
#include "platform.h"
#include "recordchain.h"
#include "sqlrows.h"

#include <QSerialPortInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

#include <csignal>
#include <unistd.h>

namespace {

// The flasher's data (its ledger) and settings go to a folder of the test's, never the user's.
QProcessEnvironment flashEnvironment()
{
    static QTemporaryDir home;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    // Cabinet locks in a folder of the test's, never the system's.
    QDir().mkpath(home.filePath(QStringLiteral("locks")));
    environment.insert(QStringLiteral("VORLEX_FLASH_LOCK_DIR"), home.filePath(QStringLiteral("locks")));
    return environment;
}

struct Flash
{
    Flash() { process.setProcessEnvironment(flashEnvironment()); }
    QProcess process;
    QString out() { return QString::fromUtf8(process.readAllStandardOutput()); }
    QString err() { return QString::fromUtf8(process.readAllStandardError()); }
    void start(const QStringList &arguments) { process.start(QStringLiteral(FLASH_PATH), arguments); }
    int finish(int ms = 30000)
    {
        if (!process.waitForFinished(ms))
            return -1;
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }
};

// RFC 4180, as a tracking system would read it: quoted fields, doubled quotes, CRLF rows.
QList<QStringList> parseCsv(const QString &text)
{
    QList<QStringList> rows{{}};
    QString field;
    bool quoted = false;
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (quoted && c == QLatin1Char('"') && i + 1 < text.size() && text.at(i + 1) == QLatin1Char('"')) {
            field += text.at(++i);
        } else if (c == QLatin1Char('"')) {
            quoted = !quoted;
        } else if (!quoted && (c == QLatin1Char(',') || c == QLatin1Char('\n'))) {
            rows.last() << std::exchange(field, QString());
            if (c == QLatin1Char('\n'))
                rows << QStringList();
        } else if (quoted || c != QLatin1Char('\r')) {
            field += c;
        }
    }
    rows.removeLast();
    return rows;
}

// Statements run in the plant database as its administrator would; the first value of the last.
QVariant plantSql(const PgServer &server, const QStringList &statements)
{
    QVariant value;
    {
        const QUrl url(server.url());
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("plant-admin"));
        db.setHostName(QUrlQuery(url).queryItemValue(QStringLiteral("host"), QUrl::FullyDecoded));
        db.setUserName(url.userName());
        db.setDatabaseName(url.path().mid(1));
        if (db.open()) {
            for (const QString &statement : statements) {
                QSqlQuery query(db);
                value = query.exec(statement) && query.next() ? query.value(0) : QVariant(query.lastError().text());
            }
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("plant-admin"));
    return value;
}

} // namespace

// The command-line flasher end to end, against the device emulator; its output goes to a
// pipe here, so it must be plain lines.
class TestFlash : public QObject
{
    Q_OBJECT
private slots:
    void outcomes_data();
    void outcomes();
    void badInput_data();
    void badInput();
    void batchWithFailingMiddleDevice_data();
    void batchWithFailingMiddleDevice();
    void transcript_data();
    void transcript();
    void outputsNotWrittenWhole_data();
    void outputsNotWrittenWhole();
    void imageChangesDuringBatch_data();
    void imageChangesDuringBatch();
    void interrupt_data();
    void interrupt();
    void planLines_data();
    void planLines();
    void linksRunInParallel();
    void reportOfABatch();
    void interruptTwoLinks();
    void hallOnOneTerminal();
    void portWithoutPermission();
    void oneFlasherPerLink_data();
    void oneFlasherPerLink();
    void hostileLockFolder_data();
    void hostileLockFolder();
    void listPortsAsJson();
    void ledger_data();
    void ledger();
    void crashMidTransfer();
    void processLiveness_data();
    void processLiveness();
    void terminalWidthUnknown_data();
    void terminalWidthUnknown();
    void plantDatabase_data();
    void plantDatabase();
    void restoredLedger();
    void forgedRecords_data();
    void forgedRecords();
    void deadAttemptClosedOnce();

private:
    ImageFiles m_images;
};

void TestFlash::outcomes_data()
{
    QTest::addColumn<QStringList>("device");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("says");
    QTest::addColumn<QStringList>("flags");
    const QStringList tcp{QStringLiteral("--tcp"), QStringLiteral("0")};
    const QStringList once{QStringLiteral("--retries"), QStringLiteral("0")};
    QTest::newRow("Ethernet update") << tcp << 0 << QStringLiteral("Прибор 2: обновлён") << QStringList();
    QTest::newRow("serial update") << QStringList{QStringLiteral("--pty")} << 0 << QStringLiteral("Прибор 2: обновлён") << QStringList();
    QTest::newRow("serial update through a port name that would clear the terminal") << QStringList{QStringLiteral("--pty")} << 0
                                                                                     << QStringLiteral("tty\\x1b[2J] Прибор 2: обновлён") << QStringList();
    QTest::newRow("silent device") << tcp + QStringList{QStringLiteral("--start-after"), QStringLiteral("1000000")} << 1
                                   << QStringLiteral("Прибор 2: НЕ обновлён: прибор не ответил за 1 с") << once;
    QTest::newRow("NAK storm") << tcp + QStringList{QStringLiteral("--nak-block"), QStringLiteral("2"), QStringLiteral("--nak-count"), QStringLiteral("0")}
                               << 1 << QStringLiteral("НЕ обновлён: Ошибка - потеря связи с прибором, Ошибка во время отправки файла в прибор") << once;
    QTest::newRow("cabinet drops the link") << tcp + QStringList{QStringLiteral("--drop-after"), QStringLiteral("2")} << 1
                                            << QStringLiteral("НЕ обновлён: Ошибка - потеря связи с прибором") << once;
    QTest::newRow("cabinet drops the first connection: a second attempt") << tcp + QStringList{QStringLiteral("--drop-connections"), QStringLiteral("1")}
                                                                          << 0 << QStringLiteral("Прибор 2, попытка 2 из 3: обновлён") << QStringList();
    QTest::newRow("report on a full disk") << tcp << 3 << QStringLiteral("Прибор 2: обновлён") << QStringList{QStringLiteral("--report"), QStringLiteral("/dev/full")};
}

void TestFlash::outcomes()
{
    QFETCH(QStringList, device);
    QFETCH(int, exitCode);
    QFETCH(QString, says);
    QFETCH(QStringList, flags);
    DevSim sim(device);
    QVERIFY2(sim.start(), qPrintable(sim.output()));
    const bool serial = device.contains(QStringLiteral("--pty"));
    QString port = sim.where();
    if (says.contains(QLatin1String("\\x1b"))) {
        port = m_images.missing() + QStringLiteral("tty\x1b[2J");
        QVERIFY(QFile::link(sim.where(), port));
    }
    const QStringList link = serial ? QStringList{QStringLiteral("--serial"), port}
                                    : QStringList{QStringLiteral("--eth"), QStringLiteral("127.0.0.1:%1").arg(sim.tcpPort())};
    Flash flash;
    flash.start(link + flags + QStringList{QStringLiteral("--device"), QStringLiteral("2"), QStringLiteral("--answer-timeout"), QStringLiteral("1"),
                                           m_images.write(firmwareImage(4096))});

    QCOMPARE(flash.finish(), exitCode);
    const QString out = flash.out();
    QVERIFY2(out.contains(says), qPrintable(out));
    QVERIFY2(!out.contains(QLatin1Char('\r')) && !out.contains(QLatin1Char('\x1b')), "control characters on a pipe");
    QVERIFY2(!flash.err().contains(QLatin1String("vorlex.")), "debug lines on stderr that nobody asked for");
    QCOMPARE(sim.waitForExit(), exitCode == 1 ? 1 : 0);
}

void TestFlash::badInput_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("says");
    const QString image = m_images.write(firmwareImage(4096));
    const QString small = m_images.write(firmwareImage(4095));
    const QString eth = QStringLiteral("--eth");
    const QString dev = QStringLiteral("--device");
    QTest::newRow("missing file") << QStringList{eth, QStringLiteral("127.0.0.1"), dev, QStringLiteral("2"), m_images.missing()} << QStringLiteral("нет такого файла");
    QTest::newRow("device 256") << QStringList{eth, QStringLiteral("127.0.0.1"), dev, QStringLiteral("256"), image} << QStringLiteral("от 0 до 255");
    QTest::newRow("device range with a typo") << QStringList{eth, QStringLiteral("127.0.0.1"), dev, QStringLiteral("2-x"), image} << QStringLiteral("от 0 до 255");
    QTest::newRow("port 70000") << QStringList{eth, QStringLiteral("127.0.0.1:70000"), dev, QStringLiteral("2"), image} << QStringLiteral("от 1 до 65535");
    QTest::newRow("port 0") << QStringList{eth, QStringLiteral("127.0.0.1:0"), dev, QStringLiteral("2"), image} << QStringLiteral("от 1 до 65535");
    QTest::newRow("bad address") << QStringList{eth, QStringLiteral("300.1.1.1"), dev, QStringLiteral("2"), image} << QStringLiteral("неверный IP адрес");
    QTest::newRow("serial file too small") << QStringList{QStringLiteral("--serial"), QStringLiteral("/dev/ttyS0"), dev, QStringLiteral("2"), small} << QStringLiteral("от 4096 до 131072");
    QTest::newRow("no link") << QStringList{dev, QStringLiteral("2"), image} << QStringLiteral("--serial PORT или --eth");
    const QStringList cabinet{eth, QStringLiteral("127.0.0.1"), dev, QStringLiteral("2")};
    const QString hex = m_images.write(":10000000000102030405060708090A0B0C0D0E0F78\n:00000001FF\n");
    const QString srec = m_images.write("S00F000068656C6C6F202020202000003C\nS9030000FC\n");
    QTest::newRow("Intel HEX") << cabinet + QStringList{hex} << QStringLiteral("в формате Intel HEX");
    QTest::newRow("S-record") << cabinet + QStringList{srec} << QStringLiteral("objcopy -I srec -O binary");
    QTest::newRow("ELF program") << cabinet + QStringList{QStringLiteral("/bin/true")} << QStringLiteral("в формате ELF");
    // The advice never writes over the input nor over any file there is, and reads as a shell takes it.
    const QString elf = m_images.write("\x7f" "ELF" + QByteArray(60, '\1'));
    QTest::newRow("ELF named .bin: the raw image beside it") << cabinet + QStringList{elf}
                                                            << QStringLiteral("objcopy -O binary %1 %2-raw.bin").arg(elf, elf.chopped(4));
    const QString taken = m_images.write(":10000000000102030405060708090A0B0C0D0E0F78\n");
    QVERIFY(QFile(taken.chopped(4) + QStringLiteral("-raw.bin")).open(QIODevice::WriteOnly));
    QTest::newRow("HEX whose raw name is taken: the next one") << cabinet + QStringList{taken}
                                                              << QStringLiteral("-O binary %1 %2-raw-2.bin").arg(taken, taken.chopped(4));
    const QString quoted = QFileInfo(taken).path() + QStringLiteral("/it's fw.elf");
    QVERIFY(QFile::copy(elf, quoted));
    QTest::newRow("a name for the shell to quote") << cabinet + QStringList{quoted} << QStringLiteral("-O binary '%1/it'\\''s fw.elf' '%1/it'\\''s fw-raw.bin'").arg(QFileInfo(taken).path());
    QTest::newRow("a folder") << cabinet + QStringList{QDir::tempPath()} << QStringLiteral("это папка");
    QTest::newRow("a device file") << cabinet + QStringList{QStringLiteral("/dev/zero")} << QStringLiteral("не обычный файл");
    const QString loop = m_images.missing() + QStringLiteral(".loop");
    QFile::link(loop, loop);
    QTest::newRow("a symlink loop") << cabinet + QStringList{loop} << QStringLiteral("замкнута в кольцо");
    QTest::newRow("another image than expected") << cabinet + QStringList{QStringLiteral("--expect-sha256"), QString(64, QLatin1Char('0')), image}
                                                 << QStringLiteral("а ожидался 0000");
    QTest::newRow("device twice") << QStringList{eth, QStringLiteral("127.0.0.1"), dev, QStringLiteral("2,3,2"), image} << QStringLiteral("прибор 2 на связи");
    QTest::newRow("option twice") << cabinet + QStringList{eth, QStringLiteral("127.0.0.2"), image} << QStringLiteral("--eth указан 2 раза");
    QTest::newRow("--list-ports with others") << QStringList{QStringLiteral("--list-ports"), dev, QStringLiteral("2")} << QStringLiteral("--list-ports только");
    QTest::newRow("serial port that does not exist") << QStringList{QStringLiteral("--serial"), QStringLiteral("ttyNOPE9"), dev, QStringLiteral("2"), image}
                                                     << QStringLiteral("COM порт ttyNOPE9 не найден");
    QTest::newRow("report into a missing folder") << cabinet + QStringList{QStringLiteral("--report"), m_images.missing() + QStringLiteral("/r.json"), image}
                                                  << QStringLiteral("нет папки");
    QTest::newRow("report onto a folder") << cabinet + QStringList{QStringLiteral("--report"), QDir::tempPath(), image} << QStringLiteral("это папка");
    QTest::newRow("endless plan") << QStringList{QStringLiteral("--plan"), QStringLiteral("/dev/zero"), image} << QStringLiteral("больше 1048576 байт");
    const QString otherImageReport = m_images.write(QByteArrayLiteral(R"({"program": "vorlex-flash", "image": {"sha256": ")")
                                                    + QByteArray(64, '0') + R"("}, "devices": [{"link": "127.0.0.1:4040", "device": 2, "outcome": "failed"}]})");
    QTest::newRow("re-run with another image") << QStringList{QStringLiteral("--rerun-failed"), otherImageReport, image} << QStringLiteral("не тот образ");
    QTest::newRow("re-run from a file that is not a report") << QStringList{QStringLiteral("--rerun-failed"), image, image} << QStringLiteral("не отчёт");
    QTest::newRow("retries beyond 10") << cabinet + QStringList{QStringLiteral("--retries"), QStringLiteral("11"), image} << QStringLiteral("от 0 до 10");
    QTest::newRow("history from a month 13") << QStringList{QStringLiteral("--history"), QStringLiteral("--since"), QStringLiteral("2026-13-01")}
                                             << QStringLiteral("--since: \"2026-13-01\"");
    QTest::newRow("history over a reversed range") << QStringList{QStringLiteral("--history"), QStringLiteral("--since"), QStringLiteral("2026-12-08"),
                                                                  QStringLiteral("--until"), QStringLiteral("2026-12-07T23:00:00+03:00")}
                                                   << QStringLiteral("не раньше --until");
    QTest::newRow("label with an escape sequence") << cabinet + QStringList{QStringLiteral("--label"), QStringLiteral("WO\x1b[2J"), image}
                                                   << QStringLiteral("--label: \"WO\\x1b[2J\" содержит управляющий символ U+001b");
    QTest::newRow("operator with a line break") << cabinet + QStringList{QStringLiteral("--operator"), QStringLiteral("ivan\nroot"), image}
                                                << QStringLiteral("--operator:");
    QTest::newRow("history of an unknown outcome") << QStringList{QStringLiteral("--history"), QStringLiteral("--outcome"), QStringLiteral("maybe")}
                                                   << QStringLiteral("--outcome: \"maybe\"");
    QTest::newRow("plant URL that does not parse, its password masked")
        << cabinet + QStringList{QStringLiteral("--plant-db"), QStringLiteral("postgresql://qa:s3cret@db:99999/x"), image}
        << QStringLiteral("адрес базы завода (postgresql://db…) не понят");
    QTest::newRow("plant password as a parameter") << cabinet + QStringList{QStringLiteral("--plant-db"), QStringLiteral("postgresql://sec@db/x?password=Zq9"), image}
                                                   << QStringLiteral("пароль в адресе базы завода после ? не принимается");
    // Whatever does not parse, nothing before the last @ is shown.
    for (const QString &url : {QStringLiteral("postgresql://sec:Zq9@db:5432/rec%zz"), QStringLiteral("postgresql://sec:Zq9/x@db/x"),
                               QStringLiteral("postgresql://sec:Zq9 x@db/x"), QStringLiteral("postgresql://sec:Zq9@[::1/x")})
        QTest::newRow(qPrintable(url)) << cabinet + QStringList{QStringLiteral("--plant-db"), url, image}
                                       << (url.contains(QLatin1Char('[')) ? QStringLiteral("(postgresql://…) не понят") : QStringLiteral("(postgresql://db…) не понят"));
    // A name that would retitle or clear the terminal, in each message that names a file.
    const QString hostile = m_images.missing() + QStringLiteral("\x1b]0;owned\x07\x1b[2J");
    const QString shown = QString(hostile).replace(QLatin1Char('\x1b'), QStringLiteral("\\x1b")).replace(QLatin1Char('\x07'), QStringLiteral("\\x07"));
    QFile::link(image, hostile + QStringLiteral(".bin"));
    QTest::newRow("escape: a missing image") << cabinet + QStringList{hostile} << QStringLiteral("нет такого файла: ") + shown;
    QTest::newRow("escape: a missing plan") << QStringList{QStringLiteral("--plan"), hostile, image} << QStringLiteral("план %1 не открывается").arg(shown);
    QTest::newRow("escape: a report's missing folder") << cabinet + QStringList{QStringLiteral("--report"), hostile + QStringLiteral("/r.json"), image}
                                                      << QStringLiteral("нет папки ") + shown;
    QTest::newRow("escape: a ledger's missing folder") << cabinet + QStringList{QStringLiteral("--records"), hostile + QStringLiteral("/r.sqlite"), image}
                                                      << QStringLiteral("нет папки ") + shown;
    QTest::newRow("escape: a missing report to re-run") << QStringList{QStringLiteral("--rerun-failed"), hostile, image} << QStringLiteral("отчёт %1 не открывается").arg(shown);
    QTest::newRow("escape: the transcript onto the image") << cabinet + QStringList{QStringLiteral("--log"), hostile + QStringLiteral(".bin"), hostile + QStringLiteral(".bin")}
                                                          << QStringLiteral("--log %1.bin и файл прошивки %1.bin").arg(shown);
    QTest::newRow("plant database not PostgreSQL") << cabinet + QStringList{QStringLiteral("--plant-db"), QStringLiteral("mysql://db/records"), image}
                                                   << QStringLiteral("postgresql://");
    QTest::newRow("ledger that is not one") << cabinet + QStringList{QStringLiteral("--records"), small, image}
                                            << QStringLiteral("журнал %1: файл - не база SQLite, а значит, не журнал; укажите журнал (--records): file is not a database").arg(small);
    QTest::newRow("ledger in a missing folder") << cabinet + QStringList{QStringLiteral("--records"), m_images.missing() + QStringLiteral("/r.sqlite"), image}
                                                << QStringLiteral("нет папки %1").arg(m_images.missing());
    const QString plan = m_images.write("eth 127.0.0.1 2\n");
    const QString imageAlias = m_images.missing() + QStringLiteral(".alias");
    QFile::link(image, imageAlias);
    const QString report = m_images.missing();
    QTest::newRow("transcript onto the image") << cabinet + QStringList{QStringLiteral("--log"), image, image}
                                               << QStringLiteral("--log %1 и файл прошивки %1 - один и тот же файл").arg(image);
    QTest::newRow("report onto the image through a symlink") << cabinet + QStringList{QStringLiteral("--report"), imageAlias, image}
                                                             << QStringLiteral("--report %1 и файл прошивки %2").arg(imageAlias, image);
    QTest::newRow("report onto the plan") << QStringList{QStringLiteral("--plan"), plan, QStringLiteral("--report"), plan, image} << QStringLiteral("и --plan");
    QTest::newRow("ledger onto the plan") << QStringList{QStringLiteral("--plan"), plan, QStringLiteral("--records"), plan, image}
                                          << QStringLiteral("--records %1 и --plan").arg(plan);
    QTest::newRow("re-run into the report it reads") << QStringList{QStringLiteral("--rerun-failed"), otherImageReport, QStringLiteral("--report"), otherImageReport, image}
                                                     << QStringLiteral("другой файл, например");
    QTest::newRow("report and transcript one new file") << cabinet + QStringList{QStringLiteral("--report"), report, QStringLiteral("--log"), report, image}
                                                        << QStringLiteral("--log %1 и --report %1").arg(report);
    QTest::newRow("unknown option, in Russian") << cabinet + QStringList{QStringLiteral("--colour"), image} << QStringLiteral("Неизвестный параметр");
}

void TestFlash::badInput()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, says);
    Flash flash;
    // Whatever the locale, the Russian text reaches the reader as written (UTF-8).
    QProcessEnvironment environment = flashEnvironment();
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    flash.process.setProcessEnvironment(environment);
    flash.start(arguments);
    QCOMPARE(flash.finish(), 2);
    const QString err = flash.err();
    QVERIFY2(err.contains(says), qPrintable(err));
    QVERIFY2(!err.contains(QLatin1Char('\x1b')) && !err.contains(QLatin1Char('\x07')) && !err.contains(QStringLiteral("Zq9")) && !err.contains(QStringLiteral("s3cret")), qPrintable(err));
    QVERIFY2(err.endsWith(QStringLiteral("vorlex-flash --help: как пользоваться\n")), qPrintable(err));
}

void TestFlash::batchWithFailingMiddleDevice_data()
{
    QTest::addColumn<bool>("keepGoing");
    QTest::newRow("stops at the first failure") << false;
    QTest::newRow("--keep-going") << true;
}

// A bus behind one cabinet with devices 2 and 4 on it: device 3 never answers.
void TestFlash::batchWithFailingMiddleDevice()
{
    QFETCH(bool, keepGoing);
    QTemporaryDir received;
    DevSim sim({QStringLiteral("--tcp"), QStringLiteral("0"), QStringLiteral("--device"), QStringLiteral("2,4"), QStringLiteral("--keep-running"),
                QStringLiteral("--out"), received.filePath(QStringLiteral("{device}.bin"))});
    QVERIFY2(sim.start(), qPrintable(sim.output()));
    const QByteArray image = firmwareImage(4096);
    Flash flash;
    QStringList arguments{QStringLiteral("--eth"), QStringLiteral("127.0.0.1:%1").arg(sim.tcpPort()), QStringLiteral("--device"),
                          QStringLiteral("2-4"), QStringLiteral("--answer-timeout"), QStringLiteral("1"), m_images.write(image)};
    if (keepGoing)
        arguments << QStringLiteral("--keep-going");
    flash.start(arguments);

    QCOMPARE(flash.finish(), 1);
    const QString out = flash.out();
    QVERIFY2(out.contains(QStringLiteral("Прибор 2: обновлён")), qPrintable(out));
    // Three attempts, each with a fresh connection, then no answer.
    QVERIFY2(out.contains(QStringLiteral("Прибор 3, попытка 3 из 3: НЕ обновлён: прибор не ответил за 1 с")), qPrintable(out));
    QCOMPARE(out.contains(QStringLiteral("Прибор 4:")), keepGoing);
    QVERIFY2(out.contains(QStringLiteral("Итог: обновлено %1 из 3").arg(keepGoing ? 2 : 1)), qPrintable(out));
    QTRY_COMPARE(QFile::exists(received.filePath(QStringLiteral("4.bin"))), keepGoing);
    QFile device2(received.filePath(QStringLiteral("2.bin")));
    QVERIFY(device2.open(QIODevice::ReadOnly));
    QCOMPARE(device2.readAll(), image);
}

void TestFlash::transcript_data()
{
    QTest::addColumn<QStringList>("device");
    QTest::addColumn<QStringList>("flags");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out"); // the whole standard output; %1: the cabinet's port
    QTest::addColumn<QStringList>("wanted"); // parts of the transcript's lines, in their order
    QTest::newRow("a block sent again") << QStringList{QStringLiteral("--nak-block"), QStringLiteral("2")}
        << QStringList{QStringLiteral("--label"), QStringLiteral("WO-12%1"), QStringLiteral("--operator"), QStringLiteral("Петров")} << 0
        << QStringLiteral("[127.0.0.1:%1] Прибор 2: обновлён: Файл успешно отправлен, не забудьте проверить параметры и настройки порогов\n")
        << QStringList{QStringLiteral(" starts: label \"WO-12%1\", station "), QStringLiteral(", operator Петров, vorlex-flash "),
                       QStringLiteral("device 2: status 4: Связь со шкафом установлена"), QStringLiteral("device 2: debug: Try connect"),
                       QStringLiteral("device 2: probe 1"), QStringLiteral("device 2: debug: NAK"),
                       QStringLiteral("device 2: debug: resend block 2 transmission 2"),
                       QStringLiteral("device 2: status 2: Файл успешно отправлен")};
    // The probes are counted as the screen and the report count them: from 1 in each attempt.
    QTest::newRow("a retry probes from 1 again") << QStringList{QStringLiteral("--start-after"), QStringLiteral("1000000"), QStringLiteral("--keep-running")}
        << QStringList{QStringLiteral("--answer-timeout"), QStringLiteral("2"), QStringLiteral("--retries"), QStringLiteral("1")} << 1
        << QStringLiteral("[127.0.0.1:%1] Прибор 2, попытка 2 из 2: НЕ обновлён: прибор не ответил за 2 с\n")
        << QStringList{QStringLiteral("device 2: run starts (attempt 2 of 2)"), QStringLiteral("device 2: probe 1"), QStringLiteral("device 2: probe 2")};
}

void TestFlash::transcript()
{
    QFETCH(QStringList, device);
    QFETCH(QStringList, flags);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QStringList, wanted);
    DevSim sim(QStringList{QStringLiteral("--tcp"), QStringLiteral("0")} + device);
    QVERIFY2(sim.start(), qPrintable(sim.output()));
    QTemporaryDir dir;
    const QString logPath = dir.filePath(QStringLiteral("flash.log"));
    Flash flash;
    flash.start(QStringList{QStringLiteral("--eth"), QStringLiteral("127.0.0.1:%1").arg(sim.tcpPort()), QStringLiteral("--device"), QStringLiteral("2"),
                            QStringLiteral("--quiet"), QStringLiteral("--log"), logPath}
                + flags + QStringList{m_images.write(firmwareImage(4096))});
    QCOMPARE(flash.finish(), exitCode);
    QCOMPARE(flash.out(), out.arg(sim.tcpPort()));

    QFile log(logPath);
    QVERIFY(log.open(QIODevice::ReadOnly | QIODevice::Text));
    const QStringList lines = QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    const QRegularExpression stamped(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z "));
    for (const QString &line : lines)
        QVERIFY2(stamped.match(line).hasMatch(), qPrintable(line));
    int from = 0;
    for (const QString &want : wanted) {
        while (from < lines.size() && !lines.at(from).contains(want))
            ++from;
        QVERIFY2(from < lines.size(), qPrintable(QStringLiteral("missing, or out of order: ") + want));
    }
}

void TestFlash::outputsNotWrittenWhole_data()
{
    QTest::addColumn<QString>("output"); // --log or --report of a batch; otherwise a command whose standard output it is
    QTest::addColumn<QString>("place"); // empty: a file of the test's that holds an earlier output
    QTest::addColumn<int>("fileSizeLimit"); // bytes; 0: none
    QTest::addColumn<QString>("says");
    QTest::newRow("transcript on a full device") << "--log" << "/dev/full" << 0 << "протокол /dev/full неполон";
    QTest::newRow("transcript beyond the file-size limit") << "--log" << QString() << 2000 << "неполон: строка не записалась (файл превысил предел размера)";
    QTest::newRow("report beyond the file-size limit: the earlier one stays") << "--report" << QString() << 300 << "не записан: файл превысил предел размера";
    const QString cut = QStringLiteral("стандартный вывод записан не целиком: ");
    QTest::newRow("history table on a full device") << "--history" << "/dev/full" << 0 << cut + "диск полон";
    QTest::newRow("history as CSV beyond the file-size limit") << "--history --csv" << QString() << 100 << cut + "файл превысил предел размера";
    QTest::newRow("history as JSON on a full device") << "--history --json" << "/dev/full" << 0 << cut + "диск полон";
    QTest::newRow("port list on a full device") << "--list-ports" << "/dev/full" << 0 << cut + "диск полон";
    QTest::newRow("port list as JSON beyond the file-size limit") << "--list-ports --json" << QString() << 1 << cut + "файл превысил предел размера";
    QTest::newRow("help on a full device") << "--help" << "/dev/full" << 0 << cut + "диск полон";
}

// A disk that gives out: the batch goes on, the screen says so once, and the exit code is 3;
// so is a command whose standard output did not go out whole.
void TestFlash::outputsNotWrittenWhole()
{
    QFETCH(QString, output);
    QFETCH(QString, place);
    QFETCH(int, fileSizeLimit);
    QFETCH(QString, says);
    DevSim sim({QStringLiteral("--tcp"), QStringLiteral("0")});
    QVERIFY2(sim.start(), qPrintable(sim.output()));
    QTemporaryDir dir;
    const QString path = place.isEmpty() ? dir.filePath(QStringLiteral("out")) : place;
    QFile earlier(path);
    QVERIFY(!place.isEmpty() || (earlier.open(QIODevice::WriteOnly) && earlier.write("earlier\n") == 8 && earlier.flush()));
    earlier.close();
    const bool ofBatch = output == QLatin1String("--log") || output == QLatin1String("--report");
    const QString ledger = dir.filePath(QStringLiteral("records.sqlite"));
    const QStringList batch{QStringLiteral("--eth"), QStringLiteral("127.0.0.1:%1").arg(sim.tcpPort()), QStringLiteral("--device"), QStringLiteral("2"),
                            QStringLiteral("--records"), ofBatch ? QStringLiteral("none") : ledger, m_images.write(firmwareImage(8192))};
    Flash first;
    Flash checked;
    Flash &flash = ofBatch ? first : checked;
    QStringList arguments = ofBatch ? QStringList{output, path} + batch : output.split(QLatin1Char(' '));
    if (!ofBatch) {
        first.start(batch);
        QCOMPARE(first.finish(), 0);
        checked.process.setStandardOutputFile(path);
        if (output.startsWith(QLatin1String("--history")))
            arguments << QStringLiteral("--records") << ledger;
    }
    if (fileSizeLimit > 0)
        flash.process.start(QStringLiteral("prlimit"), QStringList{QStringLiteral("--fsize=%1").arg(fileSizeLimit), QStringLiteral("--"), QStringLiteral(FLASH_PATH)} + arguments);
    else
        flash.start(arguments);
    QCOMPARE(flash.finish(), 3);
    const QString out = first.out();
    const QString err = flash.err();
    QVERIFY2(out.contains(QStringLiteral("Прибор 2: обновлён")), qPrintable(out));
    QVERIFY2(err.count(says) == 1 && (!ofBatch || err.contains(path)), qPrintable(err));
    // What stays of a file is whole: the earlier report, the transcript's lines.
    if (place.isEmpty() && ofBatch) {
        QVERIFY(earlier.open(QIODevice::ReadOnly));
        const QByteArray kept = earlier.readAll();
        QVERIFY2(output == QLatin1String("--report") ? kept == "earlier\n" : kept.endsWith("\n") && kept.size() > 8, kept.right(80).constData());
    }
}

void TestFlash::imageChangesDuringBatch_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("overwritten") << "overwritten";
    QTest::newRow("deleted") << "deleted";
    QTest::newRow("the report's path made a link to it: no report over it") << "linked";
}

// Whatever happens to the file once the batch has begun, every device gets the bytes the
// report names.
void TestFlash::imageChangesDuringBatch()
{
    QFETCH(QString, change);
    QTemporaryDir dir;
    DevSim sim({QStringLiteral("--tcp"), QStringLiteral("0"), QStringLiteral("--device"), QStringLiteral("2,3"), QStringLiteral("--keep-running"),
                QStringLiteral("--baud"), QStringLiteral("19200"), QStringLiteral("--out"), dir.filePath(QStringLiteral("{device}.bin"))});
    QVERIFY2(sim.start(), qPrintable(sim.output()));
    const QByteArray image = firmwareImage(4096);
    const QString path = m_images.write(image);
    Flash flash;
    flash.start({QStringLiteral("--eth"), QStringLiteral("127.0.0.1:%1").arg(sim.tcpPort()), QStringLiteral("--device"), QStringLiteral("2,3"),
                 QStringLiteral("--report"), dir.filePath(QStringLiteral("r.json")), path});
    QString out;
    QTRY_VERIFY_WITH_TIMEOUT((out += flash.out()).contains(QStringLiteral("Прибор 2: Соединение с прибором установлено")), 10000);
    QFile file(path);
    if (change == QLatin1String("linked"))
        QVERIFY(QFile::link(path, dir.filePath(QStringLiteral("r.json"))));
    else
        QVERIFY(change == QLatin1String("deleted") ? file.remove() : (file.open(QIODevice::WriteOnly) && file.write(firmwareImage(8192).mid(7)) > 0));
    file.close();

    QCOMPARE(flash.finish(), change == QLatin1String("linked") ? 3 : 0);
    for (const char *device : {"2.bin", "3.bin"}) {
        QFile received(dir.filePath(QLatin1String(device)));
        QVERIFY(received.open(QIODevice::ReadOnly));
        QCOMPARE(received.readAll(), image);
    }
    if (change == QLatin1String("linked")) {
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), image);
        const QString err = flash.err();
        QVERIFY2(err.contains(QStringLiteral("--report %1 и файл прошивки %2").arg(dir.filePath(QStringLiteral("r.json")), path)), qPrintable(err));
        return;
    }
    QFile report(dir.filePath(QStringLiteral("r.json")));
    QVERIFY(report.open(QIODevice::ReadOnly));
    const QJsonObject named = QJsonDocument::fromJson(report.readAll()).object()[QLatin1String("image")].toObject();
    QCOMPARE(named[QLatin1String("sha256")].toString(), QString::fromLatin1(QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex()));
    QCOMPARE(named[QLatin1String("size")].toInt(), 4096);
}

void TestFlash::interrupt_data()
{
    QTest::addColumn<bool>("transferring");
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<int>("withinMs");
    QTest::addColumn<QString>("says"); // the device's outcome, as the operator reads it
    QTest::addColumn<bool>("frozenPlant"); // the plant database's server stopped (SIGSTOP) first
    QTest::addColumn<bool>("afterLast"); // the signal after the last device, while its rows wait for the frozen server
    QTest::newRow("Ctrl-C while probing: stops at once") << false << int(SIGINT) << 130 << 2000 << "Прибор 2: НЕ обновлён: остановлено оператором" << false << false;
    QTest::newRow("Ctrl-C during the transfer: only the second one abandons")
        << true << int(SIGINT) << 130 << 2000 << "НЕ обновлён: запись прервана оператором: прошивка в приборе неполная" << false << false;
    QTest::newRow("SIGTERM during the transfer: abandons at once")
        << true << int(SIGTERM) << 128 + SIGTERM << 2000 << "НЕ обновлён: запись прервана сигналом SIGTERM (остановка системой)" << false << false;
    QTest::newRow("SIGHUP while probing") << false << int(SIGHUP) << 128 + SIGHUP << 2000 << "НЕ обновлён: остановлено сигналом SIGHUP (закрыт терминал)" << false << false;
    // The cabinet drops every connection: Ctrl-C comes in the second's pause before a retry.
    QTest::newRow("Ctrl-C in the pause before a retry") << false << int(SIGINT) << 130 << 500
                                                        << "НЕ обновлён: остановлено оператором перед попыткой 3 из 3; попытка 2: " << false << false;
    QTest::newRow("SIGTERM while the last plant copy waits") << true << int(SIGTERM) << 128 + SIGTERM << 1000 << "Прибор 2: обновлён" << true << true;
    QTest::newRow("SIGTERM with the plant database frozen") << false << int(SIGTERM) << 128 + SIGTERM << 1000
                                                            << "НЕ обновлён: остановлено сигналом SIGTERM (остановка системой)" << true << false;
}

void TestFlash::interrupt()
{
    QFETCH(bool, transferring);
    QFETCH(int, signalNumber);
    QFETCH(int, exitCode);
    QFETCH(int, withinMs);
    QFETCH(QString, says);
    QFETCH(bool, frozenPlant);
    QFETCH(bool, afterLast);
    const bool retrying = withinMs < 1000;
    PgServer plant;
    QVERIFY2(!frozenPlant || plant.start(), qPrintable(plant.why()));
    QStringList device{QStringLiteral("--tcp"), QStringLiteral("0"), QStringLiteral("--baud"), QStringLiteral("19200")};
    if (!transferring)
        device << QStringLiteral("--start-after") << QStringLiteral("1000000");
    if (retrying)
        device << QStringLiteral("--drop-connections") << QStringLiteral("100");
    DevSim sim(device);
    QVERIFY2(sim.start(), qPrintable(sim.output()));
    QTemporaryDir dir;
    const QString logPath = dir.filePath(QStringLiteral("flash.log"));
    Flash flash;
    const QString reportPath = dir.filePath(QStringLiteral("report.json"));
    flash.start(QStringList{QStringLiteral("--eth"), QStringLiteral("127.0.0.1:%1").arg(sim.tcpPort()), QStringLiteral("--device"), QStringLiteral("2"),
                            QStringLiteral("--log"), logPath, QStringLiteral("--report"), reportPath, m_images.write(firmwareImage(afterLast ? 4096 : 131072))}
                + (frozenPlant ? QStringList{QStringLiteral("--plant-db"), plant.url()} : QStringList()));
    QString out;
    const QString waitFor = transferring ? QStringLiteral("Соединение с прибором установлено")
                          : retrying   ? QStringLiteral("попытка 2 из 3: не удалось")
                                       : QStringLiteral("Попытка соединения 2");
    QTRY_VERIFY_WITH_TIMEOUT((out += flash.out()).contains(waitFor), 10000);

    if (transferring && signalNumber == SIGINT) {
        ::kill(pid_t(flash.process.processId()), SIGINT);
        QString err;
        QTRY_VERIFY2((err += flash.err()).contains(QStringLiteral("Ctrl-C ещё раз")), qPrintable(err + flash.out()));
        QVERIFY(!flash.process.waitForFinished(1000));
    }
    // Its connection stays open and answers nothing: the end row's copy waits for it forever.
    QVERIFY(!frozenPlant || plant.freeze(true));
    QTRY_VERIFY_WITH_TIMEOUT(!afterLast || (out += flash.out()).contains(says), 10000);
    QElapsedTimer clock;
    clock.start();
    ::kill(pid_t(flash.process.processId()), signalNumber);
    QCOMPARE(flash.finish(5000), exitCode);
    QVERIFY2(clock.elapsed() < withinMs, qPrintable(QString::number(clock.elapsed())));
    if (!retrying)
        QCOMPARE(sim.waitForExit(3000), afterLast ? 0 : 1);
    const QByteArray outcome = afterLast ? "updated" : "interrupted";
    QFile log(logPath);
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = log.readAll().trimmed().split('\n');
    // The batch's end, then the ledger's head as the batch leaves it.
    // Stopped, whenever it came: recorded as interrupted, never as failed; the report states the exit code.
    QVERIFY2(lines.join('\n').contains("device 2: run over: " + outcome + ": "), lines.mid(lines.size() - 4).join('\n').constData());
    QFile reportFile(reportPath);
    QVERIFY(reportFile.open(QIODevice::ReadOnly));
    const QJsonObject report = QJsonDocument::fromJson(reportFile.readAll()).object();
    QCOMPARE(report[QLatin1String("exitCode")].toInt(), exitCode);
    QCOMPARE(report[QLatin1String("devices")].toArray().at(0)[QLatin1String("outcome")].toString(), QString::fromLatin1(outcome));
    // Rows the plant was not seen to take are not said to be there.
    QCOMPARE(report[QLatin1String("plant")][QLatin1String("state")].toString(), frozenPlant ? QStringLiteral("away") : QString());
    const QByteArray end = lines.mid(lines.size() - 3).join('\n');
    QVERIFY2(lines.size() > 2 && end.contains(afterLast ? "batch over: 1 updated, 0 not updated" : "batch over: 0 updated, 1 not updated, interrupted"), end.constData());
    QVERIFY2(lines.constLast().contains(" ends at row "), lines.constLast().constData());
    out += flash.out();
    QVERIFY2(out.count(says) == 1, qPrintable(out));
}

void TestFlash::planLines_data()
{
    QTest::addColumn<QString>("plan");
    QTest::addColumn<QString>("links"); // each joined link as "name: devices", or the error's start
    QTest::newRow("both kinds, comments, blank lines")
        << "# plant\n\neth 127.0.0.1:4041 2-4   # hall 1\nserial /dev/ttyUSB0 7\n" << "127.0.0.1:4041: 2,3,4; /dev/ttyUSB0: 7";
    QTest::newRow("same cabinet twice, default port written out") << "eth 127.0.0.1 2\neth 127.0.0.1:4040 5,6" << "127.0.0.1:4040: 2,5,6";
    QTest::newRow("same serial port by name and by path") << "serial ttyUSB0 1\nserial /dev/ttyUSB0 3" << "ttyUSB0: 1,3";
    QTest::newRow("IPv6 cabinet") << "eth [::1]:4041 9" << "[::1]:4041: 9";
    QTest::newRow("unknown link kind") << "eth 127.0.0.1 2\ntcp 127.0.0.1 2" << "plan.txt:2: ";
    QTest::newRow("port beyond 65535") << "\n\neth 127.0.0.1:70000 2" << "plan.txt:3: ";
    QTest::newRow("device 256") << "serial /dev/ttyS0 256" << "plan.txt:1: ";
    QTest::newRow("no devices") << "eth 127.0.0.1" << "plan.txt:1: ";
    QTest::newRow("a word too many") << "serial /dev/ttyS0 2 3" << "plan.txt:1: ";
    QTest::newRow("host name") << "eth cabinet.local 2" << "plan.txt:1: ";
    QTest::newRow("a device twice on one line") << "serial /dev/ttyS0 2,2" << "plan.txt:1: прибор 2";
    QTest::newRow("a device twice on one link") << "eth 127.0.0.1 2-4\n\neth 127.0.0.1:4040 3" << "прибор 3 на связи 127.0.0.1:4040 указан дважды: plan.txt:1 и plan.txt:3";
    QTest::newRow("a line of 4096 characters") << QStringLiteral("eth 127.0.0.1 2 #").leftJustified(4096, QLatin1Char('x')) << "127.0.0.1:4040: 2";
    QTest::newRow("a line of 4097 characters") << QStringLiteral("eth 127.0.0.1 2 #").leftJustified(4097, QLatin1Char('x')) << "plan.txt:1: строка длиннее 4096";
    QTest::newRow("one cabinet, once as an IPv4-mapped IPv6 address") << "eth [::ffff:127.0.0.1]:4041 2\neth 127.0.0.1:4041 3" << "127.0.0.1:4041: 2,3";
    QTest::newRow("a scope that reads as a path") << "eth [fe80::1%lo/x]:4040 2" << "plan.txt:1: неверная зона IPv6-адреса";
    QTest::newRow("one interface by its name and its number") << "eth [fe80::1%lo]:4040 2\neth [fe80::1%1]:4040 3" << "[fe80::1%lo]:4040: 2,3";
    QTest::newRow("any address, not a cabinet's") << "eth 0.0.0.0 2" << "plan.txt:1: адрес шкафа \"0.0.0.0\" - не адрес одного шкафа";
    QTest::newRow("an address with a leading zero, octal to Qt") << "eth 127.0.0.010 2" << "plan.txt:1: IP адрес шкафа \"127.0.0.010\" записан неоднозначно";
    QTest::newRow("one serial port by two paths") << "serial /dev/null 1\nserial /dev/./null 3" << "/dev/null: 1,3";
    QTest::newRow("a device on one port by two paths") << "serial /dev/null 1\nserial /dev/../dev/null 1" << "прибор 1 на связи /dev/null указан дважды";
    QTest::newRow("escape sequence echoed escaped")
        << "serial /dev/ttyS0 \x1b[2J" << "plan.txt:1: неверные номера приборов \"\\x1b[2J\"";
}

void TestFlash::planLines()
{
    QFETCH(QString, plan);
    QFETCH(QString, links);
    QList<LinkPlan> parsed;
    QString error;
    QList<LinkPlan> joined;
    const bool ok = parsePlan(plan, QStringLiteral("plan.txt"), &parsed, &error) && joinSameLinks(parsed, &joined, &error);
    if (links.startsWith(QLatin1String("plan.txt:")) || links.startsWith(QStringLiteral("прибор"))) {
        QVERIFY(!ok);
        QVERIFY2(error.startsWith(links), qPrintable(error));
        return;
    }
    QVERIFY2(ok, qPrintable(error));
    QStringList shown;
    for (const LinkPlan &link : qAsConst(joined)) {
        QStringList devices;
        for (int device : link.devices)
            devices << QString::number(device);
        shown << link.name() + QStringLiteral(": ") + devices.join(QLatin1Char(','));
    }
    QCOMPARE(shown.join(QStringLiteral("; ")), links);
}

namespace {

// A plan file for the given cabinets of one emulator, each with the given devices.
QString writePlan(QTemporaryDir &dir, const DevSim &sim, const QStringList &devices)
{
    QFile file(dir.filePath(QStringLiteral("plan.txt")));
    if (!file.open(QIODevice::WriteOnly))
        return QString();
    for (int i = 0; i < devices.size(); ++i)
        file.write(QStringLiteral("eth 127.0.0.1:%1 %2\n").arg(sim.tcpPort(i)).arg(devices.at(i)).toUtf8());
    return file.fileName();
}

// When each cabinet stored its first and last block, from the emulator's --verbose lines.
QVector<QPair<QTime, QTime>> blockSpans(const QString &output, int cabinets)
{
    QVector<QPair<QTime, QTime>> spans(cabinets);
    const QRegularExpression stored(QStringLiteral("^(\\S+)  \\[127\\.0\\.0\\.1:(\\d+)\\] block \\d+ \\(number \\d+\\) stored"),
                                    QRegularExpression::MultilineOption);
    QStringList ports;
    for (auto it = stored.globalMatch(output); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        if (!ports.contains(match.captured(2)))
            ports << match.captured(2);
        const int cabinet = int(ports.indexOf(match.captured(2)));
        if (cabinet >= cabinets)
            continue;
        const QTime at = QTime::fromString(match.captured(1), QStringLiteral("HH:mm:ss.zzz"));
        if (!spans[cabinet].first.isValid())
            spans[cabinet].first = at;
        spans[cabinet].second = at;
    }
    return spans;
}

} // namespace

// Two cabinets, each paced as a 19200-baud bus: their transfers overlap in time.
void TestFlash::linksRunInParallel()
{
    DevSim sim({QStringLiteral("--tcp"), QStringLiteral("0"), QStringLiteral("--tcp"), QStringLiteral("0"), QStringLiteral("--baud"),
                QStringLiteral("19200"), QStringLiteral("--verbose")});
    QVERIFY2(sim.start(), qPrintable(sim.output()));
    QTemporaryDir dir;
    Flash flash;
    flash.start({QStringLiteral("--plan"), writePlan(dir, sim, {QStringLiteral("2"), QStringLiteral("2")}), m_images.write(firmwareImage(4096))});
    QCOMPARE(flash.finish(), 0);
    QCOMPARE(sim.waitForExit(), 0);

    const auto spans = blockSpans(sim.output(), 2);
    for (const auto &span : spans)
        QVERIFY2(span.first.isValid() && span.second.isValid(), qPrintable(sim.output()));
    QVERIFY2(spans.at(0).first < spans.at(1).second && spans.at(1).first < spans.at(0).second,
             qPrintable(QStringLiteral("cabinet 1 %1-%2, cabinet 2 %3-%4")
                            .arg(spans.at(0).first.toString(), spans.at(0).second.toString(), spans.at(1).first.toString(), spans.at(1).second.toString())));
}

// Two cabinets with device 2 each; device 5 is on neither bus and gives no answer. The report
// tells each device's outcome and which image it was.
void TestFlash::reportOfABatch()
{
    DevSim sim({QStringLiteral("--tcp"), QStringLiteral("0"), QStringLiteral("--tcp"), QStringLiteral("0"), QStringLiteral("--keep-running")});
    QVERIFY2(sim.start(), qPrintable(sim.output()));
    QTemporaryDir dir;
    const QByteArray image = firmwareImage(4096);
    const QString imagePath = m_images.write(image);
    const QString reportPath = dir.filePath(QStringLiteral("report.json"));
    Flash flash;
    flash.start({QStringLiteral("--plan"), writePlan(dir, sim, {QStringLiteral("2"), QStringLiteral("5,2")}), QStringLiteral("--keep-going"),
                 QStringLiteral("--answer-timeout"), QStringLiteral("1"), QStringLiteral("--report"), reportPath, QStringLiteral("--operator"),
                 QStringLiteral("Иванов И. И."), QStringLiteral("--plant-db"), QStringLiteral("postgresql://qa:s3cret@127.0.0.1:1/plant"), imagePath});
    QCOMPARE(flash.finish(), 1);

    QFile file(reportPath);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QJsonObject report = QJsonDocument::fromJson(file.readAll()).object();
    QCOMPARE(report[QLatin1String("image")][QLatin1String("sha256")].toString(),
             QString::fromLatin1(QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex()));
    QCOMPARE(report[QLatin1String("image")][QLatin1String("size")].toInt(), 4096);
    QStringList devices;
    for (const QJsonValue &device : report[QLatin1String("devices")].toArray()) {
        const QString port = device[QLatin1String("link")].toString().section(QLatin1Char(':'), -1);
        // The last code of a device given up on depends on where the run was when it ended.
        const QString outcome = device[QLatin1String("outcome")].toString();
        devices << QStringLiteral("%1/%2 %3 %4 %5")
                       .arg(port == QString::number(sim.tcpPort(0)) ? 1 : 2)
                       .arg(device[QLatin1String("device")].toInt())
                       .arg(outcome)
                       .arg(outcome == QLatin1String("updated") ? device[QLatin1String("status")].toInt() : 0)
                       .arg(device[QLatin1String("bytesAcknowledged")].toInt());
        const QString start = device[QLatin1String("start")].toString();
        QVERIFY2(start.endsWith(QLatin1Char('Z')) && QDateTime::fromString(start, Qt::ISODateWithMs).isValid(), qPrintable(start));
        QVERIFY(device[QLatin1String("durationSeconds")].toDouble() > 0);
    }
    // In plan order, whatever order they ended in.
    QCOMPARE(devices, (QStringList{QStringLiteral("1/2 updated 2 4096"), QStringLiteral("2/5 no answer 0 0"),
                                   QStringLiteral("2/2 updated 2 4096")}));
    for (const char *key : {"version", "station", "operator", "commandLine"})
        QVERIFY2(!report[QLatin1String(key)].toVariant().toString().isEmpty() || report[QLatin1String(key)].isArray(), key);
    QCOMPARE(report[QLatin1String("operator")].toString(), QStringLiteral("Иванов И. И."));
    // The plant database's password is not written down.
    const QString commandLine = report[QLatin1String("commandLine")].toVariant().toStringList().join(QLatin1Char(' '));
    QVERIFY2(commandLine.contains(QStringLiteral("postgresql://qa:***@127.0.0.1:1/plant")) && !commandLine.contains(QStringLiteral("s3cret")), qPrintable(commandLine));
    QCOMPARE(report[QLatin1String("devices")].toArray().at(1)[QLatin1String("attempts")].toArray().size(), 3);

    // Exactly the device that was not updated, on its link.
    const QString rerunPath = dir.filePath(QStringLiteral("rerun.json"));
    Flash rerun;
    rerun.start({QStringLiteral("--rerun-failed"), reportPath, QStringLiteral("--retries"), QStringLiteral("0"), QStringLiteral("--answer-timeout"),
                 QStringLiteral("1"), QStringLiteral("--report"), rerunPath, imagePath});
    QCOMPARE(rerun.finish(), 1);
    QFile rerunFile(rerunPath);
    QVERIFY(rerunFile.open(QIODevice::ReadOnly));
    const QJsonArray rerunDevices = QJsonDocument::fromJson(rerunFile.readAll()).object()[QLatin1String("devices")].toArray();
    QCOMPARE(rerunDevices.size(), 1);
    QCOMPARE(rerunDevices[0][QLatin1String("link")].toString(), QStringLiteral("127.0.0.1:%1").arg(sim.tcpPort(1)));
    QCOMPARE(rerunDevices[0][QLatin1String("device")].toInt(), 5);
}

// Ctrl-C while two links probe: both stop at once, and the report says so.
void TestFlash::interruptTwoLinks()
{
    DevSim sim({QStringLiteral("--tcp"), QStringLiteral("0"), QStringLiteral("--tcp"), QStringLiteral("0"), QStringLiteral("--start-after"),
                QStringLiteral("1000000")});
    QVERIFY2(sim.start(), qPrintable(sim.output()));
    QTemporaryDir dir;
    const QString reportPath = dir.filePath(QStringLiteral("report.json"));
    Flash flash;
    flash.start({QStringLiteral("--plan"), writePlan(dir, sim, {QStringLiteral("2"), QStringLiteral("2")}), QStringLiteral("--report"), reportPath,
                 m_images.write(firmwareImage(4096))});
    QString out;
    QTRY_VERIFY_WITH_TIMEOUT((out += flash.out()).count(QStringLiteral("Попытка соединения 2")) == 2, 10000);

    QElapsedTimer clock;
    clock.start();
    ::kill(pid_t(flash.process.processId()), SIGINT);
    QCOMPARE(flash.finish(5000), 130);
    QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
    QFile file(reportPath);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QJsonArray devices = QJsonDocument::fromJson(file.readAll()).object()[QLatin1String("devices")].toArray();
    QCOMPARE(devices.size(), 2);
    for (const QJsonValue &device : devices)
        QCOMPARE(device[QLatin1String("outcome")].toString(), QStringLiteral("interrupted"));
}

// The port opens only for members of its group: the flasher names the remedy.
// Thirty cabinets on a terminal of 80×24: the live area stays on the screen, the first links in
// it, and when the batch is over the scrollback holds each device's outcome once and nothing of
// the live area.
void TestFlash::hallOnOneTerminal()
{
    const QString tmux = QStandardPaths::findExecutable(QStringLiteral("tmux"));
    if (tmux.isEmpty())
        QSKIP("tmux is not installed (make test-deps installs it)");
    constexpr int Cabinets = 30;
    QStringList simArguments{QStringLiteral("--baud"), QStringLiteral("19200"), QStringLiteral("--device"), QStringLiteral("2")};
    for (int i = 0; i < Cabinets; ++i)
        simArguments << QStringLiteral("--tcp") << QStringLiteral("0");
    DevSim sim(simArguments);
    QVERIFY2(sim.start(), qPrintable(sim.output()));
    QString plan;
    for (int i = 0; i < Cabinets; ++i)
        plan += QStringLiteral("eth 127.0.0.1:%1 2\n").arg(sim.tcpPort(i));
    QTemporaryDir dir;
    const QString socket = dir.filePath(QStringLiteral("tmux"));
    const auto run = [&](const QStringList &arguments) {
        QProcess process;
        // The flashers in the terminal lock their cabinets in the tests' folder too.
        process.setProcessEnvironment(flashEnvironment());
        process.start(tmux, QStringList{QStringLiteral("-S"), socket} + arguments);
        process.waitForFinished();
        return QString::fromUtf8(process.readAllStandardOutput());
    };
    const QString command = QStringLiteral("'%1' --plan '%2' --records none '%3'; echo \"exit $?\"; sleep 600")
                                .arg(QStringLiteral(FLASH_PATH), m_images.write(plan.toUtf8()), m_images.write(firmwareImage(4096)));
    const auto stopTmux = qScopeGuard([&] { run({QStringLiteral("kill-server")}); });
    run({QStringLiteral("new-session"), QStringLiteral("-d"), QStringLiteral("-x"), QStringLiteral("80"), QStringLiteral("-y"), QStringLiteral("24"), command});
    const auto screen = [&] { return run({QStringLiteral("capture-pane"), QStringLiteral("-p"), QStringLiteral("-J")}); };
    // Progress on the screen: the first link among the live lines, the rest in one line, and
    // each live line within 80 columns with its time left.
    const auto crowdedArea = [&] {
        const QString now = screen();
        const QStringList live = now.split(QLatin1Char('\n')).filter(QStringLiteral("бл/с"));
        return now.contains(QStringLiteral("[127.0.0.1:%1]").arg(sim.tcpPort(0))) && now.contains(QStringLiteral("\nещё ")) && !live.isEmpty()
               && std::all_of(live.cbegin(), live.cend(), [](const QString &line) { return line.size() <= 80 && line.contains(QStringLiteral("осталось")); });
    };
    QTRY_VERIFY_WITH_TIMEOUT(crowdedArea(), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(screen().contains(QStringLiteral("exit ")), 60000);
    const QString history = run({QStringLiteral("capture-pane"), QStringLiteral("-p"), QStringLiteral("-J"), QStringLiteral("-S"), QStringLiteral("-")});
    QVERIFY2(history.contains(QStringLiteral("exit 0")), qPrintable(history));
    QCOMPARE(history.count(QStringLiteral("Прибор 2: обновлён")), Cabinets);
    for (const QString &line : history.split(QLatin1Char('\n')))
        QVERIFY2(!line.contains(QStringLiteral("бл/с")) && !line.contains(QStringLiteral("Попытка")) && !line.startsWith(QStringLiteral("ещё ")),
                 qPrintable(line));
}

void TestFlash::portWithoutPermission()
{
    DevSim sim({QStringLiteral("--pty")});
    QVERIFY2(sim.start(), qPrintable(sim.output()));
    QTemporaryDir dir;
    QVERIFY(QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther));
    QFile image(dir.filePath(QStringLiteral("image.bin")));
    QVERIFY(image.open(QIODevice::WriteOnly));
    image.write(firmwareImage(4096));
    image.close();
    QVERIFY(image.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
    QVERIFY(QFile::setPermissions(sim.where(), QFileDevice::Permissions()));

    QStringList command{QStringLiteral(FLASH_PATH), QStringLiteral("--serial"), sim.where(), QStringLiteral("--device"), QStringLiteral("2"),
                        QStringLiteral("--records"), QStringLiteral("none"), image.fileName()};
    // Permission bits do not stop root: run the flasher as nobody.
    if (::geteuid() == 0) {
        const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
        if (setpriv.isEmpty())
            QSKIP("running as root without setpriv");
        command = QStringList{setpriv, QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups")} + command;
    }
    Flash flash;
    flash.process.start(command.takeFirst(), command);
    QCOMPARE(flash.finish(), 1);
    const QString err = flash.err();
    QVERIFY2(err.contains(QStringLiteral("нет прав на порт %1").arg(sim.where())) && err.contains(QStringLiteral("dialout")), qPrintable(err));
}

void TestFlash::oneFlasherPerLink_data()
{
    QTest::addColumn<bool>("serial");
    QTest::addColumn<bool>("firstDied");
    QTest::addColumn<bool>("otherTmpdir");
    QTest::newRow("held by a running flasher") << false << false << false;
    QTest::newRow("held, the second with a TMPDIR of its own") << false << false << true;
    QTest::newRow("serial port held, the second through a symlink") << true << false << false;
    QTest::newRow("left by a flasher that died") << false << true << false;
}

// A second flasher never opens a link the first one drives, by whatever path it names it; a
// dead one's lock, and the file it leaves, block nothing.
void TestFlash::oneFlasherPerLink()
{
    QFETCH(bool, serial);
    QFETCH(bool, firstDied);
    QFETCH(bool, otherTmpdir);
    DevSim sim((serial ? QStringList{QStringLiteral("--pty")} : QStringList{QStringLiteral("--tcp"), QStringLiteral("0")})
               + QStringList{QStringLiteral("--keep-running"), QStringLiteral("--start-after"), QStringLiteral("1000000")});
    QVERIFY2(sim.start(), qPrintable(sim.output()));
    QTemporaryDir dir;
    const QString alias = dir.filePath(QStringLiteral("ttyALIAS"));
    QVERIFY(!serial || QFile::link(sim.where(), alias));
    const auto link = [&](const QString &port) {
        return QStringList{serial ? QStringLiteral("--serial") : QStringLiteral("--eth"), port, QStringLiteral("--device"), QStringLiteral("2"),
                           QStringLiteral("--retries"), QStringLiteral("0"), QStringLiteral("--answer-timeout")};
    };
    const QString port = serial ? sim.where() : QStringLiteral("127.0.0.1:%1").arg(sim.tcpPort());
    const QString image = m_images.write(firmwareImage(4096));
    Flash first;
    first.start(link(port) + QStringList{QStringLiteral("60"), image});
    QString out;
    QTRY_VERIFY_WITH_TIMEOUT((out += first.out()).contains(QStringLiteral("Попытка соединения 1")), 10000);
    if (firstDied) {
        first.process.kill();
        QVERIFY(first.process.waitForFinished());
    }

    Flash second;
    if (otherTmpdir) {
        QProcessEnvironment environment = flashEnvironment();
        environment.insert(QStringLiteral("TMPDIR"), dir.path());
        second.process.setProcessEnvironment(environment);
    }
    second.start(link(serial ? alias : port) + QStringList{QStringLiteral("1"), QStringLiteral("--report"), dir.filePath(QStringLiteral("r.json")), image});
    QCOMPARE(second.finish(), 1);
    const QString err = second.err();
    QCOMPARE(err.contains(QStringLiteral("связь %1 занята").arg(serial ? alias : port)), !firstDied);
    // The kernel names the holder, for a port as for a cabinet.
    QCOMPARE(err.contains(QStringLiteral("PID %1, пользователь").arg(first.process.processId())), !firstDied);
    QFile report(dir.filePath(QStringLiteral("r.json")));
    QVERIFY(report.open(QIODevice::ReadOnly));
    const QString outcome = QJsonDocument::fromJson(report.readAll()).object()[QLatin1String("devices")].toArray().at(0)[QLatin1String("outcome")].toString();
    QCOMPARE(outcome, firstDied ? QStringLiteral("no answer") : QStringLiteral("not started"));
    // A device that never started is on record too, with the reason.
    Flash history;
    history.start({QStringLiteral("--history"), QStringLiteral("--link"), serial ? alias : port, QStringLiteral("--outcome"), QStringLiteral("not started"),
                   QStringLiteral("--csv")});
    QCOMPARE(history.finish(), 0);
    const QString rows = history.out();
    QCOMPARE(parseCsv(rows).size(), firstDied ? 1 : 2);
    QCOMPARE(rows.contains(QStringLiteral("занята")), !firstDied);
    // A connection of the second would have waited at the cabinet until the first had closed.
    first.process.kill();
    first.process.waitForFinished();
    if (serial)
        return;
    const QString second2 = QStringLiteral("connection 2 from the programmer");
    if (firstDied) {
        QTRY_VERIFY(sim.currentOutput().contains(second2));
    } else {
        QTRY_VERIFY(sim.currentOutput().contains(QStringLiteral("summary")));
        QVERIFY2(!sim.currentOutput().contains(second2), qPrintable(sim.output()));
    }
}

void TestFlash::hostileLockFolder_data()
{
    QTest::addColumn<QString>("setup"); // run in the private /run/lock before the flasher; "as" runs a command as nobody
    QTest::addColumn<QString>("during"); // run while the flasher works, when given
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("said");
    QTest::addColumn<QString>("after"); // what a stat of the planted file then shows
    QTest::newRow("a symlink to root's file") << "as ln -s /run/lock/secret $L" << "" << 1
                                              << "символьная ссылка (владелец nobody); по ссылкам блокировки не ходят" << "secret: 600 6";
    QTest::newRow("a hard link") << "as sh -c 'echo x > /run/lock/mine && ln /run/lock/mine '$L" << "" << 1
                                 << "жёсткая ссылка: у файла 2 имени (владелец nobody)" << "secret: 600 6";
    QTest::newRow("a FIFO") << "as mkfifo $L" << "" << 1 << "не обычный файл (владелец nobody)" << "secret: 600 6";
    QTest::newRow("the folder writable by all, not sticky") << "chmod 0777 /run/lock" << "" << 1
                                                            << "папка блокировок /run/lock не годится: в неё могут писать другие пользователи (права 0777)" << "secret: 600 6";
    QTest::newRow("another user's lock file, not held") << "as sh -c 'echo x > '$L" << "" << 0 << "" << "lock: nobody 644 2";
    QTest::newRow("held by another user, a forged holder in it")
        << "as sh -c 'printf \"\\033]0;pwned\\007vorlex-flash (PID 1, пользователь root)\" > '$L; as flock $L sleep 30 & "
           "until ! flock -n $L true; do :; done"
        << "" << 1 << "\"flock\" (PID " << "secret: 600 6";
    QTest::newRow("the lock file replaced between devices") << "" << "until grep -q 'Попытка соединения 1' /run/lock/out 2>/dev/null; do :; done; rm $L; : > $L" << 1
                                                            << "удалён или заменён, пока связь была у этого vorlex-flash" << "secret: 600 6";
}

// Another user of the station plants links, files and FIFOs where root's flasher keeps its cabinet
// locks, or holds one itself: the flasher follows nothing, writes nothing of theirs, names the
// holder as the kernel knows it, and a refused lock leaves the link's devices not started.
void TestFlash::hostileLockFolder()
{
    QFETCH(QString, setup);
    QFETCH(QString, during);
    QFETCH(int, code);
    QFETCH(QString, said);
    QFETCH(QString, after);
    if (::geteuid() != 0)
        QSKIP("needs root, to play a second user in a private /run/lock");
    if (QProcess::execute(QStringLiteral("unshare"), {QStringLiteral("-m"), QStringLiteral("true")}) != 0)
        QSKIP("no private mount namespace here (unshare -m)");
    DevSim sim({QStringLiteral("--tcp"), QStringLiteral("0"), QStringLiteral("--device"), QStringLiteral("3"), QStringLiteral("--keep-running")});
    QVERIFY2(sim.start(), qPrintable(sim.output()));
    const QString image = m_images.write(firmwareImage(4096));
    const QString flash = QStringLiteral("\"$FLASH\" --eth 127.0.0.1:%1 --device %2 --retries 0 --answer-timeout 2 --keep-going --records none \"$IMAGE\"")
                              .arg(sim.tcpPort()).arg(during.isEmpty() ? QStringLiteral("3") : QStringLiteral("2,3"));
    const QString script = QStringLiteral("mount -t tmpfs -o mode=1777 tmpfs /run/lock || exit 99; as() { setpriv --reuid=65534 --regid=65534 --clear-groups \"$@\"; }; "
                                          "L=/run/lock/vorlex-flash-cabinet-127.0.0.1-%1.lock; printf secret > /run/lock/secret; chmod 600 /run/lock/secret; %2\n"
                                          "%3 > /run/lock/out 2>&1 & flasher=$!; %4\nwait $flasher; code=$?; cat /run/lock/out; echo \"secret: $(stat -c '%a %s' /run/lock/secret)\"; "
                                          "echo \"lock: $(stat -c '%U %a %s' $L)\"; exit $code")
                               .arg(sim.tcpPort()).arg(setup, flash, during);
    Flash run;
    QProcessEnvironment environment = flashEnvironment();
    environment.remove(QStringLiteral("VORLEX_FLASH_LOCK_DIR"));
    environment.insert(QStringLiteral("FLASH"), QStringLiteral(FLASH_PATH));
    environment.insert(QStringLiteral("IMAGE"), image);
    run.process.setProcessEnvironment(environment);
    run.process.start(QStringLiteral("unshare"), {QStringLiteral("-m"), QStringLiteral("--propagation"), QStringLiteral("private"), QStringLiteral("sh"),
                                                  QStringLiteral("-c"), script});
    const int exit = run.finish(60000);
    const QString out = run.out() + run.err();
    QCOMPARE(exit, code);
    QVERIFY2(out.contains(said) && out.contains(after), qPrintable(out));
    // Nothing of what the other user wrote reaches the terminal as it is.
    QVERIFY2(!out.contains(QLatin1Char('\x1b')) && !out.contains(QStringLiteral("PID 1,")), qPrintable(out));
    // A refused lock opens no connection: the cabinet saw only the flasher that had the link.
    const QString connected = QStringLiteral("connection 1 from the programmer");
    if (code == 0 || !during.isEmpty())
        QTRY_VERIFY(sim.currentOutput().contains(connected));
    else
        QVERIFY(!sim.currentOutput().contains(connected));
}

void TestFlash::listPortsAsJson()
{
    Flash flash;
    flash.start({QStringLiteral("--list-ports"), QStringLiteral("--json")});
    QCOMPARE(flash.finish(), 0);
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(flash.process.readAllStandardOutput(), &error);
    QVERIFY2(document.isArray(), qPrintable(error.errorString()));
    QStringList listed;
    for (const QJsonValue &port : document.array()) {
        listed << port[QLatin1String("name")].toString();
        for (const char *key : {"location", "description", "manufacturer", "serialNumber", "vendorId", "productId"})
            QVERIFY2(port.toObject().contains(QLatin1String(key)), key);
    }
    QStringList expected;
    for (const QSerialPortInfo &port : QSerialPortInfo::availablePorts())
        expected << port.portName();
    QCOMPARE(listed, expected);
}

void TestFlash::ledger_data()
{
    QTest::addColumn<QString>("tamper"); // SQL run on a copy of the ledger, then verified
    QTest::addColumn<QString>("verdict");
    QTest::addColumn<QString>("reader"); // who reads the ledger: empty, its writer; "nobody", a user who may only read it
    QTest::addColumn<bool>("held"); // the tampering connection stays open while the ledger is verified, its -wal unmerged
    // Each attempt is two rows: its start, and its end.
    QTest::newRow("untouched") << QString() << QStringLiteral("цепочка цела, строк: 8; сходится с отчётами: 2") << QString() << false;
    QTest::newRow("untouched, read by a user who may only read it") << QString() << QStringLiteral("цепочка цела, строк: 8") << "nobody" << false;
    QTest::newRow("a row changed by a writer still at it") << "UPDATE attempts SET label = 'WO-8' WHERE id = 4" << QStringLiteral("строка 4 ") << "" << true;
    QTest::newRow("a row changed by a writer still at it, read by another user") << "UPDATE attempts SET label = 'WO-8' WHERE id = 4"
                                                                              << QStringLiteral("строка 4 ") << "nobody" << true;
    QTest::newRow("a row changed") << "UPDATE attempts SET outcome = 'updated' WHERE id = 1" << QStringLiteral("строка 1") << QString() << false;
    QTest::newRow("a row removed") << "DELETE FROM attempts WHERE id = 2" << QStringLiteral("удалена или вставлена") << QString() << false;
    QTest::newRow("a row inserted") << "INSERT INTO attempts SELECT 9, batch, label, station, operator, program_version, link, device, attempt, "
                                       "outcome, status, message, bytes_acknowledged, retransmissions, started_at, ended_at, image_path, "
                                       "image_size, image_sha256, previous_hash, row_hash, kind, start_row, ledger_id, machine, boot, pid, process_start, "
                                       "hash_version, detail FROM attempts WHERE id = 1"
                                    << QStringLiteral("удалена или вставлена") << QString() << false;
    QTest::newRow("an end given another start") << "UPDATE attempts SET start_row = 3 WHERE start_row = 1" << QStringLiteral(") изменена") << QString() << false;
    // Every field is in the hash: each of these alone breaks it.
    QTest::newRow("the label changed") << "UPDATE attempts SET label = 'WO-8' WHERE id = 4" << QStringLiteral("строка 4 ") << QString() << false;
    QTest::newRow("the operator changed") << "UPDATE attempts SET operator = 'nobody' WHERE id = 4" << QStringLiteral("строка 4 ") << QString() << false;
    QTest::newRow("the start moved") << "UPDATE attempts SET started_at = '2026-01-01T00:00:00.000Z' WHERE id = 4" << QStringLiteral("строка 4 ") << QString() << false;
    QTest::newRow("the image's hash changed") << "UPDATE attempts SET image_sha256 = lower(image_sha256) || '0' WHERE id = 4" << QStringLiteral("строка 4 ") << QString() << false;
    QTest::newRow("the bytes acknowledged changed") << "UPDATE attempts SET bytes_acknowledged = 4095 WHERE id = 4" << QStringLiteral("строка 4 ") << QString() << false;
    QTest::newRow("the writer's process changed") << "UPDATE attempts SET process_start = '1' WHERE id = 4" << QStringLiteral("строка 4 ") << QString() << false;
    QTest::newRow("the identity changed") << "UPDATE attempts SET ledger_id = 'x'" << QStringLiteral("строка 1 ") << QString() << false;
    // Cut at the end: the chain is whole, its head is not; with the head rewritten too, the
    // reports' heads are what is left to tell.
    QTest::newRow("the last rows removed") << "DELETE FROM attempts WHERE id >= 7" << QStringLiteral("кончается не там, где его заголовок") << QString() << false;
    QTest::newRow("every row removed") << "DELETE FROM attempts" << QStringLiteral("строк 0, последняя 0, а по заголовку строк 8") << QString() << false;
    QTest::newRow("the last rows removed, the head rewritten")
        << "DELETE FROM attempts WHERE id >= 7; UPDATE ledger_info SET value = '6' WHERE key IN ('head_rows', 'head_row'); "
           "UPDATE ledger_info SET value = (SELECT row_hash FROM attempts WHERE id = 6) WHERE key = 'head_hash'"
        << QStringLiteral("не держит конец цепочки, который видел отчёт") << QString() << false;
}

// Two flashers write one ledger at once, each device after a retry; the history reads back as
// CSV, and the chain tells any later change.
void TestFlash::ledger()
{
    QFETCH(QString, tamper);
    QFETCH(QString, verdict);
    QFETCH(QString, reader);
    QFETCH(bool, held);
    if (!reader.isEmpty() && ::geteuid() != 0)
        QSKIP("needs root, to read as a second user");
    if (!reader.isEmpty() && QProcess::execute(QStringLiteral("unshare"), {QStringLiteral("-m"), QStringLiteral("true")}) != 0)
        QSKIP("no private mount namespace here (unshare -m)");
    // Each cabinet's first update: block 2 sent again, then the line drops after block 3; the second
    // goes through, with block 2 sent again once more.
    DevSim sim({QStringLiteral("--tcp"), QStringLiteral("0"), QStringLiteral("--tcp"), QStringLiteral("0"), QStringLiteral("--keep-running"),
                QStringLiteral("--nak-block"), QStringLiteral("2"), QStringLiteral("--drop-after"), QStringLiteral("3"), QStringLiteral("--drop-sessions"),
                QStringLiteral("1")});
    QVERIFY2(sim.start(), qPrintable(sim.output()));
    QTemporaryDir dir;
    const QString records = dir.filePath(QStringLiteral("records.sqlite"));
    const QString image = m_images.write(firmwareImage(4096));
    Flash flashes[2];
    QStringList reports;
    for (int i = 0; i < 2; ++i) {
        reports << dir.filePath(QStringLiteral("report-%1.json").arg(i));
        flashes[i].start({QStringLiteral("--eth"), QStringLiteral("127.0.0.1:%1").arg(sim.tcpPort(i)), QStringLiteral("--device"), QStringLiteral("2"),
                          QStringLiteral("--records"), records, QStringLiteral("--label"), i == 0 ? QStringLiteral("=WO-7, \"rush\"") : QStringLiteral("-2+3"), QStringLiteral("--report"),
                          reports.constLast(), image});
    }
    for (Flash &flash : flashes)
        QCOMPARE(flash.finish(), 0);
    // The report after a retry: the device's figures are its last attempt's, each attempt its own.
    QFile reportFile(reports.constFirst());
    QVERIFY(reportFile.open(QIODevice::ReadOnly));
    const QJsonObject device = QJsonDocument::fromJson(reportFile.readAll()).object()[QLatin1String("devices")].toArray().at(0).toObject();
    const QJsonArray attempts = device[QLatin1String("attempts")].toArray();
    QCOMPARE(attempts.size(), 2);
    QCOMPARE(attempts.at(0)[QLatin1String("outcome")].toString() + QLatin1Char(' ') + attempts.at(1)[QLatin1String("outcome")].toString(),
             QStringLiteral("failed updated"));
    QCOMPARE(device[QLatin1String("bytesAcknowledged")].toInt(), 4096);
    QCOMPARE(attempts.at(0)[QLatin1String("bytesAcknowledged")].toInt(), 384);
    // ... but blocks sent again are counted over every attempt.
    QCOMPARE(device[QLatin1String("retransmissions")].toInt(), 2);

    // Reads leave the folder as they found it, and need no more than leave to read it.
    QVERIFY(reader.isEmpty() || QFile::setPermissions(dir.path(), QFile::permissions(dir.path()) | QFile::ReadOther | QFile::ExeOther));
    const auto read = [&](Flash &flash, const QStringList &arguments) {
        if (reader.isEmpty())
            return flash.start(arguments);
        flash.process.start(QStringLiteral("unshare"), QStringList{QStringLiteral("-m"), QStringLiteral("runuser"), QStringLiteral("-u"), reader,
                                                                   QStringLiteral("--"), QStringLiteral(FLASH_PATH)} + arguments);
    };
    const auto listing = [&] { return QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot); };
    const QStringList found = listing();
    Flash history;
    read(history, {QStringLiteral("--history"), QStringLiteral("--records"), records, QStringLiteral("--csv"), QStringLiteral("--device"), QStringLiteral("2")});
    QCOMPARE(history.finish(), 0);
    const QList<QStringList> rows = parseCsv(history.out());
    QCOMPARE(rows.size(), 5);
    QStringList outcomes;
    QList<QDateTime> starts;
    QHash<QString, qint64> pause; // link: from its first attempt's end to its second's start
    const auto column = [&](const QStringList &row, const char *name) { return row.at(rows.constFirst().indexOf(QLatin1String(name))); };
    for (const QStringList &row : rows.mid(1)) {
        const QDateTime at = QDateTime::fromString(column(row, column(row, "attempt") == QLatin1String("1") ? "end" : "start"), Qt::ISODateWithMs);
        pause[column(row, "link")] += column(row, "attempt") == QLatin1String("1") ? -at.toMSecsSinceEpoch() : at.toMSecsSinceEpoch();
        QCOMPARE(row.size(), rows.constFirst().size());
        // Quoted for CSV, and a spreadsheet is not to read it as a formula.
        const QString label = row.at(rows.constFirst().indexOf(QStringLiteral("label")));
        QVERIFY2(label == QStringLiteral("'=WO-7, \"rush\"") || label == QStringLiteral("'-2+3"), qPrintable(label));
        outcomes << row.at(rows.constFirst().indexOf(QStringLiteral("attempt"))) + QLatin1Char(' ') + row.at(rows.constFirst().indexOf(QStringLiteral("outcome")));
        starts << QDateTime::fromString(row.at(rows.constFirst().indexOf(QStringLiteral("start"))), Qt::ISODateWithMs);
    }
    outcomes.sort();
    QCOMPARE(outcomes, (QStringList{QStringLiteral("1 failed"), QStringLiteral("1 failed"), QStringLiteral("2 updated"), QStringLiteral("2 updated")}));
    // A second's pause before another attempt, and little more.
    for (const qint64 ms : qAsConst(pause))
        QVERIFY2(ms > 800 && ms < 1200, qPrintable(QString::number(ms)));
    // The filters to the millisecond, a time in another offset included: from a second attempt's
    // start (inclusive), until it (exclusive); not-updated is every outcome but updated.
    std::sort(starts.begin(), starts.end());
    const QDateTime second = starts.at(2);
    const QString inMoscow = second.toOffsetFromUtc(3 * 3600).toString(Qt::ISODateWithMs);
    const int fromSecond = int(std::count_if(starts.cbegin(), starts.cend(), [&](const QDateTime &start) { return start >= second; }));
    for (const auto &[filter, expected] : {std::pair<QStringList, int>{{QStringLiteral("--since"), inMoscow}, fromSecond},
                                           {{QStringLiteral("--until"), second.toString(Qt::ISODateWithMs)}, 4 - fromSecond},
                                           {{QStringLiteral("--outcome"), QStringLiteral("not-updated")}, 2},
                                           // each device's latest: the two second attempts, both updated
                                           {{QStringLiteral("--latest"), QStringLiteral("--outcome"), QStringLiteral("not-updated")}, 0}}) {
        Flash filtered;
        read(filtered, QStringList{QStringLiteral("--history"), QStringLiteral("--records"), records, QStringLiteral("--csv")} + filter);
        QCOMPARE(filtered.finish(), 0);
        QCOMPARE(parseCsv(filtered.out()).size() - 1, expected);
    }
    QCOMPARE(listing(), found);

    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("tamper"));
        db.setDatabaseName(records);
        QVERIFY(tamper.isEmpty() || db.open());
        for (const QString &statement : tamper.split(QStringLiteral("; "), Qt::SkipEmptyParts))
            QVERIFY2(QSqlQuery(db).exec(statement), qPrintable(statement));
        if (!held)
            db.close();
        const QStringList before = listing();
        Flash verify;
        read(verify, QStringList{QStringLiteral("--verify-records"), QStringLiteral("--records"), records} + reports);
        QCOMPARE(verify.finish(), tamper.isEmpty() ? 0 : 1);
        const QString said = verify.out();
        QVERIFY2(said.contains(verdict), qPrintable(said + verify.err()));
        QCOMPARE(listing(), before);
    }
    QSqlDatabase::removeDatabase(QStringLiteral("tamper"));
}

// A flasher killed mid-transfer, as by a power cut: its attempt is on record (in progress while
// it lives, unfinished once it is gone), the chain stays whole, and the next flasher to write
// closes the attempt, saying so once.
void TestFlash::crashMidTransfer()
{
    DevSim sim({QStringLiteral("--tcp"), QStringLiteral("0"), QStringLiteral("--tcp"), QStringLiteral("0"), QStringLiteral("--baud"),
                QStringLiteral("19200"), QStringLiteral("--keep-running")});
    QVERIFY2(sim.start(), qPrintable(sim.output()));
    QTemporaryDir dir;
    const QString records = dir.filePath(QStringLiteral("records.sqlite"));
    const auto run = [&](const QStringList &arguments, QString *out = nullptr) {
        Flash flash;
        // Another lock folder, as a second station's: whether an attempt lives is not the folder's to say.
        QProcessEnvironment elsewhere = flashEnvironment();
        elsewhere.insert(QStringLiteral("VORLEX_FLASH_LOCK_DIR"), dir.path());
        flash.process.setProcessEnvironment(elsewhere);
        flash.start(QStringList{QStringLiteral("--records"), records} + arguments);
        const int code = flash.finish();
        if (out)
            *out = flash.out() + flash.err();
        return code;
    };
    const auto outcomes = [&](const QString &only = QString()) {
        QString out;
        run(QStringList{QStringLiteral("--history"), QStringLiteral("--csv")} + (only.isEmpty() ? QStringList() : QStringList{QStringLiteral("--outcome"), only}), &out);
        const QList<QStringList> rows = parseCsv(out);
        QStringList said;
        for (const QStringList &row : rows.mid(1))
            said << row.at(rows.constFirst().indexOf(QStringLiteral("outcome")));
        return said;
    };
    const QString doomedLink = QStringLiteral("127.0.0.1:%1").arg(sim.tcpPort(0));
    Flash doomed;
    doomed.start({QStringLiteral("--records"), records, QStringLiteral("--eth"), doomedLink, QStringLiteral("--device"), QStringLiteral("2"),
                  m_images.write(firmwareImage(131072))});
    QString out;
    QTRY_VERIFY_WITH_TIMEOUT((out += doomed.out()).contains(QStringLiteral("Соединение с прибором установлено")), 10000);
    QCOMPARE(outcomes(), QStringList{QStringLiteral("in progress")});
    const QStringList other{QStringLiteral("--eth"), QStringLiteral("127.0.0.1:%1").arg(sim.tcpPort(1)), QStringLiteral("--device"), QStringLiteral("2"),
                            m_images.write(firmwareImage(4096))};
    // A second writer while the first still sends: the live attempt is left alone.
    QCOMPARE(run(other, &out), 0);
    QVERIFY2(!out.contains(QStringLiteral("не закончена")), qPrintable(out));
    QCOMPARE(outcomes(), (QStringList{QStringLiteral("in progress"), QStringLiteral("updated")}));
    QCOMPARE(outcomes(QStringLiteral("in progress")), QStringList{QStringLiteral("in progress")});
    QVERIFY(outcomes(QStringLiteral("unfinished")).isEmpty());
    doomed.process.kill();
    QVERIFY(doomed.process.waitForFinished());
    QCOMPARE(outcomes(), (QStringList{QStringLiteral("unfinished"), QStringLiteral("updated")}));
    // As the history says it, after the liveness check.
    QCOMPARE(outcomes(QStringLiteral("unfinished")), QStringList{QStringLiteral("unfinished")});
    QVERIFY(outcomes(QStringLiteral("in progress")).isEmpty());
    QCOMPARE(run({QStringLiteral("--verify-records")}, &out), 0);
    QVERIFY2(out.contains(QStringLiteral("строк: 3")), qPrintable(out));

    QCOMPARE(run(other, &out), 0);
    // Said once, and nothing said of a cause nobody saw.
    QVERIFY2(out.count(QStringLiteral("не закончена: vorlex-flash той партии закончил работу или потерял журнал")) == 1
                 && out.contains(QStringLiteral("прибора 2 на связи %1").arg(doomedLink)) && !out.contains(QStringLiteral("kill")),
             qPrintable(out));
    QCOMPARE(outcomes(), (QStringList{QStringLiteral("unfinished"), QStringLiteral("updated"), QStringLiteral("updated")}));
    QCOMPARE(outcomes(QStringLiteral("unfinished")), QStringList{QStringLiteral("unfinished")});
    QCOMPARE(run({QStringLiteral("--verify-records")}, &out), 0);
    QVERIFY2(out.contains(QStringLiteral("строк: 6")), qPrintable(out));

    // A ledger that refuses every row: no attempt starts without its record, and the exit code says so.
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("refuse"));
        db.setDatabaseName(records);
        QVERIFY(db.open() && QSqlQuery(db).exec(QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON attempts BEGIN SELECT RAISE(ABORT, 'refused'); END")));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("refuse"));
    QCOMPARE(run({QStringLiteral("--eth"), QStringLiteral("127.0.0.1:%1").arg(sim.tcpPort(1)), QStringLiteral("--device"), QStringLiteral("2"),
                  m_images.write(firmwareImage(4096))}, &out), 4);
    QVERIFY2(out.contains(QStringLiteral("НЕ обновлён: не начат: попытка 1 не начата: её начало не записано в журнал")), qPrintable(out));
}

void TestFlash::terminalWidthUnknown_data()
{
    QTest::addColumn<QByteArray>("columns");
    QTest::addColumn<int>("width");
    QTest::newRow("COLUMNS unset") << QByteArray() << 80;
    QTest::newRow("COLUMNS 132") << QByteArray("132") << 132;
    QTest::newRow("COLUMNS 0") << QByteArray("0") << 80;
    QTest::newRow("COLUMNS not a number") << QByteArray("wide") << 80;
    QTest::newRow("COLUMNS with a leading zero") << QByteArray("010") << 10;
}

// A terminal that tells no width (a serial console says 0 columns, a pipe nothing) is as wide as
// COLUMNS says, else 80: never 0, which would cut every live line to nothing.
void TestFlash::terminalWidthUnknown()
{
    QFETCH(QByteArray, columns);
    QFETCH(int, width);
    if (::isatty(STDOUT_FILENO))
        QSKIP("standard output is a terminal with a width of its own");
    const QByteArray saved = qgetenv("COLUMNS");
    const auto restore = qScopeGuard([&] { saved.isNull() ? qunsetenv("COLUMNS") : qputenv("COLUMNS", saved); });
    columns.isNull() ? qunsetenv("COLUMNS") : qputenv("COLUMNS", columns);
    QCOMPARE(platform::terminalSize().columns, width);
}

void TestFlash::processLiveness_data()
{
    QTest::addColumn<QString>("change"); // what of this process's identity is changed
    QTest::addColumn<int>("liveness");
    QTest::newRow("this process") << "" << int(platform::Liveness::Alive);
    QTest::newRow("its process id, used again by a later process") << "started" << int(platform::Liveness::Dead);
    QTest::newRow("an earlier boot") << "boot" << int(platform::Liveness::Dead);
    QTest::newRow("another machine") << "machine" << int(platform::Liveness::Unknown);
    QTest::newRow("a process gone") << "gone" << int(platform::Liveness::Dead);
    QTest::newRow("a record without the start") << "unrecorded" << int(platform::Liveness::Unknown);
}

// Whether an attempt's flasher still runs, from what its start row records of it alone.
void TestFlash::processLiveness()
{
    QFETCH(QString, change);
    QFETCH(int, liveness);
    platform::ProcessIdentity process = platform::currentProcess();
    QVERIFY(!process.machine.isEmpty() && !process.boot.isEmpty() && !process.started.isEmpty());
    if (change == QLatin1String("started"))
        process.started += QLatin1Char('1');
    else if (change == QLatin1String("boot"))
        process.boot = QStringLiteral("5eddd72f-0000-48ef-89f6-0848fdedadfe");
    else if (change == QLatin1String("machine"))
        process.machine = QStringLiteral("3d1219c7c4c5404aaa1f6d2a48adfda4");
    else if (change == QLatin1String("unrecorded"))
        process.started.clear();
    if (change == QLatin1String("gone")) {
        QProcess gone;
        gone.start(QStringLiteral("true"), QStringList());
        QVERIFY(gone.waitForStarted());
        process.pid = gone.processId();
        QVERIFY(gone.waitForFinished());
    }
    QCOMPARE(int(platform::processLiveness(process)), liveness);
}

void TestFlash::plantDatabase_data()
{
    QTest::addColumn<QString>("setup"); // run by the plant's administrator once the schema is there; empty: the plant away, then back
    QTest::addColumn<QString>("role"); // the station's role in the URL, with its password; empty: the administrator's
    QTest::addColumn<bool>("lockHeld"); // a role that may only read holds the flasher's schema lock meanwhile
    QTest::addColumn<QString>("state"); // the report's plant state
    QTest::addColumn<QString>("says"); // once among the batch's warnings, and in the report's cause
    QTest::addColumn<int>("history"); // --history's exit code, and --sync-records's
    QTest::addColumn<int>("sync");
    QTest::newRow("away during a batch, then back") << QString() << QString() << false << QString() << QString() << 0 << 0;
    const QString reader = QStringLiteral("CREATE ROLE reader LOGIN; GRANT SELECT ON ALL TABLES IN SCHEMA public TO reader");
    QTest::newRow("a wrong password") << "CREATE ROLE sec LOGIN PASSWORD 'right'" << "sec:Zq9" << false << "refused" << "password authentication failed" << 1 << 1;
    QTest::newRow("a database of another program") << "DROP VIEW device_state; DROP TABLE attempts, vorlex_schema, status_codes; CREATE TABLE attempts (id int)"
                                                   << "" << false << "refused" << "не база завода" << 2 << 1;
    QTest::newRow("a newer schema") << "UPDATE vorlex_schema SET version = 3" << "" << false << "refused" << "по схеме версии 3" << 2 << 1;
    QTest::newRow("a role that may only read") << reader << "reader" << false << "refused" << "роль reader может только читать" << 0 << 1;
    QTest::newRow("a reader holds the schema lock") << reader << "" << true << "copied" << "" << 0 << 0;
    QTest::newRow("a reader holds the schema lock, the schema needs a change") << reader + QStringLiteral("; ALTER TABLE attempts DROP COLUMN process_start")
                                                                            << "" << true << "away" << "её держит роль reader" << 0 << 1;
}

// The plant database away during a batch: the batch goes on, and the rows arrive once later. A
// plant that refuses the station is said to be so, with the cause; none of it holds a batch or a
// read up.
void TestFlash::plantDatabase()
{
    QFETCH(QString, setup);
    PgServer plant;
    QVERIFY2(plant.start(), qPrintable(plant.why()));
    if (!setup.isEmpty()) {
        QFETCH(QString, role);
        QFETCH(bool, lockHeld);
        QFETCH(QString, state);
        QFETCH(QString, says);
        QFETCH(int, history);
        QFETCH(int, sync);
        QTemporaryDir dir;
        const QStringList records{QStringLiteral("--records"), dir.filePath(QStringLiteral("records.sqlite")), QStringLiteral("--plant-db")};
        // The schema, made by the administrator's station, from a ledger of its own.
        {
            Ledger ledger;
            QString error;
            QVERIFY2(ledger.open(dir.filePath(QStringLiteral("records.sqlite")), &error), qPrintable(error));
        }
        Flash make;
        make.start(records + QStringList{plant.url(), QStringLiteral("--sync-records")});
        QCOMPARE(make.finish(), 0);
        plantSql(plant, setup.split(QStringLiteral("; ")));
        const QString url = role.isEmpty() ? plant.url() : QString(plant.url()).replace(QStringLiteral("flash@"), role + QLatin1Char('@'));
        QSqlDatabase holder = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("holder"));
        if (lockHeld) {
            holder.setHostName(QUrlQuery(QUrl(url)).queryItemValue(QStringLiteral("host"), QUrl::FullyDecoded));
            holder.setUserName(QStringLiteral("reader"));
            holder.setDatabaseName(QStringLiteral("postgres"));
            const QByteArray key = QCryptographicHash::hash("vorlex-flash link schema", QCryptographicHash::Sha256);
            QVERIFY(holder.open() && QSqlQuery(holder).exec(QStringLiteral("SELECT pg_advisory_lock(%1)").arg(qFromBigEndian<qint64>(key.constData()))));
        }
        DevSim sim({QStringLiteral("--tcp"), QStringLiteral("0")});
        QVERIFY2(sim.start(), qPrintable(sim.output()));
        const QString reportPath = dir.filePath(QStringLiteral("report.json"));
        Flash batch;
        batch.start(records + QStringList{url, QStringLiteral("--eth"), QStringLiteral("127.0.0.1:%1").arg(sim.tcpPort()), QStringLiteral("--device"),
                                          QStringLiteral("2"), QStringLiteral("--report"), reportPath, m_images.write(firmwareImage(4096))});
        // The ledger is the record: the batch's code is its own.
        QCOMPARE(batch.finish(), 0);
        const QString err = batch.err();
        QFile reportFile(reportPath);
        QVERIFY(reportFile.open(QIODevice::ReadOnly));
        const QByteArray reportText = reportFile.readAll();
        const QJsonObject said = QJsonDocument::fromJson(reportText).object()[QLatin1String("plant")].toObject();
        QVERIFY2(said[QLatin1String("state")].toString() == state, reportText.constData());
        QVERIFY2((says.isEmpty() || err.count(says) == 1) && err.count(QStringLiteral("отказала")) == int(state == QLatin1String("refused"))
                     && !err.contains(QStringLiteral("не ответила")) && !(err + QString::fromUtf8(reportText)).contains(QStringLiteral("Zq9")),
                 qPrintable(err));
        QVERIFY2(said[QLatin1String("cause")].toString().contains(says), qPrintable(said[QLatin1String("cause")].toString()));
        for (const auto &[verb, code] : {std::pair<QString, int>{QStringLiteral("--history"), history}, {QStringLiteral("--sync-records"), sync}}) {
            Flash read;
            read.start(records + QStringList{url, verb});
            QCOMPARE(read.finish(), code);
            QVERIFY2(read.err().contains(code == 0 ? QString() : says), qPrintable(read.err()));
        }
        holder.close();
        holder = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("holder"));
        return;
    }
    plant.stop();
    DevSim sim({QStringLiteral("--tcp"), QStringLiteral("0")});
    QVERIFY2(sim.start(), qPrintable(sim.output()));
    QTemporaryDir dir;
    const QStringList records{QStringLiteral("--records"), dir.filePath(QStringLiteral("records.sqlite")), QStringLiteral("--plant-db"), plant.url()};
    Flash batch;
    batch.start(records + QStringList{QStringLiteral("--eth"), QStringLiteral("127.0.0.1:%1").arg(sim.tcpPort()), QStringLiteral("--device"),
                                      QStringLiteral("2"), m_images.write(firmwareImage(4096))});
    QCOMPARE(batch.finish(), 0);
    const QString warning = batch.err();
    // One line: a Russian sentence, then the driver's own words after a colon.
    QVERIFY2(warning.count(QLatin1Char('\n')) == 1 && warning.contains(QRegularExpression(QStringLiteral("база завода .* недоступна; .*--sync-records: \\S"))),
             qPrintable(warning));

    // A read of a source that cannot be reached is 1; of one that holds no records, 2.
    Flash unreachable;
    unreachable.start({QStringLiteral("--history"), QStringLiteral("--plant-db"), plant.url()});
    QCOMPARE(unreachable.finish(), 1);
    QVERIFY2(plant.start(), qPrintable(plant.why()));
    Flash empty;
    empty.start({QStringLiteral("--history"), QStringLiteral("--plant-db"), plant.url()});
    QCOMPARE(empty.finish(), 2);
    QVERIFY2(empty.err().contains(QStringLiteral("нет таблиц журнала")), qPrintable(empty.err()));
    // The attempt's start and end, once, however often the copy is asked for.
    for (const char *copied : {"строк: 2", "строк: 0"}) {
        Flash sync;
        sync.start(records + QStringList{QStringLiteral("--sync-records")});
        QCOMPARE(sync.finish(), 0);
        const QString said = sync.out();
        QVERIFY2(said.contains(QString::fromUtf8(copied)), qPrintable(said + sync.err()));
    }
    Flash history;
    history.start({QStringLiteral("--history"), QStringLiteral("--plant-db"), plant.url(), QStringLiteral("--json")});
    QCOMPARE(history.finish(), 0);
    const QJsonArray rows = QJsonDocument::fromJson(history.process.readAllStandardOutput()).array();
    QCOMPARE(rows.size(), 1);
    QCOMPARE(rows.at(0)[QLatin1String("outcome")].toString(), QStringLiteral("updated"));

    // Another station (its own folder of lock files) while the first probes.
    DevSim silent({QStringLiteral("--tcp"), QStringLiteral("0"), QStringLiteral("--start-after"), QStringLiteral("1000000")});
    QVERIFY2(silent.start(), qPrintable(silent.output()));
    const QStringList link{QStringLiteral("--eth"), QStringLiteral("127.0.0.1:%1").arg(silent.tcpPort()), QStringLiteral("--device"), QStringLiteral("2"),
                           QStringLiteral("--retries"), QStringLiteral("0"), QStringLiteral("--plant-db"), plant.url(), QStringLiteral("--records"), QStringLiteral("none")};
    Flash first;
    first.start(link + QStringList{QStringLiteral("--station"), QStringLiteral("hall-1"), m_images.write(firmwareImage(4096))});
    QString out;
    QTRY_VERIFY_WITH_TIMEOUT((out += first.out()).contains(QStringLiteral("Попытка соединения 1")), 10000);
    Flash second;
    QProcessEnvironment elsewhere = flashEnvironment();
    elsewhere.insert(QStringLiteral("VORLEX_FLASH_LOCK_DIR"), dir.path());
    second.process.setProcessEnvironment(elsewhere);
    second.start(link + QStringList{QStringLiteral("--station"), QStringLiteral("hall-2"), m_images.write(firmwareImage(4096))});
    QCOMPARE(second.finish(), 1);
    const QString err = second.err();
    QVERIFY2(err.contains(QStringLiteral("vorlex-flash hall-1")) && err.contains(QStringLiteral("по базе завода"))
                 && err.count(QStringLiteral("без журнала в базу завода ничего не копируется")) == 1,
             qPrintable(err));
    first.process.kill();
    first.process.waitForFinished();

    // The server freezes during the first device: the second waits for its lock no longer than
    // the deadline, then goes on under the station's own lock, said once.
    DevSim two({QStringLiteral("--tcp"), QStringLiteral("0"), QStringLiteral("--device"), QStringLiteral("2,3"), QStringLiteral("--keep-running")});
    QVERIFY2(two.start(), qPrintable(two.output()));
    Flash frozen;
    frozen.start(records + QStringList{QStringLiteral("--eth"), QStringLiteral("127.0.0.1:%1").arg(two.tcpPort()), QStringLiteral("--device"),
                                       QStringLiteral("2,3"), m_images.write(firmwareImage(131072))});
    out.clear();
    QTRY_VERIFY_WITH_TIMEOUT((out += frozen.out()).contains(QStringLiteral("Соединение с прибором установлено")), 10000);
    QVERIFY(plant.freeze(true));
    QCOMPARE(frozen.finish(20000), 0);
    QCOMPARE(frozen.err().count(QStringLiteral("не ответила за 5 с")), 1);
}

// A ledger restored from a backup, a plant database rebuilt, and rows changed on either side:
// none of it goes by without a word, and nothing is lost.
void TestFlash::restoredLedger()
{
    PgServer plant;
    QVERIFY2(plant.start(), qPrintable(plant.why()));
    DevSim sim({QStringLiteral("--tcp"), QStringLiteral("0"), QStringLiteral("--keep-running")});
    QVERIFY2(sim.start(), qPrintable(sim.output()));
    QTemporaryDir dir;
    const QString records = dir.filePath(QStringLiteral("records.sqlite"));
    const QString image = m_images.write(firmwareImage(1024));
    const auto run = [&](const QStringList &arguments, QString *said) {
        Flash flash;
        flash.start(QStringList{QStringLiteral("--records"), records} + arguments);
        const int code = flash.finish();
        *said = flash.out() + flash.err();
        return code;
    };
    const QStringList batch{QStringLiteral("--plant-db"), plant.url(), QStringLiteral("--eth"), QStringLiteral("127.0.0.1:%1").arg(sim.tcpPort()),
                            QStringLiteral("--device"), QStringLiteral("2"), image};
    const QStringList verify{QStringLiteral("--verify-records"), QStringLiteral("--plant-db"), plant.url()};
    QString said;
    QCOMPARE(run(batch, &said), 0);
    QVERIFY(QFile::copy(records, dir.filePath(QStringLiteral("backup.sqlite"))));
    QCOMPARE(run(batch, &said), 0);
    QVERIFY(QFile::remove(records) && QFile::copy(dir.filePath(QStringLiteral("backup.sqlite")), records));
    // The plant holds rows 3 and 4 of this ledger; the restored one ends at 2, and writes its
    // own rows 3 and 4 while the plant is away: they keep the identity they were written under.
    plant.stop();
    QCOMPARE(run(batch, &said), 0);
    QVERIFY2(plant.start(), qPrintable(plant.why()));
    QCOMPARE(run({QStringLiteral("--sync-records"), QStringLiteral("--plant-db"), plant.url()}, &said), 0);
    QVERIFY2(said.count(QStringLiteral("восстановлен из копии")) == 1 && said.contains(QStringLiteral("до 4, а журнал сходится с ней только до строки 2")),
             qPrintable(said));
    // The restore itself is a row of the chain, copied like any other.
    QCOMPARE(plantSql(plant, {QStringLiteral("SELECT count(*) FROM attempts")}).toInt(), 5);
    QCOMPARE(run(verify, &said), 1);
    QVERIFY2(said.contains(QStringLiteral("строки 3-4")) && said.contains(QStringLiteral("не подтверждено")), qPrintable(said));
    QCOMPARE(run({QStringLiteral("--acknowledge-restore"), QStringLiteral("--operator"), QStringLiteral("Петров")}, &said), 0);
    // The restore and its acknowledgement are rows of the chain: neither can go unseen.
    for (const char *kind : {"restore", "acknowledgement"}) {
        const QString forged = dir.filePath(QLatin1String(kind));
        QVERIFY(QFile::copy(records, forged));
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QLatin1String(kind));
            db.setDatabaseName(forged);
            QVERIFY(db.open() && QSqlQuery(db).exec(QStringLiteral("DELETE FROM attempts WHERE kind = '%1'").arg(QLatin1String(kind))));
        }
        QSqlDatabase::removeDatabase(QLatin1String(kind));
        Flash check;
        check.start({QStringLiteral("--verify-records"), QStringLiteral("--records"), forged});
        QCOMPARE(check.finish(), 1);
    }
    QCOMPARE(run(verify, &said), 0);
    QVERIFY2(said.contains(QStringLiteral("подтверждено: Петров")) && said.contains(QStringLiteral("совпало строк 3, ещё не скопировано 1, расхождений 0, только в базе завода после восстановления из копии 2, только в журнале после восстановления 2")),
             qPrintable(said));

    // Rebuilt empty: every row of the ledger goes back.
    plantSql(plant, {QStringLiteral("DROP VIEW device_state"), QStringLiteral("DROP TABLE attempts, vorlex_schema, status_codes")});
    QCOMPARE(run({QStringLiteral("--sync-records"), QStringLiteral("--plant-db"), plant.url()}, &said), 0);
    QVERIFY2(said.contains(QStringLiteral("строк: 6")), qPrintable(said));
    // A copy cut off before its last row: the next one sends exactly that row.
    plantSql(plant, {QStringLiteral("DELETE FROM attempts WHERE row_id = 6")});
    QCOMPARE(run({QStringLiteral("--sync-records"), QStringLiteral("--plant-db"), plant.url()}, &said), 0);
    QVERIFY2(said.contains(QStringLiteral("строк: 1")), qPrintable(said));
    // Typed for SQL, each device's state in a view with its status's message.
    QCOMPARE(plantSql(plant, {QStringLiteral("SELECT count(*) FROM attempts WHERE started_at > now() - interval '1 hour'")}).toInt(), 6);
    QCOMPARE(plantSql(plant, {QStringLiteral("SELECT status_message FROM device_state")}).toString(),
             QStringLiteral("Файл успешно отправлен, не забудьте проверить параметры и настройки порогов"));
    QVERIFY(!plantSql(plant, {QStringLiteral("SELECT col_description('attempts'::regclass, 16)")}).toString().isEmpty());

    // A row changed in the plant database, and one that the ledger never had.
    plantSql(plant, {QStringLiteral("UPDATE attempts SET row_hash = md5(row_hash) WHERE row_id = 4"),
                     QStringLiteral("INSERT INTO attempts SELECT E'hall\\x1b]0;owned\\x07', ledger, 9, batch, label, operator, program_version, link, device, attempt, "
                                    "outcome, status, message, bytes_acknowledged, retransmissions, started_at, ended_at, image_path, image_size, "
                                    "image_sha256, previous_hash, row_hash FROM attempts WHERE row_id = 3")});
    QCOMPARE(run(verify, &said), 1);
    QVERIFY2(said.contains(QRegularExpression(QStringLiteral("строка 4 .* в базе завода изменена"))) && said.contains(QRegularExpression(QStringLiteral("строка 9 .* нет в журнале")))
                 && said.contains(QStringLiteral("hall\\x1b]0;owned\\x07")),
             qPrintable(said));

    // A mistyped ledger is refused, and nothing is made in its place, by a read or a write.
    for (const QStringList &verb : {QStringList{QStringLiteral("--history")}, QStringList{QStringLiteral("--verify-records")},
                                    QStringList{QStringLiteral("--acknowledge-restore")}, QStringList{QStringLiteral("--sync-records"), QStringLiteral("--plant-db"), plant.url()}}) {
        for (const QString &typo : {QStringLiteral("typo/records.sqlite"), QStringLiteral("typo.sqlite")}) {
            Flash read;
            read.start(verb + QStringList{QStringLiteral("--records"), dir.filePath(typo)});
            QCOMPARE(read.finish(), 2);
            QVERIFY(!QFileInfo::exists(dir.filePath(typo.section(QLatin1Char('/'), 0, 0))));
        }
    }
}

void TestFlash::forgedRecords_data()
{
    QTest::addColumn<QString>("ledgerSql"); // run on the ledger; "rehash" after it: every chain hashed anew, the head too
    QTest::addColumn<QString>("plantSql");
    QTest::addColumn<QString>("command"); // verify (the report), verify-plant, sync, ledger (alone)
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("said");
    QTest::newRow("untouched") << "" << "" << "verify-plant" << 0 << "совпало строк 4, ещё не скопировано 0, расхождений 0";
    QTest::newRow("rows of an earlier version, hashed as it did") << "UPDATE attempts SET hash_version = NULL; rehash" << "" << "ledger" << 0
                                                                  << "цепочка цела, строк: 4";
    QTest::newRow("a plant row changed, its stored hash kept") << "" << "UPDATE attempts SET outcome = 'updated' WHERE row_id = 3" << "verify-plant" << 1
                                                               << "строка 3 (станция hall-2";
    QTest::newRow("a row planted under the next number") << ""
        << "INSERT INTO attempts SELECT station, ledger, 5, batch, label, operator, program_version, link, device, attempt, outcome, status, message, "
           "bytes_acknowledged, retransmissions, started_at, ended_at, image_path, image_size, image_sha256, previous_hash, md5(row_hash) FROM attempts "
           "WHERE row_id = 4" << "sync" << 1 << "это не восстановление журнала";
    QTest::newRow("a row planted beside another under a second station")
        << "" << "INSERT INTO attempts SELECT 'Z', ledger, 2, batch, label, operator, program_version, link, device, attempt, outcome, status, message, "
                 "bytes_acknowledged, retransmissions, started_at, ended_at, image_path, image_size, image_sha256, previous_hash, row_hash FROM attempts "
                 "WHERE row_id = 3" << "verify-plant" << 1 << "есть в базе завода не раз, у станций Z, hall-1";
    QTest::newRow("a station's rows removed from the plant below its last") << "" << "DELETE FROM attempts WHERE station = 'hall-1'" << "verify-plant" << 1
                                                                           << "строки 1 (id журнала";
    QTest::newRow("one valid row planted far ahead") << "" << "a valid row far ahead" << "sync" << 1 << "в базе завода только 1, а строки туда идут подряд";
    QTest::newRow("the plant's last hash changed") << "" << "UPDATE attempts SET row_hash = md5(row_hash) WHERE row_id = 4" << "sync" << 1
                                                   << "это не восстановление журнала";
    QTest::newRow("a row rewritten, every hash after it too") << "UPDATE attempts SET outcome = 'updated' WHERE id = 1; rehash" << "" << "verify-plant"
                                                             << 1 << "в базе завода другая";
    QTest::newRow("a report that names no end of the chain") << "" << "" << "fake-report" << 2 << "не называет конец цепочки журнала";
    QTest::newRow("another station's rows rewritten behind the report") << "UPDATE attempts SET outcome = 'updated' WHERE id = 1; rehash" << ""
                                                                        << "verify" << 1 << "не держит конец цепочки";
    QTest::newRow("the rows given a new identity, hashed anew") << "UPDATE attempts SET ledger_id = 'x'; UPDATE ledger_info SET value = 'x' WHERE key = 'id'; rehash"
                                                                << "" << "verify-plant" << 1 << "которого этот журнал не знает";
    QTest::newRow("the report of the ledger before a new identity") << "UPDATE attempts SET ledger_id = 'x'; UPDATE ledger_info SET value = 'x' WHERE key = 'id'; rehash"
                                                                    << "" << "verify" << 1 << "у журнала больше нет id";
}

// What a forger does with the ledger's file, and a writer of the plant database with its rows.
void TestFlash::forgedRecords()
{
    QFETCH(QString, ledgerSql);
    QFETCH(QString, plantSql);
    QFETCH(QString, command);
    QFETCH(int, code);
    QFETCH(QString, said);
    PgServer plant;
    QVERIFY2(plant.start(), qPrintable(plant.why()));
    DevSim sim({QStringLiteral("--tcp"), QStringLiteral("0"), QStringLiteral("--keep-running")});
    QVERIFY2(sim.start(), qPrintable(sim.output()));
    QTemporaryDir dir;
    const QString records = dir.filePath(QStringLiteral("records.sqlite"));
    const QString report = dir.filePath(QStringLiteral("report.json"));
    for (const char *station : {"hall-1", "hall-2"}) {
        Flash batch;
        batch.start({QStringLiteral("--records"), records, QStringLiteral("--plant-db"), plant.url(), QStringLiteral("--station"), QLatin1String(station),
                     QStringLiteral("--report"), report, QStringLiteral("--eth"), QStringLiteral("127.0.0.1:%1").arg(sim.tcpPort()),
                     QStringLiteral("--device"), QStringLiteral("2"), m_images.write(firmwareImage(1024))});
        QCOMPARE(batch.finish(), 0);
    }
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("forger"));
        db.setDatabaseName(records);
        QVERIFY(db.open());
        for (const QString &statement : ledgerSql.split(QStringLiteral("; "), Qt::SkipEmptyParts)) {
            if (statement != QLatin1String("rehash")) {
                QVERIFY2(QSqlQuery(db).exec(statement), qPrintable(statement));
                continue;
            }
            QSqlQuery rows(db);
            QVERIFY(rows.exec(QStringLiteral("SELECT id, batch, label, station, operator, program_version, link, device, attempt, outcome, status, message, "
                                             "bytes_acknowledged, retransmissions, started_at, ended_at, image_path, image_size, image_sha256, previous_hash, "
                                             "row_hash, kind, start_row, ledger_id, machine, boot, pid, process_start, hash_version, detail FROM attempts ORDER BY id")));
            QHash<QString, QString> last; // station and identity: its last hash
            const RowColumns columns = RowColumns::of(rows.record());
            while (rows.next()) {
                LedgerRow row = ledgerRowFrom(rows, columns);
                row.previousHash = last.value(row.station + QLatin1Char(' ') + row.ledgerId, NoPreviousRow);
                last[row.station + QLatin1Char(' ') + row.ledgerId] = row.rowHash = rowHash(row, row.previousHash);
                QSqlQuery update(db);
                update.prepare(QStringLiteral("UPDATE attempts SET previous_hash = ?, row_hash = ? WHERE id = ?"));
                update.addBindValue(row.previousHash);
                update.addBindValue(row.rowHash);
                update.addBindValue(row.id);
                QVERIFY(update.exec() && QSqlQuery(db).exec(QStringLiteral("UPDATE ledger_info SET value = '%1' WHERE key = 'head_hash'").arg(row.rowHash)));
            }
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("forger"));
    // What a writer of the plant who knows the rules makes: a row whose hash holds.
    if (plantSql == QLatin1String("a valid row far ahead")) {
        LedgerRow row;
        row.station = QStringLiteral("Z");
        row.id = 100;
        row.ledgerId = ::plantSql(plant, {QStringLiteral("SELECT ledger FROM attempts LIMIT 1")}).toString();
        row.outcome = QStringLiteral("updated");
        row.start = row.end = QDateTime(QDate(2026, 1, 1), QTime(0, 0), Qt::UTC);
        plantSql = QStringLiteral("INSERT INTO attempts (station, ledger, row_id, batch, label, operator, program_version, link, device, attempt, outcome, "
                                  "message, bytes_acknowledged, retransmissions, started_at, ended_at, image_path, image_size, image_sha256, previous_hash, "
                                  "row_hash, hash_version) VALUES ('Z', '%1', 100, '', '', '', '', '', 0, 0, 'updated', '', 0, 0, '2026-01-01T00:00:00Z', "
                                  "'2026-01-01T00:00:00Z', '', 0, '', '%2', '%3', 2)").arg(row.ledgerId, NoPreviousRow, rowHash(row, NoPreviousRow));
    }
    if (!plantSql.isEmpty())
        ::plantSql(plant, {plantSql});
    if (command == QLatin1String("fake-report")) {
        QFile fake(report);
        QVERIFY(fake.open(QIODevice::WriteOnly) && fake.write("{\"ledger\": {\"id\": \"") > 0);
        fake.write(::plantSql(plant, {QStringLiteral("SELECT ledger FROM attempts LIMIT 1")}).toString().toLatin1() + "\"}}");
    }
    Flash check;
    check.start(command == QLatin1String("sync") ? QStringList{QStringLiteral("--sync-records"), QStringLiteral("--records"), records, QStringLiteral("--plant-db"), plant.url()}
                : QStringList{QStringLiteral("--verify-records"), QStringLiteral("--records"), records}
                      + (command.contains(QLatin1String("report")) || command == QLatin1String("verify") ? QStringList{report}
                         : command == QLatin1String("ledger") ? QStringList() : QStringList{QStringLiteral("--plant-db"), plant.url()}));
    QCOMPARE(check.finish(), code);
    const QString words = check.out() + check.err();
    QVERIFY2(words.contains(said), qPrintable(words));
    // A conflict is never taken for a restore.
    QVERIFY2(!words.contains(QStringLiteral("восстановлен из копии")), qPrintable(words));
}

// Flashers that start together all find a dead attempt open: only the first to write closes it.
void TestFlash::deadAttemptClosedOnce()
{
    QTemporaryDir dir;
    Ledger first;
    Ledger second;
    QString error;
    QVERIFY2(first.open(dir.filePath(QStringLiteral("records.sqlite")), &error) && second.open(dir.filePath(QStringLiteral("records.sqlite")), &error),
             qPrintable(error));
    LedgerRow row;
    row.kind = QStringLiteral("start");
    row.start = QDateTime::currentDateTimeUtc();
    QVERIFY2(first.append(row, &error, &row.startRow), qPrintable(error));
    row.kind = QStringLiteral("end");
    bool closed[2] = {};
    QVERIFY2(first.closeAttempt(row, &closed[0], &error) && second.closeAttempt(row, &closed[1], &error), qPrintable(error));
    QVERIFY(closed[0] && !closed[1]);
}

QTEST_GUILESS_MAIN(TestFlash)
#include "tst_flash.moc"
