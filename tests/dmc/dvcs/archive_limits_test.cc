// Archive limits of a fetch: which line gives a file its number, and which
// new archives of each file the number keeps, as tables.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "dmc/dvcs/dmarchivelimits.h"
#include "dmc/dvcs/dmunzip.h"
#include "schema/dmrrows.h"

namespace {

// Builds ArchiveLimits from tables of limit lines and checks what it answers. The first test asks
// RetainFor for the number of single files. The second hands ApplyRetain the decisions of a run of
// revisions, which it changes in place, and then asks FilesToTrim about the changed decisions, so
// the two calls must keep that order.
struct Line {
    // Lines at 0 and 1 set no limit, though their retain is 0; those from 100000 up do.
    int seq;
    int flag;   // 0 ordinary, 1 "-"
    const char *path;
    int retain;
};

ArchiveLimits Limits(const std::vector<Line> &lines) {
    std::vector<DmrRmtView> rows;
    for (const Line &l : lines) {
        DmrRmtView v;
        v.VRid.Set("origin");
        v.VRseq = l.seq;
        v.VRmapflag = l.flag;
        v.VRlfile.Set(l.path);
        v.VRrfile.Set(l.path);
        v.VRretain = l.retain;
        rows.push_back(v);
    }
    return ArchiveLimits(rows);
}

// Order settles overlaps, not the longer path. With //a/... 5 then //a/b/... 1, //a/b/x takes 1
// and //a/c/x falls through to 5; swap the lines and //a/b/x gets 5. A "-" line gives its number
// to files outside its path.
TEST(ArchiveLimits, TheLaterLineIsTriedFirst) {
    struct Case {
        const char *what;
        std::vector<Line> lines;
        // -1 means no line covers the file, unlike 0, which is a limit.
        std::vector<std::pair<const char *, int>> files;
    } cases[] = {
        {"no lines", {}, {{"//a/x", -1}}},
        {"depot map lines only", {{0, 0, "//a/...", 0}, {1, 0, "//b/...", 0}}, {{"//a/x", -1}}},
        {"a limit of 0", {{100000, 0, "//a/...", 0}}, {{"//a/x", 0}, {"//b/x", -1}}},
        {"//a/... 5 then //a/b/... 1",
         {{100000, 0, "//a/...", 5}, {100001, 0, "//a/b/...", 1}},
         {{"//a/b/x", 1}, {"//a/c/x", 5}, {"//c/x", -1}}},
        {"//a/b/... 1 then //a/... 5", {{100000, 0, "//a/b/...", 1}, {100001, 0, "//a/...", 5}}, {{"//a/b/x", 5}}},
        {"-//a/... 3", {{100000, 1, "//a/...", 3}}, {{"//b/x", 3}, {"//a/x", -1}, {"//a/b/x", -1}}},
    };
    for (const Case &k : cases) {
        ArchiveLimits limits = Limits(k.lines);
        for (const auto &f : k.files)
            EXPECT_EQ(limits.RetainFor(StrRef(f.first)), f.second) << k.what << " " << f.first;
    }
}

struct Rev {
    const char *file;
    int decision;
};

// Places go to the newest revisions first. In the second case the limit is 2: the last AD_NEW
// takes one, AD_TARGET and AD_ALREADY take none, AD_NEW_LAZY takes the other, so the oldest AD_NEW
// becomes AD_LIMITED.
TEST(ArchiveLimits, NewestNewArchivesUpToTheLimit) {
    const std::vector<Line> two = {{100000, 0, "//a/...", 2}};
    struct Case {
        const char *what;
        std::vector<Line> lines;
        std::vector<Rev> revs;   // oldest first per file
        std::vector<int> after;
        // Files under a limit that kept a new archive, with that limit. //a/g is listed although
        // nothing of it was limited; limit 0 keeps none, so its list is empty.
        std::vector<std::pair<std::string, int>> trim;
    } cases[] = {
        {"limit 2, four new revisions",
         two,
         {{"//a/f", AD_NEW}, {"//a/f", AD_NEW}, {"//a/f", AD_NEW}, {"//a/f", AD_NEW}},
         {AD_LIMITED, AD_LIMITED, AD_NEW, AD_NEW},
         {{"//a/f", 2}}},
        {"present revisions and lazy copies of here do not count",
         two,
         {{"//a/f", AD_NEW}, {"//a/f", AD_NEW_LAZY}, {"//a/f", AD_ALREADY}, {"//a/f", AD_TARGET}, {"//a/f", AD_NEW}},
         {AD_LIMITED, AD_NEW_LAZY, AD_ALREADY, AD_TARGET, AD_NEW},
         {{"//a/f", 2}}},
        {"limit 0 stops every new archive",
         {{100000, 0, "//a/...", 0}},
         {{"//a/f", AD_NEW}, {"//a/f", AD_NEW_LAZY}, {"//a/f", AD_NONE}},
         {AD_LIMITED, AD_LIMITED, AD_NONE},
         {}},
        {"runs per file; files outside the limits untouched",
         {{100000, 0, "//a/...", 1}},
         {{"//a/f", AD_NEW}, {"//a/f", AD_NEW}, {"//a/g", AD_NEW}, {"//b/h", AD_NEW}, {"//b/h", AD_NEW}},
         {AD_LIMITED, AD_NEW, AD_NEW, AD_NEW, AD_NEW},
         {{"//a/f", 1}, {"//a/g", 1}}},
        {"no lines change nothing", {}, {{"//a/f", AD_NEW}, {"//a/f", AD_NEW}}, {AD_NEW, AD_NEW}, {}},
    };
    for (Case &k : cases) {
        ArchiveLimits limits = Limits(k.lines);
        std::vector<StrBuf> files;
        std::vector<int> decisions;
        for (const Rev &r : k.revs) {
            files.emplace_back();
            files.back().Set(r.file);
            decisions.push_back(r.decision);
        }
        auto file = [&](int i) -> const StrPtr & { return files[(size_t)i]; };
        // Returns a reference because ApplyRetain writes AD_LIMITED through it into decisions.
        auto decision = [&](int i) -> int & { return decisions[(size_t)i]; };
        limits.ApplyRetain((int)files.size(), file, decision);
        EXPECT_EQ(decisions, k.after) << k.what;
        // The trim after the commit: a file with a limited archive
        // received none of those, but still its newer ones.
        EXPECT_EQ(limits.FilesToTrim((int)files.size(), file, decision), k.trim) << k.what;
    }
}

}   // namespace
