// The archive requests of push and fetch: the four variables written from
// the archive decisions, as a table of bundles, and the partner's reader
// with its checks of what a partner sends.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "dmc/dvcs/dmarchiverequest.h"
#include "dmc/dvcs/dmunzip.h"
#include "kit/errortext.h"
#include "schema/dmrrows.h"
#include "support/strdict.h"

namespace {

// Checks both ends of the archive request: what Write makes of a list of decisions, and what Read
// accepts and then grants. A slot is a revision's place in that list, counted from 0, and the
// variables name revisions by it. Written turns table rows into slots and returns the dictionary
// as a map, so that a whole request is compared at once. The read test goes through its refusals
// first, then questions one good request slot by slot.
struct Rev {
    int decision;
    bool lazy;
    const char *lbrFile;
};

std::map<std::string, std::string> Written(const std::vector<Rev> &revs, int *count) {
    std::vector<ArchiveRequestSlot> slots;
    for (const Rev &r : revs) {
        ArchiveRequestSlot s;
        s.decision = r.decision;
        s.lazy = r.lazy;
        s.lbrFile.Set(r.lbrFile);
        slots.push_back(s);
    }
    StrBufDict out;
    *count = ArchiveRequest::Write(slots, out);
    std::map<std::string, std::string> vars;
    StrRef name, value;
    // The index rises until GetVar returns false, so a variable the table does not expect is
    // collected too and fails the comparison.
    for (int i = 0; out.GetVar(i, name, value); i++) vars[name.Text()] = value.Text();
    return vars;
}

TEST(ArchiveRequestWrite, TableOfBundles) {
    // In these cases force lists the lazy copies wanted, or those not wanted where that is
    // shorter: slots 0 and 2 of three give exclude:1, slot 0 alone gives include:0. With an RCS
    // file in the bundle it stays with include. Two revisions of one RCS file are asked for once,
    // by the first slot, so the last case counts 2, for //r and //t. Slots in output do not add to
    // the count, and the variable is absent when there are none.
    struct Case {
        const char *what;
        std::vector<Rev> revs;
        std::map<std::string, std::string> vars;
        int count;
    } cases[] = {
        {"nothing needed",
         {{AD_ALREADY, false, "//a"}, {AD_SOURCE, true, "//a"}, {AD_NONE, false, "//b"}},
         {{"file", "nothing"}, {"force", "nothing"}, {"archiveFile", "nothing"}},
         0},
        {"every lazy copy needed",
         {{AD_NEW, false, "//a"}, {AD_NEW_LAZY, true, "//b"}},
         {{"file", "include:0"}, {"force", "allLazy"}, {"archiveFile", "nothing"}},
         2},
        {"one of three lazy copies",
         {{AD_NEW_LAZY, true, "//a"}, {AD_TARGET, true, "//b"}, {AD_SOURCE, true, "//c"}},
         {{"file", "nothing"}, {"force", "include:0"}, {"archiveFile", "nothing"}},
         1},
        {"two of three lazy copies",
         {{AD_NEW_LAZY, true, "//a"}, {AD_TARGET, true, "//b"}, {AD_ARCH_ONLY_LAZY, true, "//c"}},
         {{"file", "nothing"}, {"force", "exclude:1"}, {"archiveFile", "nothing"}, {"output", "include:2"}},
         2},
        {"with an RCS file never exclude",
         {{AD_NEW_RCS, false, "//r"}, {AD_NEW_LAZY, true, "//a"}, {AD_NEW_LAZY, true, "//b"}, {AD_SOURCE, true, "//c"}},
         {{"file", "nothing"}, {"force", "include:1,2"}, {"archiveFile", "include:0"}},
         3},
        {"two revisions of one RCS file",
         {{AD_NEW_RCS, false, "//r"},
          {AD_NEW_RCS, false, "//r"},
          {AD_AUDIT_ONLY, false, "//s"},
          {AD_ARCH_ONLY, false, "//t"}},
         {{"file", "include:3"}, {"force", "nothing"}, {"archiveFile", "include:0"}, {"output", "include:1,2,3"}},
         2},
    };
    for (const Case &k : cases) {
        int count = -1;
        EXPECT_EQ(Written(k.revs, &count), k.vars) << k.what;
        EXPECT_EQ(count, k.count) << k.what;
    }
}

// Sets the two fields the answers below turn on: laziness decides whether file or force applies,
// and a delete is never sent.
DmrRev Row(bool lazy, DmAction action = ActEdit) {
    DmrRev r;
    r.REalazy = lazy ? 1 : 0;
    r.REaction = action;
    return r;
}

TEST(ArchiveRequestRead, KeywordsListsAndRefusals) {
    // file and force must be present, archiveFile and output may be missing. A keyword is accepted
    // by its beginning, as nothingAtAll shows, but its case counts. A slot list must rise strictly
    // and stay below the slot count, 5 here, so 3,1 and 1,1 and 5 are all refused.
    struct Case {
        std::map<std::string, std::string> vars;
        const char *error;   // null: read
    } cases[] = {
        {{{"file", "nothingAtAll"}, {"force", "allLazyToo"}}, nullptr},
        {{{"file", "include:1,3"}, {"force", "exclude:2"}, {"archiveFile", "include:0"}, {"output", "include:4"}},
         nullptr},
        {{{"force", "nothing"}}, "missing archive request"},
        {{{"file", "nothing"}}, "missing lazy archive request"},
        {{{"file", "Nothing"}, {"force", "nothing"}}, "Nothing"},
        {{{"file", "include:3,1"}, {"force", "nothing"}}, "archive request slot list 3,1"},
        {{{"file", "include:1,1"}, {"force", "nothing"}}, "archive request slot list 1,1"},
        {{{"file", "include:5"}, {"force", "nothing"}}, "archive request slot list 5"},
        {{{"file", "include:99999"}, {"force", "nothing"}}, "archive request slot list 99999"},
        {{{"file", "include:"}, {"force", "nothing"}}, "archive request slot list"},
        {{{"file", "nothing"}, {"force", "nothing"}, {"archiveFile", "all"}}, "RCS archive request: all"},
        {{{"file", "nothing"}, {"force", "nothing"}, {"output", "exclude:1"}}, "Audit archive request: exclude:1"},
    };
    for (const Case &k : cases) {
        StrBufDict in;
        for (const auto &[n, v] : k.vars) in.SetVar(n.c_str(), StrRef(v.c_str()));
        ArchiveRequest req(5);
        Error e;
        req.Read(in, &e);
        if (!k.error) {
            EXPECT_FALSE(e.Test()) << ErrorText(e);
        } else {
            ASSERT_TRUE(e.Test()) << k.error;
            EXPECT_NE(ErrorText(e).find(std::string("Invalid zipfile format: ") + k.error), std::string::npos)
                << ErrorText(e);
        }
    }
    StrBufDict in;
    in.SetVar("file", "include:1,3");
    in.SetVar("force", "exclude:2");
    in.SetVar("archiveFile", "include:0");
    in.SetVar("output", "include:4");
    ArchiveRequest req(5);
    Error e;
    req.Read(in, &e);
    ASSERT_FALSE(e.Test());
    // file grants slots 1 and 3 to revisions that are not lazy. force says exclude:2, so a lazy
    // revision is granted in slot 0 and refused in slot 2. The same slot 2 is refused to a plain
    // revision because file does not list it.
    EXPECT_TRUE(req.WantsArchive(1, Row(false)));
    EXPECT_FALSE(req.WantsArchive(2, Row(false)));
    EXPECT_FALSE(req.WantsArchive(3, Row(false, ActDelete)));   // a delete has no content
    EXPECT_TRUE(req.WantsArchive(0, Row(true)));
    EXPECT_FALSE(req.WantsArchive(2, Row(true)));
    EXPECT_TRUE(req.WantsRcsFile(0, Row(false)));
    EXPECT_FALSE(req.WantsRcsFile(1, Row(false)));
    EXPECT_TRUE(req.WantsAudit(4));
    EXPECT_FALSE(req.WantsAudit(3));
    // An unread request grants nothing.
    ArchiveRequest none(5);
    EXPECT_FALSE(none.WantsArchive(0, Row(false)));
}

}   // namespace
