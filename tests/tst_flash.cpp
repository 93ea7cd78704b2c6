#include <QtTest>

#include "devsimprocess.h"
#include "flashprocess.h"
#include "pgserver.h"
#include "platform.h"

#include <QSerialPortInfo>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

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
    void linksRunInParallel_data();
    void linksRunInParallel();
    void reportOfABatch();
    void interruptTwoLinks();
    void interruptWhileALinkWaitsForThePlant();
    void hallOnOneTerminal_data();
    void hallOnOneTerminal();
    void portWithoutPermission();
    void oneFlasherPerLink_data();
    void oneFlasherPerLink();
    void hostileLockFolder_data();
    void hostileLockFolder();
    void listPortsAsJson();
    void processLiveness_data();
    void processLiveness();
    void terminalWidthUnknown_data();
    void terminalWidthUnknown();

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
    QTest::newRow("plan that fails to read") << QStringList{QStringLiteral("--plan"), QStringLiteral("/proc/self/mem"), image} << QStringLiteral("не читается");
    QTest::newRow("endless plan") << QStringList{QStringLiteral("--plan"), QStringLiteral("/dev/zero"), image} << QStringLiteral("больше 1048576 байт");
    const QByteArray otherImage = QByteArrayLiteral(R"({"program": "vorlex-flash", "image": {"sha256": ")") + QByteArray(64, '0')
                                  + R"("}, "devices": [{"link": "127.0.0.1:4040", "device": 2, "outcome": "failed"}]})";
    const QString otherImageReport = m_images.write(otherImage);
    QTest::newRow("re-run with another image") << QStringList{QStringLiteral("--rerun-failed"), otherImageReport, image} << QStringLiteral("не тот образ");
    QTest::newRow("re-run from a file that is not a report") << QStringList{QStringLiteral("--rerun-failed"), image, image} << QStringLiteral("не отчёт");
    // Padded to one byte over 64 MiB: no report vorlex-flash writes, and not read whole.
    QTest::newRow("re-run from a report over 64 MiB")
        << QStringList{QStringLiteral("--rerun-failed"), m_images.write(otherImage + QByteArray(64 * 1024 * 1024 + 1 - otherImage.size(), ' ')), image}
        << QStringLiteral("не отчёт");
    QTest::newRow("jobs beyond 100000") << cabinet + QStringList{QStringLiteral("--jobs"), QStringLiteral("100001"), image} << QStringLiteral("от 1 до 100000");
    QTest::newRow("retries beyond 10") << cabinet + QStringList{QStringLiteral("--retries"), QStringLiteral("11"), image} << QStringLiteral("от 0 до 10");
    QTest::newRow("history from a month 13") << QStringList{QStringLiteral("--history"), QStringLiteral("--since"), QStringLiteral("2026-13-01")}
                                             << QStringLiteral("--since: \"2026-13-01\"");
    QTest::newRow("history over a reversed range") << QStringList{QStringLiteral("--history"), QStringLiteral("--since"), QStringLiteral("2026-12-08"),
                                                                  QStringLiteral("--until"), QStringLiteral("2026-12-07T23:00:00+03:00")}
                                                   << QStringLiteral("не раньше --until");
    QTest::newRow("station with an escape sequence, to sync") << QStringList{QStringLiteral("--sync-records"), QStringLiteral("--records"), image,
                                                                          QStringLiteral("--plant-db"), QStringLiteral("postgresql://127.0.0.1:1/plant"),
                                                                          QStringLiteral("--station"), QStringLiteral("hall\x1b[2J")}
                                                              << QStringLiteral("--station: \"hall\\x1b[2J\" содержит управляющий символ U+001b");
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
    QTest::newRow("devices of the plan and of --device") << QStringList{QStringLiteral("--plan"), plan, dev, QStringLiteral("3"), image} << QStringLiteral("задаёт план");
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
                          QStringLiteral("2-4"), QStringLiteral("--answer-timeout"), QStringLiteral("1"), QStringLiteral("--report"),
                          received.filePath(QStringLiteral("report.json")), m_images.write(image)};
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
    // The device left out says why.
    QFile report(received.filePath(QStringLiteral("report.json")));
    QVERIFY(report.open(QIODevice::ReadOnly));
    QCOMPARE(QJsonDocument::fromJson(report.readAll()).object()[QLatin1String("devices")].toArray().at(2)[QLatin1String("message")].toString(),
             keepGoing ? QStringLiteral("Файл успешно отправлен, не забудьте проверить параметры и настройки порогов")
                       : QStringLiteral("не начат: партия остановилась после неудачи (без --keep-going)"));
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
                       QStringLiteral("device 2: probe 1"), QStringLiteral("answer  1   data[0]= 67"), QStringLiteral("device 2: debug: NAK"),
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
    // The cabinet drops every connection after block 3: Ctrl-C comes in the second's pause before a retry.
    QTest::newRow("Ctrl-C in the pause before a retry") << false << int(SIGINT) << 130 << 500
                                                        << "НЕ обновлён: остановлено оператором перед попыткой 3 из 3; попытка 2: " << false << false;
    QTest::newRow("SIGTERM while the last plant copy waits") << true << int(SIGTERM) << 128 + SIGTERM << 1000 << "Прибор 2: обновлён" << true << true;
    QTest::newRow("Ctrl-C while the last plant copy waits") << true << int(SIGINT) << 130 << 1000 << "Прибор 2: обновлён" << true << true;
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
    // A retry's pause comes after a transfer the cabinet cut short: no transfer is under way then.
    if (!transferring && !retrying)
        device << QStringLiteral("--start-after") << QStringLiteral("1000000");
    if (retrying)
        device << QStringLiteral("--drop-after") << QStringLiteral("3");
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
    // Only a transfer under way asks for Ctrl-C again; one the cabinet cut short is not under way.
    const QString err = flash.err();
    QVERIFY2(!err.contains(QStringLiteral("Ctrl-C ещё раз")), qPrintable(err));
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

