// Fixture depots for the record-pipe tests: revisions written with their
// head and change index rows, labels, have rows, integrations and any
// other rows, all in one write; and pipes run to the end as text lines.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/table.h"
#include "dm/dmfileargs.h"
#include "dm/pipes/dmpiperev.h"
#include "fileargs_helper.h"
#include "schema/dmrrows.h"

class DbLockSet;

// Actions by number.
constexpr DmAction A_ADD = ActAdd, A_EDIT = ActEdit, A_DELETE = ActDelete, A_BRANCH = ActBranch, A_INTEGRATE = ActInteg,
                   A_PURGE = ActPurge, A_MOVEDEL = ActMoveDelete, A_MOVEADD = ActMoveAdd;

struct PipeFixture : FileArgsFixture {
    // A local depot "depot", a client "ws" mapping //depot/... to
    // //ws/..., and protections granting write on //...
    PipeFixture();

    // Rows written at the next Flush. A revision's date defaults to a
    // day per change.
    void Rev(const char *file, int rev, DmAction action, int change, int date = 0);
    void Label(const char *label, const char *file, int rev);
    void Have(const char *cfile, const char *dfile, int rev, int table = -1);
    void Integ(const char *target, const char *source, int sfrev, int efrev, int strev, int etrev, DmIntegHow how,
               int change);
    template <class Row>
    void Put(int table, const Row &row) {
        puts.push_back({table, [row](DbTable *t, Error *e) { t->Put(&row, e); }});
    }
    // Writes everything recorded; the head and change indexes follow the
    // revisions (the newest revision of a file is its head).
    void Flush();

    // A bundle for one argument (syntax 7 unless given); null and a test
    // failure when the argument is refused.
    std::unique_ptr<DmFileArgs> Arg(const char *arg, int syntax = 7, DmRight permission = PB_READ);

    // The rows of a pipe as "file#rev" (all fields with full), read under
    // the lock set's locks; the pipe is deleted.
    std::vector<std::string> Rows(DbLockSet &ls, DbPipe *p, bool full = false, std::string *reason = nullptr,
                                  const char *arg = "");
    // A revision plan of an argument run to the end.
    std::vector<std::string> Revs(const char *arg, int kind, int flags = 0, std::string *reason = nullptr,
                                  int syntax = 7);

    std::vector<DmrRev> revs;
    std::vector<std::pair<int, std::function<void(DbTable *, Error *)>>> puts;
};

// Sets a tunable for a scope, then puts the old value back.
struct PipeTunable {
    PipeTunable(int row, const char *value);
    ~PipeTunable();
    int row, old;
};

// The default date of a change's revisions, and the same as a specifier
// text "yyyy/mm/dd:hh:mm:ss" (local time) with an offset in seconds.
int PipeDate(int change);
std::string PipeDateText(int change, int offset = 0);

// Fetches a pipe to its end and deletes it: each row as the named
// columns' texts joined by blanks, after "file#rev" with withRev.
std::vector<std::string> PipeColumns(DbPipe *p, const std::vector<const char *> &cols, bool withRev = false);

// "file#rev" of a revision row.
std::string RevText(const DmrRev &r);
// A row's fields as text joined by blanks.
std::string RowText(const DbRecord &layout, const void *row);
// The expanded text of an empty reason with the argument.
std::string ReasonText(const ErrorId *reason, const char *arg);
