// Archive mapping of the data-manager services: librarian files to archive
// paths (depot root, case folding, depots made later), archive objects of
// revisions in local and remote depots, shared remote connections and
// large-file paths.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dm/dm.h"
#include "dm/dmservices.h"
#include "dm/remote/dmremote.h"
#include "kit/errortext.h"
#include "lbr/lbr.h"
#include "map/viewmap.h"
#include "schema/dmrrows.h"
#include "sys/filesys.h"
#include "tests/dm/dm_helper.h"
#include "tests/dm/services_content_helper.h"

namespace {

// For the remote depots (type 1) below, extra is the address of the other server. Local depots
// leave it empty.
void AddDepot(Dm &dm, const char *name, int type, const char *map, const char *extra = "") {
    AddDepotRow(dm, name, type, map, extra);
}

// The configuration is handed over when Services() is called, so a test has to set depotRoot or
// remoteMaker before that. The services work on a plain pointer to the fixture's Dm and must be
// gone before the fixture is.
class ArchiveMapTest : public ::testing::Test {
protected:
    DmFixture fx;
    DmServicesConfig config;

    void SetUp() override {
        AddDepot(*fx.dm, "depot", 0, "depot/...");
        AddDepot(*fx.dm, "abs", 0, "/abs/arch/...");
        AddDepot(*fx.dm, "up", 0, "up/../../arch/...");
    }
    // Starting must succeed even though the abs and up depots have maps that leave the depot root.
    // Such a map is reported only when a file in that depot is mapped.
    std::unique_ptr<DmServices> Services() {
        Error e;
        auto s = std::make_unique<DmServices>(fx.dm.get(), nullptr, config, &e);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        return s;
    }
};

TEST_F(ArchiveMapTest, LibrarianFilesMapThroughTheDepotRoot) {
    struct Case {
        const char *root;
        const char *lbrFile;
        const char *archive;   // null: no mapping
    } cases[] = {
        // clang-format off
        {"", "//depot/x,v", "depot/x,v"},
        {"/arch", "//depot/x,v", "/arch/depot/x,v"},
        {"/arch", "//depot/dir/y", "/arch/depot/dir/y"},
        // A map the depot form refuses makes no archive path, whatever
        // brought its row.
        {"/arch", "//abs/z", nullptr},
        {"/arch", "//up/z", nullptr},
        {"/arch", "//nosuch/z", nullptr},
        {"/arch", "//depot/../escape", nullptr},
        {"", "//depot/a/./b", nullptr},
        // clang-format on
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lbrFile);
        // The root differs from case to case, so each case needs new services. With root /arch,
        // //depot/dir/y becomes depot/dir/y through the depot's map and then /arch/depot/dir/y. An
        // empty root leaves the path relative.
        config.depotRoot.Set(c.root);
        std::unique_ptr<DmServices> s = Services();
        Error e;
        StrBuf out;
        const bool mapped = s->MapArchive(StrRef(c.lbrFile), out, &e);
        // A refused file must both return false and set the error. The else branch below checks
        // the second half.
        EXPECT_EQ(mapped, c.archive != nullptr) << ErrorText(e);
        if (c.archive) EXPECT_STREQ(out.Text(), c.archive);
        else EXPECT_TRUE(e.Test());
    }
    Error e;
    StrBuf out;
    Services()->MapArchive(StrRef("//nosuch/z"), out, &e);
    EXPECT_EQ(ErrorText(e), "Can't map //nosuch/z to archive!");
    Error me;
    // For a depot that exists but has a refused map, the error names the map entry, unlike the
    // general message for an unknown depot.
    EXPECT_EQ(Services()->MakeLbr(StrRef("//abs/z"), StrRef("1.1"), 1, &me), nullptr);
    EXPECT_EQ(ErrorText(me),
              "Map entry '/abs/arch/...' must be a relative path under the depot root, without '..' components.");
}

