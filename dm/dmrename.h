// Renaming a user in every table that records one (the user row, with its
// stored password scrambled again under the new name, owners, changes,
// fixes, group members, locks, monitor rows, properties, protections,
// reviews, opened files, job "User" fields and their index, public keys,
// graph permissions, tickets), and journal note 24 for servers replaying
// the journal.
//
// All or nothing: before any row changes, the rename is recorded in the
// file "renameuser.pending" of the server root (made durable); the file
// goes when every table is written. A server that stops in between (a
// kill, a crash, a failed write) finishes the rename the next time it
// starts (DmRenameRecover): a rename applied again changes nothing more.
#pragma once

#include "support/error.h"
#include "support/strbuf.h"

class Dm;
class DbTable;

// The intent file's name, in the server root (the working directory).
extern const char DmRenamePendingFile[];

void DmRenameUser(Dm *dm, const StrPtr &from, const StrPtr &to, Error *e);
// Finishes a rename the intent file records; nothing without one.
void DmRenameRecover(Dm *dm, Error *e);
// On a server replaying a rename: the owner of every workspace bound to
// serverId that is from becomes to, in db.domain as the caller locked it.
void DmRenameBoundOwners(DbTable *domain, const StrPtr &serverId, const StrPtr &from, const StrPtr &to, Error *e);
// True when a row of db.domain has the user as owner.
bool DmUserOwnsDomain(Dm *dm, const StrPtr &user, Error *e);
// True when a row of db.change has the user.
bool DmUserHasChanges(Dm *dm, const StrPtr &user, Error *e);
