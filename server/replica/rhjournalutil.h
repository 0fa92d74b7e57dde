// RhJournalUtil: the journal housekeeping of a clustered or standby server
// while it runs: cluster notes in the server's journal, the end of the
// journal copy a standby keeps of its master's journal, and the takeover
// of the journal when a standby becomes the master (the copied journal
// closed with a counter update and a trailer, this server's own journal
// begun with a header). It coordinates with the "journalcopy" and "pull"
// background commands only through their monitor rows.
#pragma once

#include <cstdint>

#include "support/error.h"
#include "support/strbuf.h"

class DbJournal;
class Rh;

class RhJournalUtil {
public:
    explicit RhJournalUtil(Rh *rh);
    virtual ~RhJournalUtil();
    RhJournalUtil(const RhJournalUtil &) = default;
    RhJournalUtil &operator=(const RhJournalUtil &) = default;

    // Type 3 (trailer) without fields; 18 to 22 with this server's listen
    // address, name and id. Other types write nothing.
    void WriteClusterJournalNote(int type, Error *e);
    // The journal-copy position and the name of the copied journal.
    void GetJnlFileNameCpyState(StrBuf &name, int &journal, int64_t &offset, Error *e);
    // Appends the counter "journal" = value to the copied journal and
    // moves the journal-copy position past it.
    void WriteJournalCounterUpdate(const StrPtr &file, int journal, int value, Error *e);
    // Appends a trailer to the copied journal; offset: its end.
    void CreateJournalEpilog(const StrPtr &file, int journal, int64_t &offset, Error *e);
    // This server's own journal begins: header and counter record.
    void CreateJournalProlog(Error *e);

    // Stops the running journalcopy and gives where the copy ends.
    virtual void FinalizeJournalCopy(int &journal, int64_t &offset, Error *e);
    // Makes this server's own journal the live one; a counter the pulls
    // have not brought to the update leaves the mismatch warning and
    // writes nothing more.
    virtual void TakeJournalOwnership(Error *e);

private:
    // Asks the background command of that process to finish and waits
    // until it has ended (its row gone, then its worker).
    void StopCommand(int pid, Error *e);

    Rh *rh;
    DbJournal *journal;
};
