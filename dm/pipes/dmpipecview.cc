// The change-view limit stage (DmPipeChangeMap).
#include "db/dbrecord.h"
#include "dm/dmfileargs.h"
#include "dm/pipes/dmpiperev.h"
#include "map/viewmap.h"
#include "schema/dbvtypes.h"
#include "schema/dmvwords.h"
#include "schema/vocabnames.h"
#include "support/debug.h"

namespace {

// Paths of a change view: "/" allowed without the path checks, a leading
// "-" and purely numeric names allowed.
constexpr int kPathChecks = 0x4C;

// An empty path passes without a check. Fetch relies on this, because it hands in an empty client
// path whenever the stage has no client column.
void Validate(const StrPtr &path, Error *e) {
    if (path.IsEmpty()) return;
    StrBuf copy(path);
    DmvValidateName(copy, kPathChecks, e);
}

}   // namespace

DmPipeChangeMap::DmPipeChangeMap(DbPipe *up, ViewMap *m, const char *clientColumn, const char *textColumn,
                                 const char *lineColumn, int d)
    : DbPipeThru(up), map(m), drop(d) {
    Init("REdfile", "REchange", clientColumn, textColumn, lineColumn);
}

DmPipeChangeMap::DmPipeChangeMap(DbPipe *up, const char *depotColumn, const char *changeColumn, ViewMap *m,
                                 const char *clientColumn, const char *textColumn, const char *lineColumn, int d)
    : DbPipeThru(up), map(m), drop(d) {
    Init(depotColumn, changeColumn, clientColumn, textColumn, lineColumn);
}

// Resolves column names to indexes once, so that Fetch works by number. The text, line and client
// columns are optional: a null name leaves its index untouched, and the other methods use such a
// column only when its index is 0 or more.
void DmPipeChangeMap::Init(const char *depotColumn, const char *changeColumn, const char *clientColumn,
                           const char *textColumn, const char *lineColumn) {
    const DbRecord *in = upstream->Layout();
    out = std::make_unique<DbRecord>();
    // The upstream columns must come first and keep their places: Fetch passes its own output row
    // to upstream, which fills it by its own layout. Added columns go behind them.
    out->Append(*in);
    out->SetTrace(in->Trace());
    depotCol = out->FindField(depotColumn);
    changeCol = out->FindField(changeColumn);
    if (clientColumn) clientCol = out->FindField(clientColumn);
    if (textColumn) textCol = out->PlaceField(DbvTypeText::Get(), textColumn);
    if (lineColumn) lineCol = out->PlaceField(DbvTypeIntR::Get(), lineColumn);
    layout = out.get();
}

DmPipeChangeMap::~DmPipeChangeMap() = default;

// Writes the result of the last evaluation, so rows that reuse a cached limit carry the same text
// and line as the row that computed it.
void DmPipeChangeMap::SetAdded(void *row) const {
    if (textCol >= 0) ((StrBuf *)layout->Value(row, textCol))->Set(limitText);
    if (lineCol >= 0) *(int32_t *)layout->Value(row, lineCol) = limitLine;
}

int DmPipeChangeMap::Fetch(void *row, Error *e) {
    // Without a map every row passes, with no path validation and no limit. The added columns are
    // still filled, with empty text and line -1, so they don't keep values from an earlier use of
    // the row buffer.
    if (!map || !map->Count()) {
        if (Traced()) DebugPrintf("%s DmPipeChangeMap: Empty map: no-op\n", trace.Text());
        if (!upstream->Fetch(row, e)) return 0;
        if (textCol >= 0) ((StrBuf *)layout->Value(row, textCol))->Clear();
        if (lineCol >= 0) *(int32_t *)layout->Value(row, lineCol) = -1;
        ++rows;
        return 1;
    }
    for (;;) {
        if (!upstream->Fetch(row, e)) return 0;
        const StrBuf &depot = *(const StrBuf *)layout->Value(row, depotCol);
        const int change = *(const int32_t *)layout->Value(row, changeCol);
        static const StrBuf none;
        const StrBuf &client = clientCol >= 0 ? *(const StrBuf *)layout->Value(row, clientCol) : none;

        bool within;
        // The limit depends on the path pair, so it is worked out once for a run of neighbouring
        // rows with the same depot and client path. Rows that alternate between files are
        // evaluated again each time.
        if (!haveCurrent || StrPtr::SCompare(depot, curDepot) || StrPtr::SCompare(client, curClient)) {
            Validate(depot, e);
            Validate(client, e);
            // These are copies because depot and client refer into the row, which the next
            // upstream Fetch overwrites.
            curDepot.Set(depot);
            curClient.Set(client);
            haveCurrent = true;
            int limit = -2, slot = -1;
            // A path that failed validation is never looked up; the error is picked up below,
            // after SetAdded.
            within = !e->Test() && ChangeMapLimit(depot, clientCol >= 0 ? &client : nullptr, change, *map, &limit,
                                                  &limitText, slot, e);
            ++evaluations;
            cachedLimit = limit;
            limitLine = slot;
            if (limit == -1) cachedLimit = -2;
        } else {
            if (Traced())
                DebugPrintf("%s DmPipeChangeMap: Reusing change limit %s for dfile %s cfile %s\n", trace.Text(),
                            DmvFmtChange(cachedLimit).Text(), depot.Text(), client.Text());
            // With a cached limit of 120, change 120 is within and change 121 is outside. A limit
            // of zero or less excludes nothing here.
            within = !(cachedLimit > 0 && cachedLimit < change);
        }
        SetAdded(row);
        if (e->Test()) {
            if (Traced())
                DebugPrintf("%s DmPipeChangeMap: dfile %s cfile %s raised error\n", trace.Text(), depot.Text(),
                            client.Text());
            // Forgetting the current pair makes the next Fetch evaluate afresh instead of reusing
            // a limit from a failed lookup.
            curDepot.Clear();
            curClient.Clear();
            haveCurrent = false;
            cachedLimit = -2;
            return 0;
        }
        // With drop at 0 a row outside the limit is returned too, still carrying its limit text
        // and line; otherwise the loop reads on.
        if (within || !drop) {
            if (Traced())
                DebugPrintf("%s DmPipeChangeMap: dfile %s cfile %s within limit %s\n", trace.Text(), depot.Text(),
                            client.Text(), DmvFmtChange(cachedLimit).Text());
            ++rows;
            return 1;
        }
        if (Traced())
            DebugPrintf("%s DmPipeChangeMap: dfile %s cfile %s outside limit %s\n", trace.Text(), depot.Text(),
                        client.Text(), DmvFmtChange(cachedLimit).Text());
    }
}
