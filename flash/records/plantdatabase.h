#ifndef PLANTDATABASE_H
#define PLANTDATABASE_H

#include "ledger.h"
#include "recordchain.h"

#include <functional>

#include <QHash>
#include <QList>
#include <QPair>
#include <QStringList>
#include <QString>

class QSqlDatabase;

// What a copy to the plant database did.
struct PlantCopy
{
    int copied = 0;
    // Restores of the ledger found now, each said in a sentence for the operator.
    QStringList restores;
};

// The ledger held against the plant database's copy of it, row by row.
struct PlantComparison
{
    qint64 compared = 0;     // rows in both, the same
    qint64 notCopied = 0;    // rows the plant database has not got yet
    qint64 lostInRestores = 0; // rows only the plant database has, lost by a restore on record
    qint64 writtenBeforeFound = 0; // rows only the ledger has: written under the former identity before its restore was found
    qint64 problems = 0;
    QStringList named;       // the first problems, each a sentence
};

// The plant's PostgreSQL database: the stations' ledgers copied into one table, each row once
// (keyed by station, ledger identity and row), and advisory locks that keep two stations off one
// link. The station's ledger stays the source of truth: a plant database that is away costs
// nothing but a later copy, and what it holds is asked of it, never remembered.
class PlantDatabase
{
public:
    // 1: text times; 2: timestamps, status messages, comments, the view of each device's state.
    static constexpr int SchemaVersion = 2;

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
    // After a failed open: the server answered, and asking again will not change its answer (a
    // wrong password, a database of another program, a newer schema, a role that may only read).
    bool refused() const { return m_refused; }
    bool isOpen() const { return m_open; }
    // The database as the ledger remembers what it has copied there: no password in it.
    QString name() const { return m_name; }
    void close();

    // Copies the ledger's rows the plant database has not got. A ledger found restored from a
    // backup goes on under a new identity (said in result->restores); a row here that differs
    // from the ledger's is an error, and nothing after it is copied.
    bool copyFrom(Ledger &ledger, PlantCopy *result, QString *error);
    // Every row of the ledger's identities held against the plant database's.
    bool compare(Ledger &ledger, PlantComparison *result, QString *error);
    bool history(const LedgerFilter &filter, QList<LedgerRow> *rows, QString *error);

    // The link for this station only, across the plant: Held with *holder naming who has it,
    // Failed with *holder saying why the server did not answer.
    enum class LockResult { Locked, Held, Failed };
    LockResult tryLockLink(const QString &linkKey, QString *holder);
    // Whether the connection still stands.
    bool alive();
    void unlockLink(const QString &linkKey);

private:
    // How long a statement waits for a lock another session holds.
    static constexpr int LockWaitMs = 3000;

    // After the connection opened: the schema read, and for writing made or brought up to
    // date. False with *error saying why, the connection closed.
    bool prepareSchema(QSqlDatabase &db, Access access, QString *error);
    // Who holds an advisory lock of this database: role, address and the name it gives; empty
    // when not to be seen.
    QString holderOf(qint64 key);
    // The last row of a ledger identity here: 0 and an empty hash when there is none.
    bool lastRow(const QString &identity, qint64 *row, QString *hash, QString *error);
    // Row ids and hashes of a ledger identity in [from, to].
    bool hashes(const QString &identity, qint64 from, qint64 to, QHash<qint64, QPair<QString, QString>> *rows, QString *error);
    // The last row (up to upTo) where the ledger and the plant database agree; 0 when none.
    bool lastAgreed(Ledger &ledger, const QString &identity, qint64 upTo, qint64 *row, QString *error);
    // The row a restore or an acknowledgement is written as: this station, user and process.
    LedgerRow writer() const;
    // Every row here of those identities through the chain's rules, station by station.
    bool walk(const QStringList &identities, const QHash<QString, QPair<QString, qint64>> &forks,
              const std::function<void(const LedgerRow &, ChainWalk::Fault)> &each, QString *error);
    // The first row of an identity and those it forked from that does not verify: *broken says
    // which and how, or is empty.
    bool firstBroken(const QString &identity, const QHash<QString, QPair<QString, qint64>> &forks, QString *broken, QString *error);
    // Row numbers that the plant holds more than once under one of these identities.
    bool repeatedRows(const QStringList &identities, QStringList *named, QString *error);
    // A restore's lost rows, (kept, plantRow], as the plant must hold them: each number once.
    // *broken says what is not so, or is empty.
    bool lostRowsWhole(const QString &identity, qint64 kept, qint64 plantRow, QString *broken, QString *error);
    // Batches of this ledger that the plant holds for its stations under identities it does not know.
    bool foreignCopies(Ledger &ledger, const QStringList &identities, QStringList *named, qint64 *count, QString *error);
    // *added: the row was not there yet.
    bool insert(const LedgerRow &row, bool *added, QString *error);
    bool copyChains(Ledger &ledger, PlantCopy *result, QString *error);
    // Rows sent to the plant, as it now holds them: each there once, and as the ledger has it.
    bool readBack(const QList<LedgerRow> &sent, QString *error);
    // The columns a row is read with here, by the chain's rules, for this plant's schema.
    QString rowColumns() const;

    QString m_connection;
    QString m_name;
    bool m_open = false;
    bool m_reached = false;
    bool m_refused = false;
    bool m_startRows = false; // the attempts table has the columns of an attempt's two rows
    bool m_processColumns = false; // and those of the flasher that wrote each row
    bool m_chainColumns = false;   // and each row's hash version and a restore's facts
    QString m_station;
};

#endif // PLANTDATABASE_H
