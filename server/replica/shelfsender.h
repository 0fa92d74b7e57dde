// Sending a shelf to another server: every row of one shelved change as
// journal text over the server-to-server connection, in pieces of
// "dbjournal.bufsize", each handed to the peer's callback as "data". The
// peer replays the rows and then fetches the archives it lacks.
#pragma once

#include "db/journal.h"
#include "support/error.h"
#include "support/msggroups.h"
#include "support/strbuf.h"

class Dm;
class Rpc;

struct MsgShelfSender {
    // clang-format off
    static constexpr ErrorId NoShelvedRevision = {ErrorOf(MsgGroup::Replica, 550, E_FAILED, EV_FAULT, 2),
                                                  "%depotFile% - shelved file of change %change% has no shelved "
                                                  "revision; the shelf is not sent."};
    // clang-format on
};

class ShelfSender : public DbJournalBuf {
public:
    // Neither is owned; the callback name must outlive the sender. The
    // journal level follows the peer's announced server level.
    ShelfSender(Rpc *peer, const StrPtr *callback);
    ~ShelfSender() override = default;

    // The peer's server level; -1 without a connection.
    int PeerLevel() const;

    // Writes every row of the shelved change (its number as the text
    // received) from dm's tables, read-locked together, then flushes.
    void Send(Dm *dm, const StrPtr &change, Error *e);

    void WriteBuffer(const StrPtr &block, Error *e) override;
    int FillBuffer(StrBuf &, Error *) override { return 0; }
    void Rewind(Error *) override {}

private:
    Rpc *rpc;
    const StrPtr *func;
};
