// Row structures and their helpers. The Differs table is checked column by
// column through the schemas, which also checks that each structure's
// members sit where its layout places the columns.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <sstream>
#include <string>

#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "support/tunables.h"

namespace {

// Switches the case folding of StrPtr for one scope. The destructor puts the previous mode back
// even when an ASSERT returns early, so a mode set here does not leak into later tests.
class CaseMode {
public:
    explicit CaseMode(int m) : old(StrPtr::CaseFolding()) { StrPtr::SetCaseFolding(m); }
    ~CaseMode() { StrPtr::SetCaseFolding(old); }

private:
    int old;
};

// Splits a column list at white space. An empty list gives an empty set, which is how a caller
// states that a table has no column of that kind.
std::set<std::string> Names(const char *list) {
    std::set<std::string> s;
    std::istringstream in(list);
    std::string w;
    while (in >> w) s.insert(w);
    return s;
}

void SetBase(const DbSchema &s, void *row) {
    for (int i = 0; i < s.Count(); ++i) {
        const DbvType *t = s.Field(i).type;
        void *v = s.Value(row, i);
        // The order of the tests matters: text columns hand out their StrBuf, an octets column is
        // a StrBuf in the row too but is told by its type name, and other columns of 16 bytes or
        // more are filled as raw bytes. The name check keeps int64 out of the byte fill whatever
        // width it reports.
        if (StrBuf *b = t->GetStrBuf(v)) b->Set("base");
        else if (!strcmp(t->Name(), "octets")) *(StrBuf *)v = "base";
        else if (t->Width() >= 16 && strcmp(t->Name(), "int64")) memset(v, 7, (size_t)t->Width());
        else t->SetInt(v, 1);
    }
}

// A different value of the column; upper case when asked (text kinds).
void Change(const DbSchema &s, void *row, int i, bool upper) {
    const DbvType *t = s.Field(i).type;
    void *v = s.Value(row, i);
    if (StrBuf *b = t->GetStrBuf(v)) b->Set(upper ? "BASE" : "other");
    else if (!strcmp(t->Name(), "octets")) *(StrBuf *)v = "other";
    else if (t->Width() >= 16 && strcmp(t->Name(), "int64")) ((unsigned char *)v)[0] ^= 1;
    else t->SetInt(v, 2);
}

// Changes one column at a time and checks that Differs sees exactly the listed ones. caseCols are
// compared under the case mode, in exactCols a change of case alone counts, and numCols are for
// columns without case. A column in none of the lists must not influence the result.
template <class R>
void CheckDiffers(const DbSchema &s, int (*differs)(const R &, const R &), const char *caseCols, const char *exactCols,
                  const char *numCols) {
    // The code below writes into R at the places the schema gives, so a layout of another size
    // must stop here before it writes outside the row. The ASSERT leaves this function only; the
    // caller goes on with its next table.
    ASSERT_EQ(s.Size(), (int)sizeof(R));
    std::set<std::string> cs = Names(caseCols), ex = Names(exactCols), nu = Names(numCols);
    CaseMode m(1);
    R a, b;
    SetBase(s, &a);
    SetBase(s, &b);
    ASSERT_EQ(differs(a, b), 0);
    for (int i = 0; i < s.Count(); ++i) {
        std::string name = s.Field(i).name.Text();
        SCOPED_TRACE(name);
        bool compared = cs.count(name) || ex.count(name) || nu.count(name);
        R c = b;
        Change(s, &c, i, false);
        EXPECT_EQ(differs(a, c), compared ? 1 : 0);
        // Text columns get a second try with BASE against base. This must give 1 for an exact
        // column such as GXlconf, but 0 for a folded or an unlisted one.
        if (s.Field(i).type->GetStrBuf(s.Value((const void *)&c, i))) {
            R u = b;
            Change(s, &u, i, true);
            EXPECT_EQ(differs(a, u), ex.count(name) ? 1 : 0) << "case only";
        }
        // Found names are struck out, so a misspelled column, which would otherwise go unchecked,
        // is left over and fails the test after the loop.
        cs.erase(name);
        ex.erase(name);
        nu.erase(name);
    }
    EXPECT_TRUE(cs.empty() && ex.empty() && nu.empty()) << "a listed column is not in the layout";
}

}   // namespace

