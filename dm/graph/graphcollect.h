// GraphCollector: the commits, trees and tags of db.object that no
// reference needs any more, found by counting, for every object id, the
// references to it from db.ref and from the other objects (with the
// sorted runs of dm/graph/sharun.h), then following what the unreferenced
// objects refer to. Unless only reporting, their rows are deleted.
//
// Kept: whatever a reference value of any repository reaches (branches,
// tags, remotes, other references, workspaces' have commits), and every
// commit whose author time lies within the age, with what it reaches.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "dm/graph/sharun.h"
#include "support/error.h"
#include "support/strbuf.h"

class Dm;
class StrDict;
struct DmrObject;

class GraphCollector {
public:
    // runsDir: a directory of the collection's own for its run files.
    GraphCollector(Dm *dm, const StrPtr &runsDir);
    ~GraphCollector();
    GraphCollector(const GraphCollector &) = delete;
    GraphCollector &operator=(const GraphCollector &) = delete;

    // reportOnly: read locks, nothing deleted. blobArchive: after the
    // deletions, "Blob archive collection is not implemented yet".
    void Collect(bool reportOnly, bool blobArchive, int days, Error *e);

    // "objectsRead", "refsRead", "tempRecs", "mergeCount" and, once the
    // garbage is listed, "garbageCount".
    void ReportCounts(StrDict *out) const;
    // "sha" and "type" of the next garbage object; false after the last.
    bool NextGarbage(StrDict *out);

private:
    // The ids the row refers to, in body order; while counting, a commit
    // within the age refers to itself first.
    void References(DmrObject &row, bool counting, std::vector<GraphSha> &out, Error *e);

    Dm *dm;
    StrBuf runsDir;
    int64_t now = 0, age = 0;
    int64_t objectsRead = 0, refsRead = 0, tempRecs = 0, mergeCount = 0;
    bool listed = false;
    std::vector<ShaRunEntry> garbage;
    size_t cursor = 0;
};
