// Unload files: their names in the unload depot, the file written and read
// back (checked with gzip and md5sum), the revision row, rewriting a
// read-only file, and removal with its journal record.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmservices.h"
#include "dm/dmunloadarchive.h"
#include "kit/errortext.h"
#include "kit/scratch.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "support/digest.h"
#include "support/tunables.h"
#include "tests/dm/dm_helper.h"
#include "tests/dm/pipe_helper.h"
#include "tests/dm/services_content_helper.h"

namespace {

// Exercises unload files from naming through writing, reading and removal, on real files below the
// fixture's directory. WriteLabel() writes a small label file and returns the revision that
// describes it; the tests then use that revision, through SetArchive(), to find the file again. A
// writer must be closed before FillRev() is asked for the size and digest. Contents are compared
// with the output of gzip and md5sum, so the code is not checked only against itself.
std::string Hex(const unsigned char *d) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (int i = 0; i < 16; i++) s += digits[d[i] >> 4], s += digits[d[i] & 0xf];
    return s;
}

// md5sum prints lower case while Hex() gives upper case. The cast is needed because toupper is
// undefined for negative char values.
std::string Upper(std::string s) {
    for (char &c : s) c = (char)toupper((unsigned char)c);
    return s;
}

class UnloadArchiveTest : public ::testing::Test {
protected:
    DmFixture fx;
    std::unique_ptr<DmServices> services;

