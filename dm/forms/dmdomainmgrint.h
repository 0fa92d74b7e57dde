// What the domain manager's sources share.
#pragma once

#include "db/dbarray.h"
#include "schema/dmrrows.h"
#include "support/strbuf.h"

namespace DomainRows {

// Appends a view row.
void Add(DbArray &rows, int flag, const StrPtr &left, const StrPtr &right);

}   // namespace DomainRows
