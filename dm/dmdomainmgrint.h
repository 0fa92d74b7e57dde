// What the domain manager's sources share: view rows as the form holds
// them (change-view rows apart from the others), read from, compared with
// and written to a view table.
#pragma once

#include "db/dbarray.h"
#include "schema/dmrrows.h"
#include "support/error.h"
#include "support/strbuf.h"

class Dm;
class ViewMap;

namespace DomainRows {

// The stored rows of a name in sequence order: change-view rows (map flag
// 4) into changeView (dropped without it), have-map lines (flag 3) only
// with keepHave, the others into view.
void Read(Dm &dm, const StrPtr &name, int table, DbArray &view, DbArray *changeView, bool keepHave, Error *e);
// Writes the change-view rows and then the view rows as the name's rows
// 0, 1, 2 ... and deletes the stored rows after them.
void Write(Dm &dm, const StrPtr &name, int table, const DbArray &view, const DbArray *changeView, Error *e);
// Deletes every row of the name.
void Delete(Dm &dm, const StrPtr &name, int table, Error *e);
// Whether the rows differ from the stored ones; stored have-map lines
// after the given rows do not count as a difference.
bool Differ(Dm &dm, const StrPtr &name, int table, const DbArray &view, const DbArray *changeView, Error *e);
// The map of rows (depot side left), lines in row order.
void ToMap(const DbArray &rows, ViewMap &out);
// Appends a row.
void Add(DbArray &rows, int flag, const StrPtr &left, const StrPtr &right);

}  // namespace DomainRows
