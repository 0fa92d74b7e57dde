// Reading a shelf held by the commit server: its rows come back as journal
// text and are replayed into the environment's capture arrays, so that the
// shelf exists only in memory for the command that named it.
#pragma once

#include "support/error.h"
#include "support/strbuf.h"

class Dm;
class Rh;

class ShelfFetcher {
public:
    explicit ShelfFetcher(Rh *handler) : rh(handler) {}

    // Asks the commit server for the shelf of change (on behalf of client;
    // with time, the access counts as a view there) and replays the rows
    // into captures.
    void Fetch(const StrPtr &change, const StrPtr &client, int time, Error *e);
    // With capture, every shelf table without a capture array gets one and
    // the text's rows of those tables go there instead of the tables.
    static void ReplayShelf(Dm *dm, const StrPtr &text, int capture, Error *e);
    bool Remote() const { return remote; }

private:
    // Local archive copies of the fetched revisions (captured rows from
    // index from on) whose content differs from the revision's go, so that
    // they are fetched again when read.
    void PurgeStaleCopies(int from);

    Rh *rh;
    bool remote = false;
};