TEST_F(ArchiveMapTest, DepotMadeLaterIsFoundAfterOneReload) {
    std::unique_ptr<DmServices> s = Services();
    // The row is added after the services have started, so the depots they read at the start do
    // not include it and the first lookup has to read them again.
    AddDepot(*fx.dm, "late", 0, "late/...");
    Error e;
    StrBuf out;
    EXPECT_TRUE(s->MapArchive(StrRef("//late/f"), out, &e)) << ErrorText(e);
    EXPECT_STREQ(out.Text(), "late/f");
    ASSERT_NE(s->FindDepot(StrRef("//late/f")), nullptr);
    // A path in no depot gives 0, the same number the fixture's local depots have, so the type
    // alone does not prove that a depot exists.
    EXPECT_EQ(s->DepotType(StrRef("//elsewhere/f")), 0);
}

TEST(ArchiveCase, CaseModeOneFoldsTheArchivePath) {
    for (int mode : {0, 1, 2}) {
        SCOPED_TRACE(mode);
        // Tables compare names in the case mode: it is set before they are.
        StrPtr::SetCaseFolding(mode);
        {
            // The inner block makes the fixture and the services go away before the case mode is
            // set back, so no table is used in a mode other than the one it was built with.
            DmFixture fx;
            AddDepot(*fx.dm, "Mixed", 0, "Mixed/...");
            Error e;
            DmServices s(fx.dm.get(), nullptr, &e);
            std::unique_ptr<Lbr> l(s.MakeLbr(StrRef("//Mixed/A.c"), StrRef("1.1"), 1, &e));
            ASSERT_NE(l, nullptr) << ErrorText(e);
            // Only mode 1 folds the path and sets the object's fold flag. Mode 2 keeps the names
            // as written, like mode 0.
            EXPECT_STREQ(l->File().Text(), mode == 1 ? "mixed/a.c" : "Mixed/A.c");
            EXPECT_EQ(l->FoldCase(), mode == 1 ? 1 : 0);
        }
        StrPtr::SetCaseFolding(0);
    }
}

TEST_F(ArchiveMapTest, RevisionArchivesReadWhatWasCheckedIn) {
    // This test writes a real archive, so the root is the fixture's own directory.
    config.depotRoot.Set(fx.root.dir.c_str());
    std::unique_ptr<DmServices> s = Services();
    Error e;
    std::unique_ptr<Lbr> w(s->MakeLbr(StrRef("//depot/f.c"), StrRef("1.1"), 1, &e));
    ASSERT_NE(w, nullptr) << ErrorText(e);
    w->Open(1, &e);
    w->Write("content\n", 8, &e);
    w->Close(&e);
    // The written text becomes revision 1.1 with the check-in, which comes after the close. Only
    // then can it be read through a revision row.
    w->Checkin(&e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);

    DmrRev r;
    r.REdfile.Set("//depot/f.c");
    r.RErev = 1;
    r.REafile.Set("//depot/f.c");
    r.REarev.Set("1.1");
    r.REatype = 1;
    std::unique_ptr<Lbr> rd(s->OpenRevArchive(r, &e));
    ASSERT_NE(rd, nullptr) << ErrorText(e);
    StrBuf hex;
    int64_t size = 0;
    ASSERT_TRUE(Lbr::Digest(rd.get(), &hex, nullptr, &size, &e)) << ErrorText(e);
    EXPECT_EQ(size, 8);

    // The depot is found from REdfile. The archive file and revision still name the content just
    // read, yet the open fails because //nowhere is no depot.
    r.REdfile.Set("//nowhere/f.c");
    EXPECT_EQ(s->OpenRevArchive(r, &e), nullptr);
    EXPECT_EQ(ErrorText(e), "Can't find //nowhere/f.c in depot map!");
}