TEST(Rows, DiffersComparesTheListedColumns) {
    const DbSchemas &s = GetSchemas();
    CheckDiffers(*s.repo, &DmrRepo::Differs, "RPrepo RPowner RPforked", "RPdesc RPbranch RPmirror",
                 "RPcreated RPpushed RPoptions RPid");
    CheckDiffers(*s.stream, &DmrStream::Differs, "STparent", "STtitle", "STtype");
    CheckDiffers(*s.server, &DmrServer::Differs, "SVid SVuser", "SVname SVaddress SVexternalAddress SVdesc",
                 "SVservices SVtype");
    CheckDiffers(*s.svrView, &DmrSvrView::Differs, "SFid", "SFvfile", "SFtype SFmapflag");
    CheckDiffers(*s.depot, &DmrDepot::Differs, "", "DPextra DPmap", "DPtype");
    CheckDiffers(*s.domain, &DmrDomain::Differs, "DOstream DOserverid",
                 "DOextra DOmount DOmount2 DOmount3 DOowner DOdesc", "DOoptions DOcontents");
    CheckDiffers(*s.groupX, &DmrGroupX::Differs, "", "GXlconf GXlgrpqry GXluidattr GXludnattr", "");
    CheckDiffers(*s.job, &DmrJob::Differs, "JOuser", "", "JOstatus");
    CheckDiffers(*s.ldap, &DmrLdap::Differs, "",
                 "LDhost LDpattern LDbasedn LDfilter LDbinddn LDbindpass LDrealm LDgrpbasedn LDgrpfilter "
                 "LDattruid LDattremail LDattrname",
                 "LDport LDssl LDtype LDscope LDgrpscope LDoptions");
    CheckDiffers(*s.protect, &DmrProtect::Differs, "PRhost", "PRuser PRdfile PRsubpath", "PRgroup PRperm PRmapflag");
    CheckDiffers(*s.remote, &DmrRemote::Differs, "RMid RMrmtuser", "RMaddress RMowner RMdesc",
                 "RMoptions RMfetch RMpush");
    CheckDiffers(*s.rmtView, &DmrRmtView::Differs, "VRid", "VRlfile VRrfile", "VRmapflag VRretain");
    CheckDiffers(*s.review, &DmrReview::Differs, "", "RVdfile", "RVmapflag RVtype");
    CheckDiffers(*s.trigger, &DmrTrigger::Differs, "TRname TRdfile TRtfile", "TRaction", "TRtrigger TRmapflag");
    CheckDiffers(*s.user, &DmrUser::Differs, "", "USemail USfullname USjobview USpassword", "UStype USauth");
    CheckDiffers(*s.view, &DmrView::Differs, "", "VIdfile VIvfile", "VImapflag");
    CheckDiffers(*s.ticket, &DmrTicket::Differs, "", "UTtoken", "UTstate");
    CheckDiffers(*s.template_, &DmrTemplate::Differs, "TVparent", "TVdfile TVvfile TVcmap", "TVtype TVpath");
}

TEST(Rows, DiffersSpecialCases) {
    DmrUser a, b;
    a.USpassword = "secret";
    b.USpassword = "******";
    EXPECT_EQ(DmrUser::Differs(a, b), 0);   // the mask is not a new password
    b.USpassword = "other";
    EXPECT_EQ(DmrUser::Differs(a, b), 1);
    EXPECT_EQ(DmrUser::Differs(b, a), 1);

    DmrServer s, t;
    // 1 << 40 leaves the low 32 bits at 0, the same as the untouched SVservices of s. The cast
    // comes first because shifting a 32-bit int by 40 is undefined.
    t.SVservices = (int64_t)1 << 40;   // only the low 32 bits count
    EXPECT_EQ(DmrServer::Differs(s, t), 0);
    t.SVservices = 1;
    EXPECT_EQ(DmrServer::Differs(s, t), 1);
}

namespace {

// With the default arguments two results share one archive file and revision, so a case varies
// just what it passes.
DmrRev Rev(DmAction action, unsigned char digest, const char *afile = "//d/a", const char *arev = "1.1") {
    DmrRev r;
    r.REdfile = "//d/a";
    r.RErev = 1;
    r.REaction = action;
    r.REdigest[0] = digest;
    r.REafile = afile;
    r.REarev = arev;
    return r;
}

}   // namespace

