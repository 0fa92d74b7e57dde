// DmIstatData: for one stream and one direction (to its parent or from
// it), whether the stream's options allow the integration, whether it is
// a copy or a merge, whether anything waits to be integrated, and whether
// that answer came from the status cached in the stream record or from a
// query through the integration engine. The constructor does the work;
// the caller reads the members and, after a query, stores the cache
// fields of `stream` back (Dm::PutStreamStatus).
#pragma once

#include <cstdint>
#include <memory>

#include "schema/dmrrows.h"
#include "support/error.h"

class DbArray;
class DmFileArgs;
class ViewMap;

class DmIstatData {
public:
    // a: the stream side's bundle, b: the other side's, c (or null): the
    // bundle that gets the merge's high-water revision limit. direction 1:
    // to the parent. statusOnly: no query. virtualIsError: refuse virtual
    // streams, allow a mainline. forceMerge: query with the merge engine
    // even when the answer is a copy.
    DmIstatData(DmFileArgs &a, DmFileArgs &b, DmFileArgs *c, const StrPtr &streamName, const StrPtr *parentName,
                int direction, int reverse, int statusOnly, int virtualIsError, int forceMerge, Error *e);
    ~DmIstatData();
    DmIstatData(const DmIstatData &) = delete;
    DmIstatData &operator=(const DmIstatData &) = delete;

    // Firmness of a stream type: release 1, mainline and virtual 0, the
    // softer types -1.
    static int Firmness(int type);
    // Whether integrating in direction between a stream of type stream
    // and its parent of type parent is a copy.
    static bool IsCopy(int direction, int stream, int parent);

    int pending = 0;
    int cachedNone = 0;
    int copy = 0;
    int none = 1;
    int queried = 0;
    int direction = 0;
    int virtualStream = 0;
    int parentGiven = 0;
    DmrStream stream;
    DmrStream parent;
    DmrDomain streamSpec;
    int lastChange = 0;

private:
    bool Cache(DmFileArgs &a, DmFileArgs *c, int statusOnly, int downMerge, Error *e);
    void Query(DmFileArgs &a, DmFileArgs &b, DmFileArgs *query, int forceMerge, Error *e);

    std::unique_ptr<ViewMap> viewMap, secondMap;
    uint32_t viewHash = 0;
    int snapshot = 0;
    bool limitedBundle = false;   // the query reads c, limited to the high-water change
};
