// The trigger entries whose path lines match at least one file of a
// command: the files of a change's opened files, of integration targets,
// or of a shelf. Consecutive db.trigger rows with the same name and type
// are one entry; each row is one line of the entry's path map.
//
// Each result is a new array (the caller's) of db.trigger rows, the first
// row of every matching entry in table order; null when the table locks
// could not be taken. An error while reading leaves the rows read so far.
#pragma once

#include "support/error.h"

class DbArray;
class Dm;
class DmFileArgs;
class ViewMap;

// The current client's opened files of a change, of the command's client
// and user.
DbArray *DmTriggersForOpened(DmFileArgs &args, int change, Error *e);
// Rows with an INtfile column, sorted by an order that begins with it.
DbArray *DmTriggersForTargets(DbArray *targets, Dm *dm, Error *e);
// The shelved files whose client paths (db.workingx) the shelf map's left
// side selects; with second arguments only those within their limit map.
DbArray *DmTriggersForShelf(ViewMap *shelfMap, DmFileArgs &args, DmFileArgs *second, Error *e);