TEST(Rows, SameContent) {
    struct Case {
        DmrRev a, b;
        int want;
        const char *why;
    };
    DmrRev typed = Rev(ActEdit, 1);
    typed.REtype = 3;
    DmrRev traits = Rev(ActEdit, 1);
    traits.REtraitlot = 4;
    // Deletion is judged apart from content: two deleted kinds match even with digests 1 and 2,
    // while a deleted and a live one do not. Among live revisions equal digests suffice if type
    // and traits agree. With digests 1 and 2 the archive decides: //d/a 1.1 on both sides gives 1,
    // but 1.1 against 1.2 gives 0.
    const Case cases[] = {
        // clang-format off
        {Rev(ActDelete, 1), Rev(ActPurge, 2), 1, "deleted and purged: same whatever the digests"},
        {Rev(ActMoveDelete, 1), Rev(ActArchive, 1), 1, "move/delete and archived"},
        {Rev(ActDelete, 1), Rev(ActEdit, 1), 0, "deleted against edited"},
        {Rev(ActEdit, 1), Rev(ActAdd, 1), 1, "equal digests"},
        {Rev(ActEdit, 1), typed, 0, "types differ"},
        {Rev(ActEdit, 1), traits, 0, "attributes differ"},
        {Rev(ActEdit, 1), Rev(ActEdit, 2), 1, "other digests, same archive"},
        {Rev(ActEdit, 1), Rev(ActEdit, 2, "//d/a", "1.2"), 0, "other digests and archive revisions"},
        {Rev(ActEdit, 1), Rev(ActEdit, 2, "//D/A", "1.1"), 1, "archive names compared under the case mode"},
        // clang-format on
    };
    CaseMode m(1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(DmrRev::SameContent(c.a, c.b), c.want);
    }
}

// The character set in bits 24-30 counts only when the server is told so.
TEST(Rows, SameContentCharset) {
    DmrRev a = Rev(ActEdit, 1), b = Rev(ActEdit, 1);
    b.REalazy = 0x03000000;
    DmrWorking w;
    w.WOaction = ActEdit;
    w.WOdigest[0] = 1;
    EXPECT_EQ(DmrRev::SameContent(a, b), 1);
    EXPECT_EQ(DmrRev::SameContentAsWorking(b, w), 1);
    Tunables::Set(StrRef("server.filecharset=1"));
    EXPECT_EQ(DmrRev::SameContent(a, b), 0);
    EXPECT_EQ(DmrRev::SameContentAsWorking(b, w), 0);
    w.WOstatus = 0x03000000;
    EXPECT_EQ(DmrRev::SameContentAsWorking(b, w), 1);
    b.REalazy = 0x03000001;   // bit 0 is not part of the character set
    EXPECT_EQ(DmrRev::SameContentAsWorking(b, w), 1);
    // The checks above are EXPECTs, which do not return, so this line is reached after a failure
    // too and later tests do not inherit the setting.
    Tunables::ResetAll();
}

TEST(Rows, SameContentAsWorking) {
    DmrRev r = Rev(ActEdit, 5);
    DmrWorking w;
    w.WOaction = ActEdit;
    w.WOdigest[0] = 5;
    EXPECT_EQ(DmrRev::SameContentAsWorking(r, w), 1);
    // Digests 5 and 6 give 0, with no second chance through REafile such as two revisions get in
    // SameContent.
    w.WOdigest[0] = 6;
    EXPECT_EQ(DmrRev::SameContentAsWorking(r, w), 0);
    w.WOdigest[0] = 5;
    w.WOtype = 3;
    EXPECT_EQ(DmrRev::SameContentAsWorking(r, w), 0);
    w.WOaction = ActDelete;   // delete against a live revision
    EXPECT_EQ(DmrRev::SameContentAsWorking(r, w), 0);
    // Both sides are deleted now, so digest 9 against 5 and type 0 against 3 no longer matter.
    DmrRev d = Rev(ActDelete, 9);
    EXPECT_EQ(DmrRev::SameContentAsWorking(d, w), 1);
}

// A pair needs opposite move actions and names that cross: the WOmfile of each is the WOdfile of
// the other. The argument order does not matter.
TEST(Rows, MovePairs) {
    DmrWorking del, add;
    del.WOaction = ActMoveDelete;
    del.WOdfile = "//d/old";
    del.WOmfile = "//d/new";
    add.WOaction = ActMoveAdd;
    add.WOdfile = "//d/new";
    add.WOmfile = "//d/old";
    EXPECT_EQ(DmrWorking::IsMovePair(del, add), 1);
    EXPECT_EQ(DmrWorking::IsMovePair(add, del), 1);
    add.WOmfile = "//d/other";
    EXPECT_EQ(DmrWorking::IsMovePair(del, add), 0);
    add.WOmfile = "//d/old";
    add.WOaction = ActMoveDelete;
    EXPECT_EQ(DmrWorking::IsMovePair(del, add), 0);
}

