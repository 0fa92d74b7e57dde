// db.jnlack: one row per server that pulls this server's journal, how far
// it has persisted and applied it. The rows are written by each of its
// data requests and read for the LEOF, the journal end that enough of
// those servers hold.
#pragma once

#include <vector>

#include "db/journalpos.h"
#include "schema/dmrrows.h"
#include "support/strbuf.h"

class Dm;
class Error;

// Writes the row under a write lock of db.jnlack alone. A lock failure
// sets lockErr and writes nothing. Otherwise the row is written whatever
// it held (*hadOld tells whether there was one, *old is it); a failed read
// or write goes to ioErr.
void DmPutJnlAck(Dm *dm, const DmrJnlAck &row, DmrJnlAck *old, bool *hadOld, Error *lockErr, Error *ioErr);

// The persisted positions of the rows that count for the LEOF (alive, a
// journal-copying server, flag 4 set), highest first. False when
// db.jnlack could not be read-locked.
bool DmLeofPositions(Dm *dm, std::vector<JournalPos> &persisted, Error *e);

// The live members of one server type (its services text, with mask its
// services): every row of that type is marked alive when its id is among
// members and not alive otherwise, a member without a row gets one; all
// under one write lock of db.jnlack, each row written stamped now.
void DmSetJnlAckMembers(Dm *dm, const StrPtr &type, int64_t mask, const std::vector<StrBuf> &members, Error *e);
