// Server properties (db.property): named values with a sequence number,
// for every user, one user or one group. The rows of a name sort highest
// sequence first and, at one sequence, every-user before user before group
// rows, which is the order the reports take the first that applies.
#pragma once

#include "schema/dmrrows.h"
#include "support/error.h"
#include "support/strbuf.h"

class Dm;

struct DmProperties {
    // The key of a row: the name when given; the sequence (at most 11
    // digits fitting 32 bits; 1 when not given); the scope (a user, else a
    // group, else every user). The value, setter and date are emptied.
    static void MakeKey(DmrProperty &row, const StrPtr *name, const StrPtr *sequence, const StrPtr *user,
                        const StrPtr *group, Error *e);
    // 1 when a row with that key existed (it is replaced).
    static int Put(Dm *dm, const StrPtr &setter, const StrPtr &name, const StrPtr *sequence, const StrPtr &value,
                   const StrPtr *user, const StrPtr *group, Error *e);
    // A missing row is an error naming what was given ("unspecified" for
    // the rest).
    static void Del(Dm *dm, const StrPtr &name, const StrPtr *sequence, const StrPtr *user, const StrPtr *group,
                    Error *e);
};