TEST(Rows, BuildersFromWorkingAndRevisions) {
    DmrRev r;
    r.REdfile = "//depot/a.c";
    // Revision 0 is an edge case: WOhrev keeps the 0, but WOwrev becomes 1.
    r.RErev = 0;
    r.REtype = 0x10001;
    r.REaction = ActEdit;
    r.REchange = 42;
    r.REmodtime = 99;
    r.REdigest[3] = 7;
    r.REsize = 5000000000LL;
    r.REtraitlot = 3;
    r.REalazy = 0x12000001;
    DmrWorking w;
    DmrWorking::SetFromRev(w, r, StrRef("bob"), StrRef("ws"));
    // The client path is // and the client name, followed by the depot path without its first
    // slash: ws and //depot/a.c give //ws/depot/a.c.
    EXPECT_STREQ(w.WOcfile.Text(), "//ws/depot/a.c");
    EXPECT_STREQ(w.WOclient.Text(), "ws");
    EXPECT_STREQ(w.WOuser.Text(), "bob");
    EXPECT_EQ(w.WOhrev, 0);
    EXPECT_EQ(w.WOwrev, 1);
    EXPECT_EQ(w.WOctype, 0x10001);
    EXPECT_EQ(w.WOsize, 5000000000LL);
    EXPECT_EQ(w.WOdigest[3], 7);
    // Of 0x12000001 only the character set bits pass into WOstatus; bit 0 is dropped.
    EXPECT_EQ(w.WOstatus, 0x12000000);
    EXPECT_EQ(w.WOchange, 0);

    DmrWorking u;
    // Here the change number 42 serves as the client name, also in the client path, and is kept in
    // WOchange. Both revisions come from the last argument, 4, not from the RErev of 0.
    DmrWorking::SetFromUnsubmitRev(u, r, StrRef("bob"), 4);
    EXPECT_STREQ(u.WOcfile.Text(), "//42/depot/a.c");
    EXPECT_STREQ(u.WOclient.Text(), "42");
    EXPECT_EQ(u.WOhrev, 4);
    EXPECT_EQ(u.WOwrev, 4);
    EXPECT_EQ(u.WOchange, 42);

    DmrRev back;
    // WOhrev is set to 3 while WOwrev stays 1, so the check on RErev shows which of them is used.
    w.WOhrev = 3;
    DmrRev::SetFromWorking(back, w);
    EXPECT_STREQ(back.REdfile.Text(), "//depot/a.c");
    EXPECT_EQ(back.RErev, 3);
    EXPECT_EQ(back.REsize, -1);

    DmrLocks l;
    w.WOislocked = 1;
    DmrLocks::SetFromWorking(l, w);
    EXPECT_STREQ(l.LOdfile.Text(), "//depot/a.c");
    EXPECT_EQ(l.LOislocked, 1);
    DmrExcl x;
    DmrExcl::SetFromWorking(x, w);
    EXPECT_STREQ(x.EXclient.Text(), "ws");

    DmrRevCx cx;
    EXPECT_EQ(DmrRevCx::SetFromRev(cx, r), 1);
    EXPECT_EQ(cx.RXchange, 42);

    DmrRev copy;
    DmrRev::CopyWithRev(copy, r, 9);
    EXPECT_EQ(copy.RErev, 9);
    EXPECT_STREQ(copy.REdfile.Text(), "//depot/a.c");
}

