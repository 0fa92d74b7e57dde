// The path lines of stream specs checked by type before a save: one
// table of lines and the first message each gives.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "db/dbarray.h"
#include "dm/dmservices.h"
#include "dm/graph/graphobjects.h"
#include "dm/streams/dmstreamgen.h"
#include "dm/streams/dmstreampaths.h"
#include "kit/errortext.h"
#include "map/viewmap.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/dm/dm16_helper.h"
#include "tests/dm/dm_helper.h"

namespace {

// Feeds path lines of stream specs to DmStreamPaths::Check and compares the first message that
// comes back, with "" for a line that passes. The fixture stores what the checks look up: two
// depots, a label, and a repository with one branch. Check then turns a list of these lines into
// template rows and runs them against the stored data and the map of reachable paths. The depot
// column holds the source path of an import or remapped line and the pattern of an ignored one;
// rev is the revision text of an import.
struct Line {
    int type;
    const char *view, *depot, *rev;
};

struct StreamPathsFixture : ::testing::Test {
    StreamPathsFixture() {
        Depot("depot", 0);
        Depot("git", 7);
        Error e;
        // The depots are stored first, since LoadDepotMaps reads them when it is called and would
        // not have them otherwise.
        services = std::make_unique<DmServices>(f.dm.get(), nullptr, &e);
        services->LoadDepotMaps(&e);
        // Import sources must fall under this map. It covers the two depots and nothing else, so
        // //other/lib/... is turned down as not under an accessible depot.
        reachable.Insert(StrRef("//depot/..."), StrRef("//depot/..."));
        reachable.Insert(StrRef("//git/..."), StrRef("//git/..."));
        // Gives the case "@rel1" a label to find; "@nolabel" is its counterpart that has none.
        DmrDomain label;
        label.DOname.Set("rel1");
        label.DOtype = 'l';
        f.dm->PutDomain(label, 1, &e);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        // The repository's branch main: one commit of the empty tree.
        DmrObject commit;
        commit.OBtype = GOT_COMMIT;
        commit.OBdata.Set(
            "tree 4b825dc642cb6eb9a060e54bf8d69288fbee4904\nauthor A <a@b> 1 +0000\n"
            "committer A <a@b> 1 +0000\n\none\n");
        GraphSha id;
        // The row is keyed by the id computed from the commit's type and text, and the reference
        // below points to that same id. A made-up id would leave the branch pointing at no object.
        GraphObjectId(GOT_COMMIT, commit.OBdata, id);
        memcpy(commit.OBsha, id.bytes, GraphSha::Size);
        DmPutRow(*f.dm, TBL_OBJECT, &commit);
        // The reference is stored under its full name, while the import case writes "@main", so
        // the check has to find a branch by its short name.
        f.dm->PutReference(StrRef("//git/repo.git"), StrRef("refs/heads/main"), id.bytes, 0, &e);
        DmrRepo repo;
        repo.RPrepo.Set("//git/repo.git");
        repo.RPbranch.Set("refs/heads/main");
        f.dm->PutRepo(repo, &e);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
    }
    void Depot(const char *name, int type) {
        DmrDepot d;
        d.DPname.Set(name);
        d.DPtype = type;
        d.DPmap.Set(StrBuf() << name << "/...");
        Error e;
        f.dm->PutDepot(d, &e);
    }
    // The message of the first failing line, "" when all pass.
    std::string Check(const std::vector<Line> &lines) {
        DbArray rows(*GetSchemas().template_);
        for (const Line &l : lines) {
            DmrTemplate t;
            t.TVpath = l.type;
            t.TVvfile.Set(l.view);
            t.TVdfile.Set(l.depot);
            t.TVcmap.Set(l.rev);
            rows.New(&t);
        }
        Error e;
        bool failed = DmStreamPaths::Check(*f.dm, *services, reachable, rows, &e);
        // Holds for every line tried: the returned flag and the error must agree, with a warning
        // or worse counting as failure.
        EXPECT_EQ(failed, e.GetSeverity() >= E_WARN);
        return ErrorText(e);
    }
    DmFixture f;
    // Declared after the fixture that owns the data manager, so it is destroyed before it. The
    // services hold a pointer to that data manager and must not outlive it.
    std::unique_ptr<DmServices> services;
    ViewMap reachable;
};

TEST_F(StreamPathsFixture, LinesByType) {
    const std::string leading = "Leading wildcards (*, ...) not allowed in path: ";
    const std::string embedded = "Embedded wildcards (*, ...) not allowed in ";
    struct Case {
        Line line;
        std::string want;
    } cases[] = {
        // clang-format off
        {{SPT_SHARE, "...", "", ""}, ""},
        {{SPT_SHARE, "*", "", ""}, ""},
        {{SPT_SHARE, "src/...", "", ""}, ""},
        {{SPT_SHARE, "*/x", "", ""}, leading + "'*/x'."},
        {{SPT_ISOLATE, ".../x", "", ""}, leading + "'.../x'."},
        {{SPT_EXCLUDE, "...x", "", ""}, leading + "'...x'."},
        {{SPT_SHARE, "/abs/...", "", ""}, "View '/abs/...' must be relative and not contain leading slashes "},
        {{SPT_SHARE, "src/*.c", "", ""}, embedded + "'src/*.c'."},
        {{SPT_SHARE, "a/%%1/...", "", ""}, embedded + "'a/%%1/...'."},
        {{SPT_SHARE, "a/%%1", "", ""}, "Positional wildcards (%%x) not allowed in path: 'a/%%1'."},
        {{SPT_IMPORT, "lib/...", "", ""}, ""},
        {{SPT_IMPORT, "lib/...", "//depot/lib/...", "@12"}, ""},
        {{SPT_IMPORT, "lib/...", "//depot/lib/...", "now"}, ""},
        {{SPT_IMPORT, "lib/...", "//depot/lib/...", "@rel1"}, ""},
        {{SPT_IMPORT, "lib/...", "//depot/lib/...", "@nolabel"}, "Label 'nolabel' doesn't exist."},
        {{7, "lib/...", "depot/lib/...", ""},
         // clang-format on
         "Imported path 'depot/lib/...' requires leading slashes in full depot path "},
        // clang-format off
        {{SPT_IMPORT, "lib/...", "//other/lib/...", ""}, "Import path '//other/lib/...' is not under an accessible depot."},
        {{SPT_IMPORT, "lib/...", "//depot/lib/*", ""}, "Incompatible wildcards 'lib/...' <-> '//depot/lib/*'."},
        {{SPT_IMPORT, "lib/*x", "//depot/lib/*x", ""}, embedded + "'lib/*x'."},
        {{SPT_IMPORT, "repo/...", "//git/repo.git/...", ""}, "Graph imports must be @ref"},
        {{SPT_IMPORT, "repo/...", "//git/repo.git/...", "@main"}, ""},
        {{SPT_IMPORT, "repo/...", "//git/repo.git/...", "@nosuch"}, "No such reference nosuch"},
        {{SPT_IMPORT, "repo/...", "//git/other.git/...", "@main"}, "No such reference main"},
        {{SPT_REMAPPED, "...", "src/...", ""}, leading + "'...'."},
        {{SPT_REMAPPED, "dst/...", "/src/...", ""}, "View '/src/...' must be relative and not contain leading slashes "},
        {{SPT_REMAPPED, "/dst/...", "src/...", ""}, "View '/dst/...' must be relative and not contain leading slashes "},
        {{SPT_REMAPPED, "dst/...", "src/...", ""}, ""},
        {{SPT_REMAPPED, "dst/%%1", "src/%%1", ""}, "Positional wildcards (%%x) not allowed in path: 'src/%%1'."},
        {{SPT_IGNORED, "", "....o", ""}, ""},
        {{SPT_IGNORED, "", "*.o", ""}, ""},
        {{SPT_IGNORED, "", ".../tmp", ""}, ""},
        {{SPT_IGNORED, "", ".../...", ""}, "Excessive wildcards (*, ...) not allowed in path: '.../...'."},
        {{SPT_IGNORED, "", "......o", ""}, "Excessive wildcards (*, ...) not allowed in path: '......o'."},
        {{SPT_IGNORED, "", ".../*.o", ""}, embedded + "'.../*.o'."},
        {{SPT_IGNORED, "", "%%1.o", ""}, "Positional wildcards (%%x) not allowed in path: '%%1.o'."},
        {{6, "/*x", "", ""}, ""},
        {{9, "/*x", "", ""}, ""},
        // clang-format on
    };
    // Each case is checked as a spec of its own, so no line can hide the message of another.
    for (const Case &c : cases)
        EXPECT_EQ(Check({c.line}), c.want) << c.line.type << " " << c.line.view << " " << c.line.depot;
}

TEST_F(StreamPathsFixture, FirstFailureEndsTheCheck) {
    EXPECT_EQ(Check({{SPT_SHARE, "ok/...", "", ""}, {SPT_SHARE, "/one", "", ""}, {SPT_SHARE, "*/two", "", ""}}),
              "View '/one' must be relative and not contain leading slashes ");
}

}   // namespace
