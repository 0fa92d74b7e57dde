/*
 * Thins a stream of rows to one row per key by holding back a row until the next shows whether the
 * key goes on. Fetch settles equal keys by repository path, and Position drops the held row before
 * moving upstream. Equal keys must arrive next to each other, since nothing older than the held
 * row is remembered.
 */
#include "dm/graph/dbpiperepouniq.h"

#include <cstring>

#include "db/dbarray.h"
#include "dm/dmfileargs.h"
#include "schema/dmrrows.h"
#include "schema/vocabnames.h"
#include "support/debug.h"
#include "support/tunables.h"

DbPipeRepoUniq::DbPipeRepoUniq(DbPipe *up, DmFileArgs &a, const char *key, const char *slot) : DbPipeThru(up), args(a) {
    layout = up->Layout();
    keyOrder.SetOrder(*layout, key);
    slotColumn = layout->FindField(slot);
    pending = layout->NewRecord();
    scratch = layout->NewRecord();
    layout->SetLowest(pending);
}

DbPipeRepoUniq::~DbPipeRepoUniq() {
    layout->FreeRecord(pending);
    layout->FreeRecord(scratch);
}

bool DbPipeRepoUniq::HasPending() const {
    // The lowest record is the mark for "nothing held", so rows from upstream must have a key
    // above the lowest.
    layout->SetLowest(scratch);
    return keyOrder.Compare(pending, scratch) != 0;
}

bool DbPipeRepoUniq::RepoOf(const void *row, StrBuf &name) const {
    const int slot = *(const int32_t *)layout->Value(row, slotColumn);
    DbArray *repos = args.ClientRepos();
    const DmrRepo *r = repos ? (const DmrRepo *)repos->Get(slot) : nullptr;
    if (!r) return false;
    name = StripGitSuffix(r->RPrepo);
    return true;
}

void DbPipeRepoUniq::Position(const void *key) {
    layout->SetLowest(pending);
    upstream->Position(key);
}

int DbPipeRepoUniq::Fetch(void *row, Error *e) {
    if (!HasPending()) {
        if (!upstream->Fetch(row, e)) return 0;
        layout->CopyRecord(pending, row);
    }
    for (;;) {
        if (!upstream->Fetch(row, e)) {
            if (e->Test()) return 0;
            // The held row is still owed when the input ends. It goes out and the mark is reset,
            // so the next call asks upstream again.
            layout->CopyRecord(row, pending);
            layout->SetLowest(pending);
            rows++;
            return 1;
        }
        if (keyOrder.Compare(row, pending) != 0) {
            // Hand out the pending row, keep the new one.
            layout->CopyRecord(scratch, row);
            layout->CopyRecord(row, pending);
            layout->CopyRecord(pending, scratch);
            rows++;
            return 1;
        }
        StrBuf had, got;
        if (!RepoOf(pending, had) || !RepoOf(row, got)) {
            if (Tunables::Get(DT_GRAPH) > 0) DebugPrintf(DT_GRAPH, "Something went wrong getting the repo!\n");
            return 0;
        }
        // Compared under the server's case mode; a repository extends
        // another when it lies in the other's path (//d/ab does not
        // extend //d/a).
        auto extends = [](const StrBuf &longer, const StrBuf &shorter) {
            return longer.Length() > shorter.Length() && longer.Text()[shorter.Length()] == '/' &&
                   !StrPtr::SCompareN(shorter, longer);
        };
        // With //d/a held and //d/a/b arriving, position 5 is a slash and the first 5 characters
        // agree, so the nested row takes over. In the reverse order the held row stays.
        if (extends(got, had)) {
            layout->CopyRecord(pending, row);
        } else if (!extends(had, got) && Tunables::Get(DT_GRAPH) > 0) {
            DebugPrintf(DT_GRAPH, !StrPtr::SCompare(had, got) ? "Duplicate keys with duplicate repos?\n"
                                                              : "Duplicate keys with unrelated repos?\n");
        }
    }
}
