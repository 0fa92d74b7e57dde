// StreamViewGen: the view of a stream workspace, or the branch view of a
// stream against its parent, from the path lines of every stream of its
// chain. Each level adds one type character per path through joins with a
// positional wildcard, so that every path ends up with its list of types
// from the top stream down; the smallest decides where its files come from.
#pragma once

#include <memory>
#include <vector>

#include "map/viewmap.h"
#include "support/error.h"
#include "support/strbuf.h"

enum StreamPathType {
    SPT_SHARE = 0,
    SPT_ISOLATE = 1,
    SPT_IMPORT = 2,
    SPT_EXCLUDE = 3,
    SPT_REMAPPED = 4,
    SPT_IGNORED = 5,
    SPT_INCLUSIVE = 6,
};

// Text keys to items; repeated keys are dropped.
class ViewHash {
public:
    explicit ViewHash(int buckets);
    static int PickPrime(int n);
    static uint32_t HashOf(const StrPtr &key);
    // False (and the old item kept) when the key is already there.
    bool Add(const StrPtr &key, const void *item);
    int Items() const { return items; }
    int Conflicts() const { return conflicts; }

private:
    struct Entry {
        uint32_t hash = 0;
        StrBuf key;
        const void *item = nullptr;
        std::unique_ptr<Entry> next;
    };
    std::vector<Entry> buckets;
    int items = 0, conflicts = 0;
};

struct StreamViewLine {
    StrBuf depotPath, viewPath, stream, parent;
    StreamPathType type = SPT_SHARE;
    bool isVirtual = false;
};

struct StreamViewSpec {
    std::vector<StreamViewLine> lines;
    StrBuf submitPath, targetPath, donorPath, name, parent;
    ViewMap rootMap, typeMap, ignoreMap, remapMap;
    bool isVirtual = false;
};

class StreamViewGen {
public:
    StreamViewGen() = default;
    StreamViewGen(const StreamViewGen &) = delete;
    StreamViewGen &operator=(const StreamViewGen &) = delete;

    // Lines stream by stream, the workspace's stream first, each in spec
    // order.
    void AddLine(const StrPtr &stream, const StrPtr &parent, bool isVirtual, int pathType, const StrPtr &viewPath,
                 const StrPtr &depotPath, Error *e);
    // Depot paths to "//client/..." (the caller owns the map).
    ViewMap *ClientView(const StrPtr &clientName, Error *e);
    // The stream's paths to its donor's.
    ViewMap *BranchView(Error *e, bool allPaths);

    int Specs() const { return (int)specs.size(); }
    const ViewMap &JoinedTypes() const { return joinedType; }

    // Keeps the last line of each left (side 0) or right (side 1) text.
    static ViewMap *Unique(ViewMap &map, int side);
    static char TypeChar(int type);

private:
    void JoinSpecs(Error *e);
    void JoinAll(ViewMap &joined, ViewMap StreamViewSpec::*which, Error *e);

    std::vector<std::unique_ptr<StreamViewSpec>> specs;
    StreamViewSpec *current = nullptr;
    StrBuf topName, depotRoot;
    ViewMap joinedType, joinedRemap, joinedIgnored;
    bool joined = false;
};
