// The steps that work on files or need more than a fixture and a row
// check: passwords scrambled exactly once however often the step runs,
// tiny.db rewritten only by its final rename, LDAP specs moved out of a
// directory made private, a failing step that keeps every row, and the
// commit-server conversions.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "dm/upgrade/dmupgrade.h"
#include "kit/errortext.h"
#include "kit/scratch.h"
#include "schema/dbvtypes.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabusers.h"
#include "support/digest.h"
#include "support/mangle.h"
#include "tests/dm/dm_helper.h"
#include "tests/dm/upgrade_fixture.h"

namespace {

std::string Stored(const char *password, const char *user) {
    StrBuf out;
    DmvPassword::Set(out, StrRef(password), StrRef(user));
    return out.Text();
}

std::string Users(Dm &dm) { return UpgradeRows(dm, TBL_USER, "USuser USpassword"); }

// db.user version 2, the oldest with a password column.
std::string User2(const char *user, const char *password) {
    return "@pv@ 2 @db.user@ @" + std::string(user) + "@ @@ @@ 0 0 @@ @" + password + "@ \n";
}

std::string Counter(const char *name, const std::string &value) {
    return "@pv@ 1 @db.counters@ @" + std::string(name) + "@ @" + value + "@ \n";
}

void RunStep(DmUpgradeOp op, Dm &dm, const std::string &root) {
    DmUpgradeEnv env(StrRef(root.c_str()));
    Error e;
    op(dm, env, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
}

TEST(UpgradePasswords, ScrambledOnceIntoTheStoredForm) {
    DmFixture f;
    const char *hex = "0123456789ABCDEF0123456789ABCDEF";
    UpgradeReplay(*f.dm, User2("bob", "secret") + User2("carol", "") + User2("dave", "******") + User2("erin", hex) +
                             Counter("upgrade", "6"));
    RunStep(DmManglePasswords, *f.dm, f.root.dir);
    const std::string after = "bob " + Stored("secret", "bob") + "\ncarol \ndave ******\nerin " + Stored(hex, "erin");
    EXPECT_EQ(Users(*f.dm), after);

    // The stored value is the scrambled digest: unscrambled under the
    // user's name it is the MD5 of the password.
    StrBuf plain, digest;
    Error e;
    Mangle().DoIt(StrRef(Stored("secret", "bob").c_str()), StrRef("bob"), plain, 1, true, &e);
    MD5 md5;
    md5.Update(StrRef("secret"));
    md5.Final(digest);
    EXPECT_EQ(std::string(plain.Text()), std::string(digest.Text()));

    // Again at the same level (a repeated run), and by name once the
    // database is past the step: nothing changes.
    RunStep(DmManglePasswords, *f.dm, f.root.dir);
    EXPECT_EQ(Users(*f.dm), after);
    UpgradeReplay(*f.dm, Counter("upgrade", "7") + "@dv@ 1 @db.counters@ @upgrade.passwords@ @@ \n");
    RunStep(DmManglePasswords, *f.dm, f.root.dir);
    EXPECT_EQ(Users(*f.dm), after);
}

// A run stopped between recording a user's new value and writing it, or
// right after writing it: the next run finishes the job and scrambles no
// value twice.
TEST(UpgradePasswords, InterruptedRunResumes) {
    for (bool written : {false, true}) {
        DmFixture f;
        const std::string a2 = Stored("p2", "a2");
        UpgradeReplay(*f.dm, "@pv@ 2 @db.user@ @a1@ @@ @@ 0 0 @@ @" + Stored("p1", "a1") + "@ \n" +
                                 User2("a2", written ? a2.c_str() : "p2") + User2("a3", "p3") +
                                 Counter("upgrade", "6") + Counter("upgrade.passwords", a2 + " a2"));
        RunStep(DmManglePasswords, *f.dm, f.root.dir);
        EXPECT_EQ(Users(*f.dm), "a1 " + Stored("p1", "a1") + "\na2 " + a2 + "\na3 " + Stored("p3", "a3")) << written;
    }
}

TEST(UpgradePasswords, DamagedProgressRecordStops) {
    DmFixture f;
    UpgradeReplay(*f.dm, User2("bob", "secret") + Counter("upgrade", "6") + Counter("upgrade.passwords", "junk"));
    DmUpgradeEnv env(StrRef(f.root.dir.c_str()));
    Error e;
    DmManglePasswords(*f.dm, env, &e);
    EXPECT_TRUE(e.Test());
    EXPECT_EQ(Users(*f.dm), "bob secret");
}

// --- tiny.db -------------------------------------------------------------------

struct TinyRow {
    StrBuf DBkey;
    StrBuf DBvalue;
};

// tiny.db as an old server wrote it: both columns of the text kind.
void WriteOldTiny(const std::string &path, std::initializer_list<std::pair<const char *, const char *>> rows) {
    static const DbColumnDecl cols[] = {{"DBkey", DbvTypeKey::Get(), 1}, {"DBvalue", DbvTypeKey::Get(), 1}};
    static const DbSchema *layout = new DbSchema(2, cols, 0, 0);
    static const DbRecordDb *key = new DbRecordDb(*layout, (int)sizeof(TinyRow), "DBkey");
    DbTable t(path.c_str(), key, layout);
    Error e;
    t.Open(0, &e);
    t.Lock(DbTable::WRITE, true, &e);
    for (auto &r : rows) {
        TinyRow row;
        row.DBkey.Set(r.first);
        row.DBvalue.Set(r.second);
        t.Put(&row, &e);
    }
    t.Lock(DbTable::NONE, true, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
}

std::string ReadTiny(const std::string &path) {
    const DbTableDesc *d = GetTinyDesc();
    DbTable t(path.c_str(), d->key, d->layout);
    Error e;
    t.Open(1, &e);
    t.Lock(DbTable::READ, true, &e);
    DbCursor c(&t);
    TinyRow row;
    std::string out;
    while (c.Next(&row, &e)) out += std::string(row.DBkey.Text()) + "=" + row.DBvalue.Text() + ";";
    t.Lock(DbTable::NONE, true, &e);
    return e.Test() ? "error: " + ErrorText(e) : out;
}

std::string Listing(const std::string &dir) {
    std::string out;
    RunShell("ls -A " + dir, &out);
    return out;
}

TEST(UpgradeTiny, RewrittenWithTheNewLayout) {
    DmFixture f;
    const std::string tiny = f.Path("tiny.db");
    RunStep(DmFixTiny, *f.dm, f.root.dir);   // no file: nothing made
    EXPECT_FALSE(DmFileExists(tiny));

    WriteOldTiny(tiny, {{"lbr.version", "2"}, {"name", "some value"}});
    chmod(tiny.c_str(), 0444);
    const std::string before = Listing(f.root.dir);
    RunStep(DmFixTiny, *f.dm, f.root.dir);
    EXPECT_EQ(ReadTiny(tiny), "lbr.version=2;name=some value;");
    struct stat st;
    ASSERT_EQ(stat(tiny.c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IWUSR);
    EXPECT_EQ(Listing(f.root.dir), before);   // no temporary file left
}

TEST(UpgradeTiny, DamagedFileLeftAlone) {
    DmFixture f;
    const std::string tiny = f.Path("tiny.db");
    DmWriteFile(tiny, std::string(40000, 'x'));
    const std::string before = Listing(f.root.dir);
    DmUpgradeEnv env(StrRef(f.root.dir.c_str()));
    Error e;
    DmFixTiny(*f.dm, env, &e);
    EXPECT_TRUE(e.Test());
    EXPECT_EQ(DmFileText(tiny), std::string(40000, 'x'));
    EXPECT_EQ(Listing(f.root.dir), before);
}

// --- LDAP specs ------------------------------------------------------------------

// Reads "Host: name" from a spec; a spec without it does not load.
class SpecEnv : public DmUpgradeEnv {
public:
    explicit SpecEnv(const std::string &root) : DmUpgradeEnv(StrRef(root.c_str())) {}
    bool LoadLdapSpec(const StrPtr &path, const StrPtr &name, DmrLdap &row) override {
        std::string text = DmFileText(path.Text());
        size_t at = text.find("Host: ");
        if (at == std::string::npos) return false;
        row.LDname.Set(name);
        row.LDhost.Set(text.substr(at + 6, text.find('\n', at) - at - 6).c_str());
        row.LDport = 389;
        return true;
    }
};

TEST(UpgradeLdap, SpecsMovedIntoTheTable) {
    DmFixture f;
    const std::string dir = f.Path("ldap");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    chmod(dir.c_str(), 0755);
    DmWriteFile(dir + "/corp.q9s", "Name: corp\nHost: ldap.example.com\n");
    DmWriteFile(dir + "/broken.q9s", "not a spec\n");
    DmWriteFile(dir + "/notes.txt", "Host: other\n");
    SpecEnv env(f.root.dir);
    Error e;
    DmMoveLdapSpecs(*f.dm, env, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    std::string mode;
    RunShell("stat -c %a " + dir, &mode);
    EXPECT_EQ(mode, "700\n");
    EXPECT_EQ(UpgradeRows(*f.dm, TBL_LDAP, "LDname LDhost LDport"), "corp ldap.example.com 389");
    EXPECT_EQ(Listing(dir), "broken.q9s\nnotes.txt\n");
}

TEST(UpgradeLdap, NoDirectoryOrAFile) {
    DmFixture f;
    SpecEnv env(f.root.dir);
    Error e;
    DmMoveLdapSpecs(*f.dm, env, &e);
    EXPECT_FALSE(e.Test());
    DmWriteFile(f.Path("ldap"), "a file\n");
    DmMoveLdapSpecs(*f.dm, env, &e);
    EXPECT_EQ(e.GetSeverity(), E_FATAL);
    EXPECT_EQ(ErrorText(e), "LDAP configuration directory must have 700 permissions.");
}

// --- A step that fails -----------------------------------------------------------

TEST(UpgradeFailure, RowsMovedOrLeftNeverLost) {
    DmFixture f;
    const std::string rows =
        "@pv@ 0 @db.template@ @//stream/a@@ws1@ 0 0 @@ 1 0 @a/...@ @//stream/a/...@ \n"
        "@pv@ 0 @db.template@ @//stream/b@@ws#2@ 0 0 @@ 1 0 @b/...@ @//stream/b/...@ \n"
        "@pv@ 0 @db.template@ @//stream/c@@ws3@ 0 0 @@ 1 0 @c/...@ @//stream/c/...@ \n";
    UpgradeReplay(*f.dm, rows);
    DmUpgradeEnv env(StrRef(f.root.dir.c_str()));
    Error e;
    DmSplitTemplate(*f.dm, env, &e);
    EXPECT_TRUE(e.Test());
    EXPECT_EQ(UpgradeRows(*f.dm, TBL_TEMPLATEWX, "TWclient TWname"), "ws1 //stream/a");
    EXPECT_EQ(UpgradeRows(*f.dm, TBL_TEMPLATE, "TVname"), "//stream/b@ws#2\n//stream/c@ws3");

    // With the bad row mended the step goes on with what is left.
    UpgradeReplay(*f.dm,
                  "@dv@ 0 @db.template@ @//stream/b@@ws#2@ 0 0 @@ 1 0 @b/...@ @//stream/b/...@ \n"
                  "@pv@ 0 @db.template@ @//stream/b@@ws2@ 0 0 @@ 1 0 @b/...@ @//stream/b/...@ \n");
    e.Clear();
    DmSplitTemplate(*f.dm, env, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(UpgradeRows(*f.dm, TBL_TEMPLATEWX, "TWclient TWname"), "ws1 //stream/a\nws2 //stream/b\nws3 //stream/c");
    EXPECT_EQ(UpgradeRows(*f.dm, TBL_TEMPLATE, "TVname"), "");
}

// --- Commit-server conversions ---------------------------------------------------

TEST(UpgradeCommitServer, ExclusiveLocksAndPromotedShelves) {
    DmFixture f;
    const char *z = "00000000000000000000000000000000";
    auto working = [&](const char *file, int type, int action) {
        return "@pv@ 10 @db.working@ @//ws/" + std::string(file) + "@ @//depot/" + file + "@ @ws@ @bob@ 1 1 0 " +
               std::to_string(type) + " " + std::to_string(action) + " 0 0 0 " + z + " 0 0 0 0 @@ 0 \n";
    };
    UpgradeReplay(*f.dm, working("edit", 0x40, 1) + working("add", 0x40, 0) + working("branch", 0x41, 3) +
                             working("delete", 0x41, 2) + working("plain", 0, 1) +
                             "@pv@ 4 @db.changex@ 7 7 @ws@ @bob@ 100 2 @shelf@ @@ @@ @@ 0 \n"
                             "@pv@ 4 @db.changex@ 8 8 @ws@ @bob@ 100 0 @pending@ @@ @@ @@ 0 \n");
    Error e;
    DmBuildExclusiveLocks(*f.dm, &e);
    DmPromoteShelves(*f.dm, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(UpgradeRows(*f.dm, TBL_EXCL, "EXdfile EXclient EXuser"), "//depot/delete ws bob\n//depot/edit ws bob");
    EXPECT_EQ(UpgradeRows(*f.dm, TBL_CHANGE, "CHchange CHstatus CHdesc"), "7 18 shelf");
    EXPECT_EQ(UpgradeRows(*f.dm, TBL_CHANGEX, "CHchange CHstatus"), "8 0\n7 18");
}

TEST(UpgradeEmptyTable, DeletesEveryRow) {
    DmFixture f;
    UpgradeReplay(*f.dm, "@pv@ 0 @db.label@ @l1@ @//depot/a@ 1 \n@pv@ 0 @db.label@ @l2@ @//depot/b@ 2 \n");
    Error e;
    DmEmptyTable(*f.dm, TBL_LABEL, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(UpgradeRows(*f.dm, TBL_LABEL, "LAname"), "");
}

}   // namespace
