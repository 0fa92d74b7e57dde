/*
 * Does all its work in the constructor: a scan of db.stream limited by the path map feeds a second
 * check pipe, and each row that passes is joined with its domain row and tested against the access
 * map. Message and ReportEmpty then work from what was kept; the pipe chain is held so that an
 * empty result can still be explained.
 */
#include "dm/streams/dmstreamlist.h"

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/streams/dmstream.h"
#include "dm/streams/msgdmstream.h"
#include "map/mappipes.h"
#include "map/viewmap.h"
#include "schema/dbpipedb.h"
#include "schema/schemas.h"

DmStreamsData::DmStreamsData(DmFileArgs &args, bool unloaded, Error *e) {
    ViewMap *paths = args.PathLHS();
    ViewMap *access = args.AccessMap();
    if (!paths || !access) return;
    DbLockSet ls(args.GetDm()->Env(), args.Caller());
    DbPipe *scan = new DbPipeDb(&ls, TBL_STREAM, DbLockSet::PEEK, 0);
    scan = new DbPipeMapScan(scan, "STstream", paths, LHS);
    chain.reset(new DbPipeMapCheck(scan, "STstream", paths, LHS));
    DbTable *domains = ls.GetDb(TBL_DOMAIN, DbLockSet::PEEK);
    if (!ls.Lock(e)) return;
    DmpStreams row;
    StrBuf path;
    while (chain->Fetch(&row.stream, e)) {
        const bool isUnloaded = row.stream.STtype == ST_UNLOADED_TASK;
        // Get uses this row as both key and result, so it is rebuilt for each stream.
        row.domain = DmrDomain();
        row.domain.DOname.Set(row.stream.STstream);
        // Only streams with both rows count.
        if (isUnloaded == unloaded && domains->Get(&row.domain, e)) {
            // Protections are tested on the stream's tree: //depot/main is checked as
            // //depot/main/...
            path.Set(row.stream.STstream);
            path.Append("/...");
            if (ViewMap::CoversPath(*access, LHS, path)) rows.push_back(row);
        }
        if (e->Test()) break;
        row.stream = DmrStream();
    }
}

DmStreamsData::~DmStreamsData() = default;

void DmStreamsData::Message(const DmpStreams &row, Error *e) {
    e->Set(MsgDmStream::StreamLine) << row.domain.DOname << DmStreams::TypeName(row.stream.STtype)
                                    << row.stream.STparent << row.stream.STtitle;
}

void DmStreamsData::ReportEmpty(const StrPtr &arg, Error *e) {
    if (!rows.empty()) return;
    DmNoRowsError(e, chain.get(), 0, MsgDmStream::NoSuchStream, &arg, nullptr);
}
