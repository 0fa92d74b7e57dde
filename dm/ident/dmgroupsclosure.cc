/*
 * Computes a closure by running a pipe chain in passes, each fed with the rows that the pass
 * before found for the first time. The exit pipe drives the loop on its first fetch and then
 * serves the collected rows from a sorted tree.
 */
#include "dm/ident/dmgroupsclosure.h"

#include "map/pipejoin.h"

DbPipeBack1::DbPipeBack1(DbPipe *up) : upstream(up) { layout = up->Layout(); }

DbPipeBack1::~DbPipeBack1() { delete upstream; }

int DbPipeBack1::Fetch(void *row, Error *e) {
    // Returning 0 ends only the current pass; after the next Feed the chain above is fetched
    // again.
    if (e->Test() || !fed || pos >= fed->Count()) return 0;
    layout->CopyRecord(row, fed->Get(pos++));
    ++rows;
    return 1;
}

void DbPipeBack1::Position(const void *) { DbPipeFatal(MsgPipeJoin::NotPositionable); }

// A probe goes to the start rows.
void DbPipeBack1::Probe(const void *key) {
    fed.reset();
    pos = 0;
    upstream->Probe(key);
}

void DbPipeBack1::Feed(DbArray *r) {
    fed.reset(r);
    pos = 0;
}

DbPipeBack2::DbPipeBack2(DbPipe *up, DbPipeBack1 *b1, const char *keyColumns, DbKeepAlive *ka)
    : upstream(up), back1(b1), keepAlive(ka) {
    layout = up->Layout();
    order.Set(keyColumns);
    found = std::make_unique<DbRecordTree>(*layout, ka);
    found->SetOrder(keyColumns);
}

DbPipeBack2::~DbPipeBack2() { delete upstream; }

void DbPipeBack2::Position(const void *) { DbPipeFatal(MsgPipeJoin::NotPositionable); }

// New start rows: the closure is computed again at the next fetch.
void DbPipeBack2::Probe(const void *key) {
    back1->Probe(key);
    found = std::make_unique<DbRecordTree>(*layout, keepAlive);
    found->SetOrder(order.Text());
    next = nullptr;
    closed = false;
    passes = 0;
}

void DbPipeBack2::Close(Error *e) {
    // Set before the work, so a failed closure is not retried until the next Probe.
    closed = true;
    void *row = layout->NewRecord();
    auto fresh = std::make_unique<DbArray>(*layout, keepAlive);
    // Keeps the rows not found before; false on a failed append.
    auto take = [&](DbPipe *from) {
        while (from->Fetch(row, e)) {
            if (found->Find(row)) continue;
            if (!found->Put(row, e) || !fresh->Put(row, e)) return false;
        }
        return !e->Test();
    };
    // The start rows are read past back1, which has nothing fed yet.
    bool ok = take(back1->Upstream());
    // With x in a, a in b and b in a, the passes find (a,b), then (b,a), then nothing new, and the
    // loop ends after three.
    while (ok && fresh->Count()) {
        ++passes;
        fresh->Sort(found->Order());
        back1->Feed(fresh.release());
        fresh = std::make_unique<DbArray>(*layout, keepAlive);
        ok = take(upstream);
    }
    layout->FreeRecord(row);
    next = e->Test() ? nullptr : found->First();
}

int DbPipeBack2::Fetch(void *row, Error *e) {
    if (!closed) Close(e);
    if (e->Test() || !next) return 0;
    layout->CopyRecord(row, next->row);
    next = found->NextNode(next);
    ++rows;
    return 1;
}
