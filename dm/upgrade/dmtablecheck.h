// Offline table checks: table pairs that must agree ("-xx"), UTF-8
// validity of every stored text ("-xi") and the file names of stored
// revisions ("-xv"). Neither changes the database:
// what they find goes as journal records into a fix file, which an
// administrator replays.
#pragma once

#include "support/error.h"
#include "support/strbuf.h"

class DbEnv;
class DbJournal;

struct MsgDmCheck {
    // clang-format off
    static constexpr ErrorId Inconsistent = {ErrorOf(MsgGroup::Dm, 736, E_FAILED, 33, 2),
        "%table%/%table2% inconsistencies found."};
    static constexpr ErrorId NotUtf8 = {ErrorOf(MsgGroup::Dm, 737, E_FAILED, 35, 1),
        "Database has %value% tables with non-UTF8 text and can't be switched to Unicode mode."};
    static constexpr ErrorId BadFileNames = {ErrorOf(MsgGroup::Dm, 752, E_FAILED, 33, 1),
        "%value% stored revisions have file names that commands refuse."};
    static constexpr ErrorId NeedsMending = {ErrorOf(MsgGroup::Dm, 753, E_WARN, 33, 3),
        "%table%/%table2% not checked: %mend% needs mending from the journal, which the next server start does."};
    // clang-format on
};

// The header note of a fix file: flags (case mode, 8 for Unicode) and the
// server root. Without settings (header false) there is none.
struct DmCheckHeader {
    bool header = false;
    int flags = 0;
    StrBuf root;
    // A journal to mend from: a table a killed writer left inside a change
    // is not checked then (the start-up replays the journal into it).
    bool journal = false;
};

// The number of pairs that found inconsistencies or failed; 1 when the fix
// file cannot be opened. names: 0, 1 or 2 table names ("db.rev" or
// "rev"). Progress lines on standard output unless quiet.
int CheckTablePairs(DbEnv *env, const DmCheckHeader &header, int count, const StrPtr *names, const StrPtr &fixFile,
                    int quiet, Error *e);

// The pairs that the names select, by their index in the pair table.
int SelectedTablePairs(int count, const StrPtr *names, int *out, int max);

// Every row holding a text that is not valid UTF-8 goes as a "pv" record
// into the output file; without any the file is removed.
void CheckUtf8Tables(DbEnv *env, const StrPtr &outFile, int verbose, Error *e);

// Every stored revision (each table of the revision layout) whose file
// name the name check of new files refuses gets one report line: table,
// name (control characters as \xNN) and revision, then the reason.
// The count; with any, e holds BadFileNames.
int CheckRevisionNames(DbEnv *env, StrBuf &report, Error *e);
