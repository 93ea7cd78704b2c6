#ifndef PLANTDATABASE_H
#define PLANTDATABASE_H

#include "ledger.h"

#include <QList>
#include <QString>

// The plant's PostgreSQL database: the stations' ledgers copied into one table, each row once
// (keyed by station, ledger and row), and advisory locks that keep two stations off one link.
// The station's ledger stays the source of truth: a plant database that is away costs
// nothing but a later copy.
class PlantDatabase
{
public:
    static constexpr int SchemaVersion = 1;

    PlantDatabase();
    ~PlantDatabase();
    PlantDatabase(const PlantDatabase &) = delete;
    PlantDatabase &operator=(const PlantDatabase &) = delete;

    // postgresql://USER[:PASSWORD]@HOST[:PORT]/DATABASE, or ?host=/socket/folder for a local
    // server. An empty result means the URL is usable; it says nothing of the server.
    static QString checkUrl(const QString &url);
    // The text with the password of any database URL in it replaced by ***.
    static QString masked(const QString &text);

    enum class Access { Write, ReadOnly };
    // Connects and checks the schema, for writing creating it; false with *error saying why.
    // Read only, a database without the records' tables is refused and nothing is created.
    bool open(const QString &url, const QString &station, QString *error, Access access = Access::Write);
    // After a failed open: whether the server was reached (and refused what it holds) or not.
    bool reached() const { return m_reached; }
    bool isOpen() const { return m_open; }
    // The database as the ledger remembers what it has copied there: no password in it.
    QString name() const { return m_name; }
    void close();

    // Copies the ledger's rows not yet here; *copied counts those that arrived now.
    bool copyFrom(Ledger &ledger, int *copied, QString *error);
    bool history(const LedgerFilter &filter, QList<LedgerRow> *rows, QString *error);

    // The link for this station only, across the plant; false with *holder naming who has it.
    bool tryLockLink(const QString &linkKey, QString *holder);
    void unlockLink(const QString &linkKey);

private:
    QString m_connection;
    QString m_name;
    bool m_open = false;
    bool m_reached = false;
    bool m_startRows = false; // the attempts table has the columns of an attempt's two rows
};

#endif // PLANTDATABASE_H