void TestFlash::linksRunInParallel_data()
{
    QTest::addColumn<QStringList>("jobs");
    QTest::newRow("every link at once") << QStringList();
    QTest::newRow("--jobs 1: one after the other") << QStringList{QStringLiteral("--jobs"), QStringLiteral("1")};
}

// Two cabinets, each paced as a 19200-baud bus: their transfers overlap in time, unless --jobs
// says one link at a time.
void TestFlash::linksRunInParallel()
{
    QFETCH(QStringList, jobs);
    DevSim sim({QStringLiteral("--tcp"), QStringLiteral("0"), QStringLiteral("--tcp"), QStringLiteral("0"), QStringLiteral("--baud"),
                QStringLiteral("19200"), QStringLiteral("--verbose")});
    QVERIFY2(sim.start(), qPrintable(sim.output()));
    QTemporaryDir dir;
    Flash flash;
    flash.start(jobs + QStringList{QStringLiteral("--plan"), writePlan(dir, sim, {QStringLiteral("2"), QStringLiteral("2")}), m_images.write(firmwareImage(4096))});
    QCOMPARE(flash.finish(), 0);
    QCOMPARE(sim.waitForExit(), 0);

    const auto spans = blockSpans(sim.output(), 2);
    for (const auto &span : spans)
        QVERIFY2(span.first.isValid() && span.second.isValid(), qPrintable(sim.output()));
    QVERIFY2((spans.at(0).first < spans.at(1).second && spans.at(1).first < spans.at(0).second) == jobs.isEmpty(),
             qPrintable(QStringLiteral("cabinet 1 %1-%2, cabinet 2 %3-%4")
                            .arg(spans.at(0).first.toString(), spans.at(0).second.toString(), spans.at(1).first.toString(), spans.at(1).second.toString())));
}