// A remote server that only counts how often it was made.
struct CountingRemote : RemoteServer {
    // The count is shared by all objects and outlives a test, so a test sets it to 0 before it
    // starts services.
    static int made;
    std::string name, address;
    CountingRemote(const StrPtr &n, const StrPtr &a) : name(n.Text()), address(a.Text()) { made++; }
    void FileFetch(const StrPtr &, const StrPtr &, const StrPtr &, const StrPtr &, FileSys *, Error *) override {}
    int DbPipe(const StrPtr &, const DbTableDesc *, int, int, const std::vector<StrBuf> *, const void *, DbArray *,
               Error *) override {
        return 0;
    }
    bool AnswersComplete() const override { return true; }
    bool IgnoresCase() const override { return false; }
};
int CountingRemote::made = 0;

RemoteServer *MakeCounting(const StrPtr &name, const StrPtr &address, int, ServerSettings *, Dm *) {
    return new CountingRemote(name, address);
}

TEST_F(ArchiveMapTest, RemoteDepotsOnOneAddressShareTheirServer) {
    AddDepot(*fx.dm, "r1", 1, "//depot/...", "other:1666");
    AddDepot(*fx.dm, "r2", 1, "//depot/sub/...", "other:1666");
    AddDepot(*fx.dm, "r3", 1, "//depot/...", "third:1666");
    CountingRemote::made = 0;
    config.remoteMaker = MakeCounting;
    std::unique_ptr<DmServices> s = Services();
    // Three remote depots with two different addresses make two servers, and they are made when
    // the services start. The positions count remote depots only, so r1 and r2 at 0 and 1 share
    // one server, and r3 at 2 has the other.
    EXPECT_EQ(CountingRemote::made, 2);
    ASSERT_NE(s->RemoteServerAt(0), nullptr);
    EXPECT_EQ(s->RemoteServerAt(0), s->RemoteServerAt(1));
    EXPECT_NE(s->RemoteServerAt(0), s->RemoteServerAt(2));
    // A shared server carries the name of the first depot that needed it.
    EXPECT_EQ(static_cast<CountingRemote *>(s->RemoteServerAt(0))->name, "r1");

    // A remote depot's revision is read through its server, at the path
    // the depot's map gives on the other side.
    DmrRev r;
    r.REdfile.Set("//r2/a.c");
    r.REafile.Set("//depot/sub/a.c");
    r.REarev.Set("1.3");
    r.REatype = 3;
    Error e;
    std::unique_ptr<Lbr> l(s->OpenRevArchive(r, &e));
    ASSERT_NE(l, nullptr) << ErrorText(e);
    // Only the kind of object is checked. Nothing is read, as the counting server fetches no
    // content.
    EXPECT_NE(dynamic_cast<DmRemoteLbr *>(l.get()), nullptr);
}

TEST_F(ArchiveMapTest, RemoteDepotWithoutServerFailsClearly) {
    AddDepot(*fx.dm, "r1", 1, "//depot/...", "other:1666");
    // No remoteMaker is set. The services still start without an error, and the failure comes when
    // a revision of the remote depot is opened.
    std::unique_ptr<DmServices> s = Services();
    DmrRev r;
    r.REdfile.Set("//r1/a.c");
    Error e;
    EXPECT_EQ(s->OpenRevArchive(r, &e), nullptr);
    EXPECT_EQ(ErrorText(e), "Remote depot 'r1' archive access failed.");
}

TEST_F(ArchiveMapTest, LargeFileObjectsLieUnderTheRepository) {
    AddDepot(*fx.dm, "repo", 7, "repo/...");
    std::unique_ptr<DmServices> s = Services();
    Error e;
    StrBuf out;
    ASSERT_TRUE(s->LfsObjectPath(StrRef("//repo/r.git"), StrRef("abcdef0123"), out, &e)) << ErrorText(e);
    // The object name is cut after two and after four characters: abcdef0123 gives ab, cd and
    // ef0123.
    EXPECT_STREQ(out.Text(), "repo/r.git/objects/lfs/ab/cd/ef0123");
    EXPECT_FALSE(s->LfsObjectPath(StrRef("//none/r.git"), StrRef("abcdef0123"), out, &e));
    EXPECT_NE(ErrorText(e).find("There is no graph depot named //none/r."), std::string::npos) << ErrorText(e);
}

}   // namespace
