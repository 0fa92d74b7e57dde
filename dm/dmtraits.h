// File attributes ("traits") kept in numbered, shared trait sets in
// db.traits. Revision rows (REtraitlot) and opened rows (WOtraitlot) name
// their set; 0 means none. Each set has a reference row ("refs", type 0,
// the number of holders in decimal); a set without one has no holders.
// Attributes are ordinary (type 1) or propagating (type 2): passing a set
// on to a new holder passes only its propagating attributes. A shared set
// is copied before it is changed.
#pragma once

#include "db/lockmode.h"
#include "support/error.h"
#include "support/strbuf.h"

#include <vector>

class DbArray;
class Dm;
class ViewMap;
struct DmrTraits;

// Gives a new set number (the servers take the next "traits" counter,
// from the commit server on an edge server).
using DmTraitAllocator = int (*)(void *arg, Error *e);

struct DmTraits {
    enum Operation {
        PassOn = 0,   // pass the propagating attributes to a new holder
        AddHolder = 1,
        DropHolder = 2,
        MakePrivate = 3,   // before a change: a set of the caller's own
    };

    // Applies one reference operation to a set; set is rewritten when the
    // holder's set changes. Nonzero exactly when a new set was allocated.
    // On an edge server a set holding propagating attributes is refused.
    static int UpdateTraits(Dm &dm, int &set, int op, DmTraitAllocator alloc, void *allocArg, int edge,
                            const StrPtr &fileName, Error *e);
    // Rows of the set of type 2; 0 for set 0.
    static int CountPropagatingTraits(Dm &dm, int set, Error *e);
    // Empties out, then fills it (a db.traits array) with the set's rows
    // in key order, read with lockMode (PEEK or READ); a filter map with
    // lines keeps the rows whose names it maps.
    static void GetTraits(Dm &dm, int set, DbArray &out, ViewMap *filter, DbLockMode lockMode, Error *e);
    static void GetTraitsRead(Dm &dm, int set, DbArray &out, ViewMap *filter, Error *e) {
        GetTraits(dm, set, out, filter, DbLockMode::Read, e);
    }
    // Sets (or deletes) attributes of one opened file (by client file) or
    // one revision (depot file and revision, in db.revsx, db.revtx or
    // db.rev). The rows carry the holder's current set number. 1 when
    // something changed.
    static int SetFileTraits(Dm &dm, DbArray &rows, int opened, int deleting, int toSpec, int toTransfer,
                             const StrPtr &file, int rev, DmTraitAllocator alloc, void *allocArg, int edge,
                             const StrPtr &fileName, Error *e);
    // A new set, numbered by alloc before any table is locked (on an edge
    // that asks the commit server), holding the pairs (their set numbers
    // and any reference row ignored) and holders holders. 0, and nothing
    // written, when pairs holds no attribute.
    static int NewSet(Dm &dm, const std::vector<DmrTraits> &pairs, int holders, DmTraitAllocator alloc, void *allocArg,
                      Error *e);
};