    void SetUp() override {
        AddDepotRow(*fx.dm, "unload", 5, "unload/...");
        DmServicesConfig config;
        // Puts the archives below the fixture's own directory, which lets the tests predict full
        // paths.
        config.depotRoot.Set(fx.root.dir.c_str());
        Error e;
        services = std::make_unique<DmServices>(fx.dm.get(), nullptr, config, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    }

    // Writes a label's file: its domain row and two label rows.
    DmrRev WriteLabel(const char *name, int compress) {
        UnloadArchive file(0);
        Error e;
        EXPECT_EQ(file.Open(*services, 'l', StrRef(name), UnloadArchive::WRITE, compress, &e), 1) << ErrorText(e);
        DmrDomain d;
        d.DOname.Set(name);
        d.DOtype = 'l';
        d.DOowner.Set("ann");
        file.WriteRecord(StrRef("db.domain"), *GetSchemas().domain, &d, &e);
        for (int rev : {3, 7}) {
            DmrLabel l;
            l.LAname.Set(name);
            l.LAfile.Set(rev == 3 ? "//depot/a" : "//depot/b");
            l.LArev = rev;
            file.WriteRecord(StrRef("db.label"), *GetSchemas().label, &l, &e);
        }
        file.Close(&e);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        DmrRev rev;
        file.FillRev(rev);
        return rev;
    }
    // Works out the path on disk from the revision alone, without opening the file.
    std::string Archive(const DmrRev &rev) {
        UnloadArchive file(0);
        Error e;
        file.SetArchive(*services, rev, &e);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        return file.ArchivePath().Text();
    }
};

// A file has two names. The depot file keeps the full name with "/" and "%" escaped as %2F and
// %25, while the archive file may also get a bucket directory and a shortened name. Type 'L' lands
// in the same label directory as 'l'.
TEST_F(UnloadArchiveTest, NamesInTheUnloadDepot) {
    const std::string a99(99, 'a'), a100(100, 'a');
    MD5 md5;
    md5.Update(a100.c_str(), 100);
    StrBuf hex;
    md5.Final(hex);
    // The stored form of the 100 character name: its first 75 characters, an underscore and the 32
    // hex digits of the MD5 of the whole name, 108 in all. The digest keeps long names with the
    // same beginning apart.
    const std::string cut = std::string(75, 'a') + "_" + hex.Text();
    int cutSum = 0;
    // The bucket is the sum of the characters, taken as signed, modulo the bucket count. Ten "d"
    // give 1000 % 99 = 10; "\xfb" counts as -5, and the C++ remainder keeps the sign, hence the
    // directory "-5,d". Summed as unsigned it would be 251 % 99 = 53, another directory.
    for (char ch : cut) cutSum += (signed char)ch;
    struct Case {
        char type;
        std::string name;
        const char *buckets;
        std::string depotFile, lbrFile;
    } cases[] = {
        {'c', "a/b%c", "0", "//unload/client/a%2Fb%25c.ckp", "//unload/client/a%2Fb%25c.ckp"},
        // Ten "d" add up to 1000.
        // clang-format off
        {'L', "dddddddddd", "99", "//unload/label/dddddddddd.ckp", "//unload/label/10,d/dddddddddd.ckp"},
        {'s', "\xfb", "99", "//unload/stream/\xfb.ckp", "//unload/stream/-5,d/\xfb.ckp"},
        {'c', a99, "0", "//unload/client/" + a99 + ".ckp", "//unload/client/" + a99 + ".ckp"},
        // clang-format on
        {'c', a100, "99", "//unload/client/" + a100 + ".ckp",
         "//unload/client/" + std::to_string(cutSum % 99) + ",d/" + cut + ".ckp"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PipeTunable buckets(TN_SPEC_HASHBUCKETS, c.buckets);
        UnloadArchive file(0);
        Error e;
        DmrRev key;
        // A nonzero value beforehand, to show that SetDepotFile resets the revision to 0 as well
        // as setting the file name.
        key.RErev = 9;
        file.SetDepotFile(*services, c.type, StrRef(c.name.c_str()), &key, &e);
        file.SetArchiveFile(*services, c.type, StrRef(c.name.c_str()), UnloadArchive::TypeFor(1), &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        EXPECT_EQ(file.DepotFile().Text(), c.depotFile);
        EXPECT_EQ(key.REdfile.Text(), c.depotFile);
        EXPECT_EQ(key.RErev, 0);
        EXPECT_EQ(file.LbrFile().Text(), c.lbrFile);
        // substr(2) drops the leading "//" to turn the archive name into a path below the depot
        // root.
        EXPECT_EQ(file.ArchivePath().Text(), fx.root.dir + "/" + c.lbrFile.substr(2) + ",d/1.0.gz");
    }
}

TEST_F(UnloadArchiveTest, WithoutAnUnloadDepotNothingIsMade) {
    // Gives the fixture's depot row another type, so that no depot of the unload type is left.
    AddDepotRow(*fx.dm, "unload", 0, "unload/...");
    Error e;
    DmServices bare(fx.dm.get(), nullptr, &e);
    UnloadArchive file(0);
    EXPECT_EQ(file.Open(bare, 'l', StrRef("L1"), UnloadArchive::WRITE, 0, &e), 0);
    EXPECT_EQ(ErrorText(e), "No unload depot has been defined for this server.");
    EXPECT_FALSE(std::filesystem::exists(fx.root.dir + "/unload"));
}

// Runs once plain and once compressed. The bucket directories follow from the label names: "Lz" is
// 76 + 122 = 198, which is 0 modulo 99, and "Lp" is 76 + 112 = 188, which leaves 89.
TEST_F(UnloadArchiveTest, FileHoldsNotesAroundTheRowsAndTheRevisionDescribesIt) {
    for (int compress : {0, 1}) {
        SCOPED_TRACE(compress);
        const DmrRev rev = WriteLabel(compress ? "Lz" : "Lp", compress);
        const std::string path = Archive(rev);
        EXPECT_EQ(rev.REdfile.Text(), std::string("//unload/label/") + (compress ? "Lz" : "Lp") + ".ckp");
        EXPECT_EQ(rev.REafile.Text(),
                  std::string(compress ? "//unload/label/0,d/Lz.ckp" : "//unload/label/89,d/Lp.ckp"));
        EXPECT_STREQ(rev.REarev.Text(), "1.0");
        EXPECT_EQ(rev.REatype, UnloadArchive::TypeFor(compress));
        EXPECT_EQ(rev.REtype, rev.REatype);
        EXPECT_EQ(rev.REatype & 0xf, compress ? 3 : 1);
        EXPECT_EQ(rev.REaction, 1);
        EXPECT_EQ(rev.RErev, 0);
        // The size is that of the file as stored, so for a compressed file it counts compressed
        // bytes, while the digest below covers the text before compression.
        EXPECT_EQ(rev.REsize, (int64_t)std::filesystem::file_size(path));

        std::string text;
        if (compress) {
            EXPECT_EQ(ShellOutput("gzip -t '" + path + "' 2>&1 && echo ok"), "ok\n");
            text = ShellOutput("gzip -dc '" + path + "'");
            // md5sum prints the file name after the digest, so only the first 32 characters are
            // compared.
            EXPECT_EQ(Upper(ShellOutput("gzip -dc '" + path + "' | md5sum").substr(0, 32)), Hex(rev.REdigest));
        } else {
            text = DmFileText(path);
            EXPECT_EQ(Upper(ShellOutput("md5sum '" + path + "'").substr(0, 32)), Hex(rev.REdigest));
        }
        const std::string name = compress ? "Lz" : "Lp";
        // Opening note: 108 is "l"; then the name and the archive path.
        EXPECT_EQ(text.rfind("@nx@ 13 ", 0), 0u) << text;
        EXPECT_NE(text.find("@44@ 108 0 0 0 0 @" + name + "@ @" + path + "@ @@ @@ @@ \n"), std::string::npos) << text;
        EXPECT_NE(text.find("@pv@ "), std::string::npos);
        EXPECT_NE(text.find(" @db.domain@ @" + name + "@ "), std::string::npos) << text;
        EXPECT_NE(text.find(" @db.label@ @" + name + "@ @//depot/b@ 7 "), std::string::npos) << text;
        EXPECT_NE(text.find("@nx@ 14 "), std::string::npos);
        const std::string closing = "@44@ 0 0 0 0 0 @@ @@ @@ @@ @@ \n";
        // The closing note has to be the very last thing in the file, so the end of the text is
        // compared instead of searched.
        EXPECT_EQ(text.compare(text.size() - closing.size(), closing.size(), closing), 0) << text;
        EXPECT_EQ(text.find("@ex@"), std::string::npos) << text;

        // The librarian's view of it agrees.
        UnloadArchive check(0);
        Error e;
        check.SetArchive(*services, rev, &e);
        StrBuf digest;
        check.Digest(*services, digest, &e);
        // Computed again from the stored file through a separate object, so it has to match the
        // digest gathered while writing.
        EXPECT_EQ(digest.Text(), Hex(rev.REdigest));
        EXPECT_EQ(check.Size(*services, &e), rev.REsize);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
    }
}

TEST_F(UnloadArchiveTest, ReadingGivesTheRowsOfRegisteredTables) {
    const DmrRev rev = WriteLabel("L1", 1);
    DbLockSet ls(fx.dm->Env());
    DbTable *domains = ls.GetDb(TBL_DOMAIN, DbLockSet::READ);
    DbTable *labels = ls.GetDb(TBL_LABEL, DbLockSet::READ);
    DbTable *views = ls.GetDb(TBL_VIEW, DbLockSet::READ);
    DmrDomain d;
    DmrLabel l;
    DmrView v;

    // The capacity is fixed here at two tables. The third AddTable is dropped without an error,
    // which is why looking up db.view gives null.
    UnloadArchive file(2);
    file.AddTable(domains, &d);
    file.AddTable(labels, &l);
    file.AddTable(views, &v);   // past the capacity
    EXPECT_EQ(file.FindTable(StrRef("db.view")), nullptr);
    EXPECT_EQ(file.FindRecord(StrRef("db.label")), &l);
    Error e;
    file.SetArchive(*services, rev, &e);
    ASSERT_EQ(file.Open(*services, 'l', StrRef("L1"), UnloadArchive::READ, 1, &e), 1) << ErrorText(e);
    StrBuf table;
    void *row = nullptr;
    // The file begins with a note, yet the first record returned is the domain row: reading passes
    // over the notes.
    ASSERT_EQ(file.ReadRecord(table, row, &e), UnloadArchive::ROW) << ErrorText(e);
    EXPECT_STREQ(table.Text(), "db.domain");
    // The row pointer is the structure registered for that table, not a new object. Each read of
    // the same table overwrites it, so the loop below copies the values out before reading on.
    EXPECT_EQ(row, &d);
    EXPECT_STREQ(d.DOowner.Text(), "ann");
    std::string got;
    while (file.ReadRecord(table, row, &e) == UnloadArchive::ROW)
        got += std::string(l.LAfile.Text()) + "#" + std::to_string(l.LArev) + " ";
    EXPECT_EQ(got, "//depot/a#3 //depot/b#7 ");
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    file.Close(&e);

    // A table not registered is no row to read.
    UnloadArchive only(1);
    only.AddTable(labels, &l);
    only.SetArchive(*services, rev, &e);
    ASSERT_EQ(only.Open(*services, 'l', StrRef("L1"), UnloadArchive::READ, 1, &e), 1) << ErrorText(e);
    // The domain row comes first in the file and its table was not registered here. The table name
    // is still filled in, so a caller can tell which one was met.
    EXPECT_EQ(only.ReadRecord(table, row, &e), UnloadArchive::BAD);
    EXPECT_STREQ(table.Text(), "db.domain");
}

// The stored file must change only as a whole: either Close puts the new contents in place or the
// old contents stay.
TEST_F(UnloadArchiveTest, RewritingReplacesTheStoredFileOnlyWhenClosed) {
    const DmrRev first = WriteLabel("L1", 0);
    const std::string path = Archive(first);
    // Longer than the new contents, so overwriting from the start without dropping the rest would
    // leave a visible tail. The read-only mode set next must not stop the rewrite either.
    DmWriteFile(path,
                "stale text that is longer than what follows, and more, and more, and more\n" + std::string(4000, 'x'));
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    UnloadArchive file(0);
    Error e;
    ASSERT_EQ(file.Open(*services, 'l', StrRef("L1"), UnloadArchive::WRITE, 0, &e), 1) << ErrorText(e);
    file.Close(&e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    const std::string text = DmFileText(path);
    EXPECT_EQ(text.rfind("@nx@ 13 ", 0), 0u) << text;
    EXPECT_EQ(text.find("stale"), std::string::npos);
    DmrRev rev;
    file.FillRev(rev);
    EXPECT_EQ(rev.REsize, (int64_t)text.size());

    // A write abandoned before Close leaves the stored file as it was,
    // and nothing beside it.
    {
        // Goes out of scope with a record written but no Close, which abandons the write.
        UnloadArchive lost(0);
        ASSERT_EQ(lost.Open(*services, 'l', StrRef("L1"), UnloadArchive::WRITE, 0, &e), 1) << ErrorText(e);
        DmrLabel l;
        l.LAname.Set("L1");
        l.LAfile.Set("//depot/new");
        lost.WriteRecord(StrRef("db.label"), *GetSchemas().label, &l, &e);
    }
    EXPECT_EQ(DmFileText(path), text);
    int files = 0;
    for (const auto &entry : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()))
        files += entry.is_regular_file();
    // Just the stored file itself; a temporary file left by the abandoned write would make it 2.
    EXPECT_EQ(files, 1);
}

TEST_F(UnloadArchiveTest, UnlinkJournalsTheRemovalAndDeletesTheFile) {
    Error e;
    // Opened before anything is written or removed, so the removal record is sure to reach it.
    fx.dm->OpenJournal(fx.Path("journal").c_str(), &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    const DmrRev rev = WriteLabel("L1", 1);
    const std::string path = Archive(rev);
    UnloadArchive probe(0);
    int64_t seconds = 0, nanos = 0;
    // The time arguments are outputs. They are filled when the file exists, and seconds is back at
    // 0 after the later call that finds nothing.
    EXPECT_EQ(probe.Exists(*services, 'l', StrRef("L1"), 1, seconds, nanos, &e), 1);
    EXPECT_GT(seconds, 0);

    UnloadArchive file(0);
    file.SetArchive(*services, rev, &e);
    file.Unlink(*fx.dm, *services, &e);
    fx.dm->JournalFlush(&e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_FALSE(std::filesystem::exists(path));
    // The bucket directory went with it.
    EXPECT_FALSE(std::filesystem::exists(fx.root.dir + "/unload/label/26,d"));
    EXPECT_NE(
        DmFileText(fx.Path("journal"))
            .find("@dl@ @//unload/label/26,d/L1.ckp@ @1.0@ " + std::to_string(rev.REatype) + " @unload_unlink@ @@ \n"),
        std::string::npos)
        << DmFileText(fx.Path("journal"));
    UnloadArchive again(0);
    EXPECT_EQ(again.Exists(*services, 'l', StrRef("L1"), 1, seconds, nanos, &e), 0);
    EXPECT_EQ(seconds, 0);
    // A file already gone is no error.
    file.Unlink(*fx.dm, *services, &e);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
}

// DmRemoveUnloadFile finds the file through its recorded revision, so the row is stored first.
// Afterwards file and row must both be gone, since a row left behind would describe a file that no
// longer exists.
TEST_F(UnloadArchiveTest, RemovingADomainsFileTakesItsRevisionRow) {
    DmrRev rev = WriteLabel("L1", 0);
    Error e;
    fx.dm->PutRevUx(rev, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    const std::string path = Archive(rev);
    // Given as 'L' although the file was written as 'l'; both name the same label file.
    EXPECT_EQ(DmRemoveUnloadFile(*fx.dm, *services, 'L', StrRef("L1"), &e), 1) << ErrorText(e);
    EXPECT_FALSE(std::filesystem::exists(path));
    DmrRev key;
    key.REdfile.Set(rev.REdfile);
    EXPECT_EQ(fx.dm->GetRevUx(key, &e), 0);
    // Nothing recorded: nothing to do.
    EXPECT_EQ(DmRemoveUnloadFile(*fx.dm, *services, 'l', StrRef("L1"), &e), 0);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
}

TEST(UnloadArchiveCase, CaseModeOneFindsTheFileItWrote) {
    // Tables compare names in the case mode: it is set before they are.
    StrPtr::SetCaseFolding(1);
    {
        // The fixture lives in an inner block so that its tables are closed before the case mode,
        // which is shared by the whole process, is set back.
        DmFixture fx;
        AddDepotRow(*fx.dm, "unload", 5, "unload/...");
        DmServicesConfig config;
        config.depotRoot.Set(fx.root.dir.c_str());
        Error e;
        DmServices services(fx.dm.get(), nullptr, config, &e);
        UnloadArchive file(0);
        ASSERT_EQ(file.Open(services, 'l', StrRef("AR"), UnloadArchive::WRITE, 1, &e), 1) << ErrorText(e);
        DmrLabel l;
        l.LAname.Set("AR");
        l.LAfile.Set("//depot/F");
        l.LArev = 2;
        file.WriteRecord(StrRef("db.label"), *GetSchemas().label, &l, &e);
        file.Close(&e);
        DmrRev rev;
        file.FillRev(rev);
        fx.dm->PutRevUx(rev, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        // The name on disk is folded to "ar", but the bucket comes from the name as given: "AR" is
        // 65 + 82 = 147, which leaves 48, whereas "ar" would be 97 + 114 = 211 and leave 13. A
        // reader must therefore start from the recorded name, not from the folded one.
        const std::string path = fx.root.dir + "/unload/label/48,d/ar.ckp,d/1.0.gz";
        EXPECT_EQ(file.ArchivePath().Text(), path);
        EXPECT_TRUE(std::filesystem::exists(path));
        // Read and removed through the row, which keeps the name's case.
        EXPECT_STREQ(rev.REafile.Text(), "//unload/label/48,d/AR.ckp");
        std::vector<DmrLabel> rows;
        EXPECT_TRUE(DmReadUnloadedLabel(*fx.dm, services, StrRef("AR"), rows, &e)) << ErrorText(e);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_STREQ(rows[0].LAfile.Text(), "//depot/F");
        EXPECT_EQ(DmRemoveUnloadFile(*fx.dm, services, 'l', StrRef("AR"), &e), 1) << ErrorText(e);
        EXPECT_FALSE(std::filesystem::exists(path));
    }
    // Restored for the tests that run later in the same process and expect names to be compared
    // with their case.
    StrPtr::SetCaseFolding(0);
}

}   // namespace
