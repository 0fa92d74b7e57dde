// NoteHook: what a replica does with the checksum notes it replays. The
// notes go on into its own journal (for the servers that replicate from
// it), and each is checked against this server's tables: a table's
// checksum (to the error log), a change's digest, an unload's record
// count and a batch's digest (structured-log events). A mismatch never
// fails the replay. On an edge server a user-rename note renames the
// owner of the workspaces bound to it.
#pragma once

#include "db/replay.h"

class Rh;

class NoteHook : public DbNoteHook {
public:
    explicit NoteHook(Rh *r) : rh(r) {}
    void Process(DbJournalNote &note, int options, int getLock, DbLockSet *ls, Error *e) override;

private:
    void TableChecksum(DbJournalNote &note, int getLock, DbLockSet *ls, Error *e);
    void ChangeDigest(DbJournalNote &note, int getLock, DbLockSet *ls);
    void Unload(DbJournalNote &note, int getLock, DbLockSet *ls, Error *e);
    void Batch(DbJournalNote &note, int getLock, DbLockSet *ls, Error *e);
    void UserRename(DbJournalNote &note, int getLock, DbLockSet *ls, Error *e);

    Rh *rh;
};