TEST(Rows, IntegrationAndResolveBuilders) {
    DmrInteged i;
    i.INtfile = "//d/t";
    i.INffile = "//d/f";
    i.INsfrev = 1;
    i.INefrev = 2;
    i.INstrev = 3;
    i.INetrev = 4;
    i.INhow = HowCopyInto;
    i.INchange = 6;
    DmrInteged r;
    DmrInteged::Reverse(r, i);
    EXPECT_STREQ(r.INtfile.Text(), "//d/f");
    EXPECT_STREQ(r.INffile.Text(), "//d/t");
    EXPECT_EQ(r.INsfrev, 3);
    EXPECT_EQ(r.INefrev, 4);
    EXPECT_EQ(r.INstrev, 1);
    EXPECT_EQ(r.INetrev, 2);
    // Source and destination are one object here, so Reverse must not overwrite a member before it
    // has read it. The second reversal brings the original values back.
    DmrInteged::Reverse(r, r);   // in place
    EXPECT_STREQ(r.INtfile.Text(), "//d/t");
    EXPECT_EQ(r.INsfrev, 1);

    DmrResolve s;
    // The target path gets INchange as its first part, 6 and //d/t giving //6/d/t. The source file
    // at its end revision, 2, becomes the base.
    DmrResolve::SetFromUnsubmit(s, i, 7);
    EXPECT_STREQ(s.RStfile.Text(), "//6/d/t");
    EXPECT_STREQ(s.RSbfile.Text(), "//d/f");
    EXPECT_EQ(s.RSstrev, 6);
    EXPECT_EQ(s.RSetrev, 7);
    EXPECT_EQ(s.RSstate, 2);
    EXPECT_EQ(s.RSbrev, 2);
    DmrResolve ref;
    // The reference shows the same resolve from the other side, with target and source files
    // exchanged and no base file. Its RShow of 26 is the first value for which DmvFmtIntegHow has
    // no phrase.
    DmrResolve::SetShelfRef(ref, s);
    EXPECT_STREQ(ref.RStfile.Text(), "//d/f");
    EXPECT_STREQ(ref.RSffile.Text(), "//6/d/t");
    EXPECT_EQ(ref.RShow, 26);
    EXPECT_EQ(ref.RSsfrev, 1);
    EXPECT_EQ(ref.RSetrev, 0);
    EXPECT_EQ(ref.RSbfile.Length(), 0);
}

TEST(Rows, SmallHelpers) {
    DmrRepo repo;
    StrBuf b("refs/heads/dev");
    DmrRepo::DefaultBranch(repo, b);
    EXPECT_STREQ(b.Text(), "refs/heads/dev");   // a text is left alone
    // DefaultBranch fills in only an empty text, so the buffer is cleared before each further
    // case. The repository's own RPbranch then wins over refs/heads/master.
    b.Clear();
    DmrRepo::DefaultBranch(repo, b);
    EXPECT_STREQ(b.Text(), "refs/heads/master");
    repo.RPbranch = "refs/heads/main";
    b.Clear();
    DmrRepo::DefaultBranch(repo, b);
    EXPECT_STREQ(b.Text(), "refs/heads/main");

    DmrLdap a, c;
    a.LDname = "keep";
    c.LDname = "other";
    c.LDhost = "h";
    c.LDport = 389;
    DmrLdap::CopySettings(a, c);
    EXPECT_STREQ(a.LDname.Text(), "keep");
    EXPECT_STREQ(a.LDhost.Text(), "h");
    EXPECT_EQ(a.LDport, 389);

    DmrDomain d;
    d.DOname = "ws";
    d.DOtype = 'c';
    d.DOdesc = "x";
    d.DOoptions = 5;
    // Reset keeps the name and type, empties the description and options and stamps DOupdate.
    DmrDomain::Reset(d);
    EXPECT_STREQ(d.DOname.Text(), "ws");
    EXPECT_EQ(d.DOtype, 'c');
    EXPECT_EQ(d.DOdesc.Length(), 0);
    EXPECT_EQ(d.DOoptions, 0);
    EXPECT_GT(d.DOupdate, 0);

    DmrGroupX g;
    g.GXlconf = "c";
    g.GXludnattr = "u";
    EXPECT_EQ(DmrGroupX::HasNoLdap(g), 0);
    // GXludnattr survives the clearing, and HasNoLdap does not count it: the answer is 1 while the
    // group still holds u.
    DmrGroupX::ClearLdap(g);
    EXPECT_EQ(DmrGroupX::HasNoLdap(g), 1);
    EXPECT_STREQ(g.GXludnattr.Text(), "u");

    DmrTicket t;
    t.UTtoken = "x";
    DmrTicket::Init(t, StrRef("bob"), StrRef("host"));
    EXPECT_STREQ(t.UTuser.Text(), "bob");
    EXPECT_EQ(t.UTtoken.Length(), 0);
    EXPECT_GT(t.UTupdate, 0);

    DmrStream s1, s2;
    s1.STchange = 5;
    s1.STstatus = 2;
    DmrStream::CopyCounters(s2, s1);
    EXPECT_EQ(s2.STchange, 5);
    EXPECT_EQ(s2.STstatus, 2);
    DmrStream::ClearCounters(s2);
    EXPECT_EQ(s2.STchange, 0);
}
