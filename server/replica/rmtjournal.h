// Serving this server's journal to the servers that pull it: journal text
// cut into checksummed chunks at table changes and at every marker or note
// line, the acknowledgement rows those servers leave (db.jnlack), the
// LEOF derived from them, and the durable waits of a cluster master.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "db/journalpos.h"
#include "support/strbuf.h"

class Dm;
class Error;
class FileSys;
class JournalRecordFilter;
class Rh;

// One stream of journal data to the confirm function.
struct JournalSendRequest {
    StrBuf confirm;
    int journal = 0;
    int64_t offset = 0;
    const StrPtr *token = nullptr;    // echoed with a chunk number
    const StrPtr *prefix = nullptr;   // rotated names (else "journalPrefix")
    const StrPtr *filter = nullptr;   // row filter over the chunk variables
    const std::set<std::string> *excluded = nullptr;
    JournalRecordFilter *records = nullptr;
    bool wait = false;
    int64_t batch = 0;   // stop past this many bytes at a transaction end
    bool pin = false;
    // A rotated journal read to its end without its closing note is not
    // an error (export).
    bool rotatedEndOptional = false;
    // The peer may not have the secret columns (passwords, tickets): they
    // go empty, as in "rmt-DbPipe".
    bool blankSecrets = false;
    // The offset must be a place of the journal the puller can have reached
    // from this server (its end at most, a line's start): else the request
    // is refused.
    bool checkPosition = false;
};

void SendJournal(Rh *rh, const JournalSendRequest &q, Error *e);

// Waits for the open journal to grow past pos (or for it to be rotated,
// when it is reopened under its rotated name). The size, -1 on failure.
int64_t AwaitJournalGrowth(Rh *rh, std::unique_ptr<FileSys> &file, const StrPtr &prefix, int journal, int64_t pos,
                           Error *e);

// Rewrites journal text to what the record filter accepts, and with
// blankSecrets the columns of the password type empty; the text is
// unchanged without a filter that has column filters and without a secret
// to blank. The new length.
int FilterJournalText(Dm *dm, StrBuf &text, JournalRecordFilter *filter, Error *e, bool blankSecrets = false);
// Whether the table (a "db." name) has columns of the password type.
bool JournalTableHasSecrets(Dm *dm, const StrPtr &table);

// The acknowledgement row of a data request (the request's variables).
void RecordJournalAck(Rh *rh, Error *e);
JournalPos ComputeLeof(Rh *rh, int required, int minimum, Error *e);
// The limit of a request for journal from offset (null: none) whose file
// is size bytes long.
int64_t PinJournalSequence(Rh *rh, int required, int minimum, int journal, const int64_t *offset, int64_t size,
                           Error *e);
bool IsDurableCommand(const StrPtr *function);
// On a cluster master: waits until the journal up to the position counts
// as durable, when the command or the connection asks for it. False (e
// set) when the handler was terminated meanwhile.
bool AwaitDurableJournal(Rh *rh, const StrPtr *command, int journal, int64_t offset, Error *e);
