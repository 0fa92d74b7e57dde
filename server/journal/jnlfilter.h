// Journal record filters: which journal records about workspaces, files
// and archive contents a reader or writer of journal data keeps, from
// include and exclude patterns ("-P" values, or the data filters of a
// replica's server spec), and the journal file writer that drops the
// records the filter rejects.
//
// Patterns are "i" (include) or "x" (exclude), then "c" (workspace paths,
// the tables' client-file columns), "f" (depot paths, the depot-file
// columns) or "d" (archive paths, db.rev's depot-file column, asked only
// through AcceptArchive), ":" and a path pattern. Each pattern is one line
// of its map, added in order. A record of a table with filtered columns
// is kept when any of its filtered columns is mapped; a record of a table
// without is always kept. Table lists are their users' business.
#pragma once

#include <memory>
#include <vector>

#include "db/journalfile.h"
#include "map/viewmap.h"
#include "support/error.h"
#include "support/strbuf.h"

class DbSchema;
class Dm;
class Options;
struct DbTableDesc;

struct MsgJnlFilter {
    // clang-format off
    static constexpr ErrorId BadPattern = {ErrorOf(MsgGroup::Server, 509, E_FAILED, EV_USAGE, 0),
        "%'-P'% filter patterns must take the form: %'[ic:|xc:|if:|xf:]//'%pattern"};
    // clang-format on
};

struct JournalColumnFilter {
    int kind = 0;   // 0 record filter, 1 archive filter
    StrBuf table;   // "db.rev"
    StrBuf column;
    const DbSchema *layout = nullptr;
    ViewMap *map = nullptr;
    int field = -1;

    bool Matches(const void *row, Error *e) const;
};

class JournalRecordFilter {
public:
    // The tables the column filters are made from (the server's table
    // list by default).
    explicit JournalRecordFilter(const DbTableDesc *list = nullptr);
    ~JournalRecordFilter();
    JournalRecordFilter(const JournalRecordFilter &) = delete;
    JournalRecordFilter &operator=(const JournalRecordFilter &) = delete;

    void AddPattern(const StrPtr &pattern, Error *e);
    // Collects the patterns of the option (or of the default server id's
    // spec) into patterns, in order.
    static void LoadFilters(const StrPtr *defaultServerId, const Options *opts, int optionLetter, Dm *dm,
                            std::vector<StrBuf> &patterns, Error *e);

    // table is the name as journalled ("db.rev"); row is in the table's
    // newest layout.
    bool Accept(const StrPtr &table, const void *row, Error *e);
    bool AcceptArchive(const void *revRow, Error *e);
    int HasArchiveFilter();
    int ColumnFilterCount();

private:
    void Build();
    const DbTableDesc *list;
    bool built = false;
    std::vector<JournalColumnFilter> filters;
    ViewMap client, depot, archive;
};

// A journal file that writes only the records its filter accepts; notes,
// markers and the rest pass unchanged.
class DbJournalFilteredFile : public DbJournalFile {
public:
    DbJournalFilteredFile(int fileType, JournalRecordFilter *f) : DbJournalFile(fileType), filter(f) {}
    void WriteRecord(const StrPtr &table, const DbRecord &layout, int op, const void *row, Error *e) override;

private:
    JournalRecordFilter *filter;
};