// Two cabinets with device 2 each; device 5 is on neither bus and gives no answer. The report
// tells each device's outcome and which image it was.
void TestFlash::reportOfABatch()
{
    // Paced, so that the first cabinet sends while the second still probes.
    DevSim sim({QStringLiteral("--tcp"), QStringLiteral("0"), QStringLiteral("--tcp"), QStringLiteral("0"), QStringLiteral("--keep-running"),
                QStringLiteral("--baud"), QStringLiteral("19200")});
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
    // Only a device that sends has progress, never the one probing beside it.
    const QString out = flash.out();
    QVERIFY2(!out.contains(QRegularExpression(QStringLiteral("Прибор 5: \\d+%"))) && !out.contains(QLatin1Char('\x1b')), qPrintable(out));

    QFile file(reportPath);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QJsonObject report = QJsonDocument::fromJson(file.readAll()).object();
    QCOMPARE(report[QLatin1String("image")][QLatin1String("sha256")].toString(),
             QString::fromLatin1(QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex()));
    QCOMPARE(report[QLatin1String("image")][QLatin1String("size")].toInt(), 4096);
    QVERIFY(QRegularExpression(QStringLiteral("^\\d{8}-\\d{6}-[0-9a-f]{8}$")).match(report[QLatin1String("batch")].toString()).hasMatch());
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
    const QDateTime began = QDateTime::fromString(report[QLatin1String("start")].toString(), Qt::ISODateWithMs);
    QVERIFY(began.isValid() && QDateTime::fromString(report[QLatin1String("end")].toString(), Qt::ISODateWithMs) > began);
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

// Ctrl-C while one link's next device waits for a frozen plant's word on its lock and the other
// transfers: the waiting link ends once, and the batch waits for the transfer, however late the
// word comes.
void TestFlash::interruptWhileALinkWaitsForThePlant()
{
    PgServer plant;
    QVERIFY2(plant.start(), qPrintable(plant.why()));
    // Device 2 answers on neither cabinet: the first link's device 3 is asked for after its timeout.
    DevSim sim({QStringLiteral("--tcp"), QStringLiteral("0"), QStringLiteral("--tcp"), QStringLiteral("0"), QStringLiteral("--device"), QStringLiteral("3"),
                QStringLiteral("--baud"), QStringLiteral("19200")});
    QVERIFY2(sim.start(), qPrintable(sim.output()));
    QTemporaryDir dir;
    const QString logPath = dir.filePath(QStringLiteral("flash.log"));
    Flash flash;
    flash.start({QStringLiteral("--plan"), writePlan(dir, sim, {QStringLiteral("2,3"), QStringLiteral("3")}), QStringLiteral("--keep-going"),
                 QStringLiteral("--retries"), QStringLiteral("0"), QStringLiteral("--answer-timeout"), QStringLiteral("3"), QStringLiteral("--plant-db"),
                 plant.url(), QStringLiteral("--log"), logPath, m_images.write(firmwareImage(131072))});
    QString out;
    QTRY_VERIFY_WITH_TIMEOUT((out += flash.out()).contains(QStringLiteral("Соединение с прибором установлено")), 10000);
    QVERIFY(plant.freeze(true));
    QFile log(logPath);
    QVERIFY(log.open(QIODevice::ReadOnly));
    QByteArray transcript;
    QTRY_VERIFY_WITH_TIMEOUT((transcript += log.readAll()).contains(QStringLiteral("[127.0.0.1:%1] device 3: waits").arg(sim.tcpPort(0)).toUtf8()), 10000);
    ::kill(pid_t(flash.process.processId()), SIGINT);
    QString err;
    QTRY_VERIFY_WITH_TIMEOUT((err += flash.err()).contains(QStringLiteral("не ответила за 5 с")), 10000);
    QVERIFY2(err.contains(QStringLiteral("Ctrl-C ещё раз")), qPrintable(err));
    QVERIFY(!flash.process.waitForFinished(1000));
    QVERIFY(!(transcript += log.readAll()).contains("batch over"));
    ::kill(pid_t(flash.process.processId()), SIGINT);
    QCOMPARE(flash.finish(5000), 130);
    transcript += log.readAll();
    QVERIFY2(transcript.count("batch over") == 1 && transcript.contains("batch over: 0 updated, 3 not updated, interrupted"), transcript.constData());
}

// The port opens only for members of its group: the flasher names the remedy.
// Thirty cabinets on a terminal of 80×24: the live area stays on the screen, the first links in
// it, and when the batch is over the scrollback holds each device's outcome once and nothing of
// the live area.
void TestFlash::hallOnOneTerminal_data()
{
    QTest::addColumn<int>("cabinets");
    QTest::newRow("a hall of 30 cabinets") << 30;
    QTest::newRow("one cabinet, its lines not crowded") << 1;
}

void TestFlash::hallOnOneTerminal()
{
    QFETCH(int, cabinets);
    const QString tmux = QStandardPaths::findExecutable(QStringLiteral("tmux"));
    if (tmux.isEmpty())
        QFAIL("tmux is not installed (make test-deps installs it)");
    QStringList simArguments{QStringLiteral("--baud"), QStringLiteral("19200"), QStringLiteral("--device"), QStringLiteral("2")};
    for (int i = 0; i < cabinets; ++i)
        simArguments << QStringLiteral("--tcp") << QStringLiteral("0");
    DevSim sim(simArguments);
    QVERIFY2(sim.start(), qPrintable(sim.output()));
    QString plan;
    for (int i = 0; i < cabinets; ++i)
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
    // The report cannot be written: its warning comes after the batch's end, and draws nothing again.
    const QString command = QStringLiteral("echo before; '%1' --plan '%2' --records none --report /dev/full '%3'; echo \"exit $?\"; sleep 600")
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
    if (cabinets > 1)
        QTRY_VERIFY_WITH_TIMEOUT(crowdedArea(), 20000);
    // The crowded line counts only what there is: never "0 идут".
    QString seen;
    QTRY_VERIFY_WITH_TIMEOUT((seen += screen()).contains(QStringLiteral("exit ")), 60000);
    QVERIFY2(!seen.contains(QRegularExpression(QStringLiteral("\\b0 (идут|ждут|готовы)"))), qPrintable(seen));
    const QString history = run({QStringLiteral("capture-pane"), QStringLiteral("-p"), QStringLiteral("-J"), QStringLiteral("-S"), QStringLiteral("-")});
    // The shell's lines before and after the flasher's stay whole: nothing moved up into them.
    QVERIFY2(history.contains(QRegularExpression(QStringLiteral("^exit 3$"), QRegularExpression::MultilineOption)) && history.startsWith(QStringLiteral("before\n")),
             qPrintable(history));
    QCOMPARE(history.count(QStringLiteral("Прибор 2: обновлён")), cabinets);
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
    QTest::newRow("the folder another user's") << "chown nobody /run/lock && chmod 0755 /run/lock" << "" << 1
                                               << "папка блокировок /run/lock не годится: её владелец nobody, а не root" << "secret: 600 6";
    QTest::newRow("another user's lock file, not held") << "as sh -c 'echo x > '$L" << "" << 0 << "" << "lock: nobody 644 2";
    QTest::newRow("held by another user, a forged holder in it")
        << "as sh -c 'printf \"\\033]0;pwned\\007vorlex-flash (PID 1, пользователь root)\" > '$L; as flock $L sleep 30 & "
           "until ! flock -n $L true; do :; done"
        << "" << 1 << "\"flock\" (PID " << "secret: 600 6";
    QTest::newRow("held by a child of a locker that is gone") << "as flock $L sh -c 'sleep 30 &'; until ! flock -n $L true; do :; done" << "" << 1
                                                              << "который этот файл уже не держит" << "secret: 600 6";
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
    QTest::newRow("a process ended, not yet reaped") << "zombie" << int(platform::Liveness::Dead);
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
    const pid_t zombie = change == QLatin1String("zombie") ? ::fork() : -1;
    if (zombie == 0)
        ::_exit(0);
    const auto stat = [&] { QFile file(QStringLiteral("/proc/%1/stat").arg(zombie)); return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray(); };
    if (zombie > 0) {
        // Its own start, so that only its state tells it is over.
        QTRY_VERIFY(stat().contains(") Z "));
        process.pid = zombie;
        process.started = QString::fromLatin1(stat().mid(stat().lastIndexOf(')') + 2).split(' ').value(19));
    }
    QCOMPARE(int(platform::processLiveness(process)), liveness);
    if (zombie > 0)
        ::waitpid(zombie, nullptr, 0);
}

QTEST_GUILESS_MAIN(TestFlash)
#include "tst_flash.moc"
