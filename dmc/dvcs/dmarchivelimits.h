// Archive limits of a fetch: a remote spec's "ArchiveLimits" lines (the
// db.rmtview rows numbered from 100000), each a local path pattern and how
// many archive revisions of each matching file a fetch brings over. The
// later line is tried first; a line with a map flag ("-") applies to the
// files it does not match.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "map/mappattern.h"
#include "schema/dmrrows.h"
#include "support/strbuf.h"

class ArchiveLimits {
public:
    static constexpr int FirstSequence = 100000;

    // From a remote's view rows; the DepotMap rows (below 100000) are left
    // out.
    explicit ArchiveLimits(const std::vector<DmrRmtView> &rows);
    bool Empty() const { return entries.empty(); }
    // The retain number of the first line that applies; -1 for none.
    int RetainFor(const StrPtr &depotFile) const;

    // Over the imported revisions (runs of one file, oldest first): the
    // newest new archives of each limited file up to its number keep their
    // decision, the older ones become "limited". Revisions whose content is
    // here or comes another way do not count.
    using FileAt = std::function<const StrPtr &(int slot)>;
    using DecisionAt = std::function<int &(int slot)>;
    void ApplyRetain(int count, const FileAt &file, const DecisionAt &decision) const;
    // The limited files that receive new archives, with their numbers: the
    // purge after the commit keeps that many of each.
    std::vector<std::pair<std::string, int>> FilesToTrim(int count, const FileAt &file,
                                                         const DecisionAt &decision) const;

private:
    struct Entry {
        MapPattern pattern;
        int retain = 0;
        bool include = true;
    };
    // The end of the run of slot first's file.
    static int RunEnd(int first, int count, const FileAt &file);

    std::vector<Entry> entries;
};
