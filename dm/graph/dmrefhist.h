// The history of a repository's references (db.refhist): the rows a
// query's filters select, and the text and tagged forms of one row.
#pragma once

#include "db/dbarray.h"
#include "schema/dmrrows.h"

class Dm;
class StrDict;

// A snapshot of the history rows that pass every filter given (null: no
// filter). Dates are "now" or a date; both bounds are inclusive. A bad
// type, action, user or date leaves its message in e and the list empty.
class DmReferenceHistoryList {
public:
    DmReferenceHistoryList(Dm *dm, const StrPtr *repo, const StrPtr *name, const StrPtr *user, const StrPtr *type,
                           const StrPtr *action, const StrPtr *from, const StrPtr *to, Error *e);
    DmReferenceHistoryList(const DmReferenceHistoryList &) = delete;
    DmReferenceHistoryList &operator=(const DmReferenceHistoryList &) = delete;

    DmrReferenceHistory *Next() { return (DmrReferenceHistory *)rows.Get(next++); }

private:
    int next = 0;
    DbArray rows;
};

// "%repo% %sha% %type% %name% %action% %user% %date%" as information.
void ReferenceHistoryMessage(const DmrReferenceHistory &row, Error *e);
void ReferenceHistoryTag(StrDict *out, const DmrReferenceHistory &row);
