// Unload files of domains through the real q9d: the empty file a new
// autoreload label gets, and the file and db.revux row that deleting an
// autoreload or unloaded label, client or stream removes (checked against
// md5sum and gzip, and the journal's removal record).
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "db/dbarray.h"
#include "dm/dm.h"
#include "dm/dmservices.h"
#include "dm/dmunloadarchive.h"
#include "dm/streams/dmstream.h"
#include "kit/errortext.h"
#include "kit/scratch.h"
#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocaboptions.h"
#include "tests/server/form_helper.h"

using namespace kit;

namespace {

// Reads exactly 16 bytes, the length of an MD5 digest, so the pointer must have that many behind
// it. The high half of each byte comes first and the letters are lower case, as md5sum prints
// them: 0x4f gives "4f".
std::string Hex(const unsigned char *d) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 16; i++) s += digits[d[i] >> 4], s += digits[d[i] & 0xf];
    return s;
}

// The "unload" depot holds the files that the tests look for and "s" is the depot of the stream
// //s/gone. The last test runs on the plain FormServer, without this Configure, to get the error
// for the first one.
struct UnloadFileQ9d : FormServer {
    void Configure() override {
        Depot("depot", 0);
        Depot("unload", 5);
        Depot("s", 3, "1");
    }
    // The form is queued before the command runs, since -i makes the server ask for it during the
    // run.
    RunResult Input(const char *func, const std::string &form) {
        c.QueueForm(form);
        return c.Run(func, {}, {"-i"});
    }
    // The server's archive file of an unload file's revision row.
    std::string Archive(const DmrRev &rev) {
        // The + 2 drops the leading "//", which makes the depot path relative to the root:
        // //unload/label/48,d/AR.ckp becomes unload/label/48,d/AR.ckp,d/1.0.
        std::string path = root.Path(rev.REafile.Text() + 2) + ",d/1.0";
        // Only the low four bits of the type choose the suffix; the bits above them must be masked
        // off before the comparison.
        return (rev.REatype & 0xf) == 3 ? path + ".gz" : path;
    }
    // The case of the type matters to callers: an unloaded domain is looked up by its upper-case
    // letter. A result other than 1, an error included, reads as not there.
    bool Exists(char type, const char *name) {
        bool found = false;
        WithDm([&](Dm &dm) {
            DmrDomain d;
            Error e;
            found = dm.GetDomain(type, StrRef(name), d, 0, &e) == 1;
        });
        return found;
    }
    // A domain as an unload leaves it: the upper-case type letter, its
    // row in a compressed unload file and that file's db.revux row.
    DmrRev Unloaded(char type, const char *name) {
        // Filled inside the lambda. A failed ASSERT there leaves only the lambda, so the caller
        // still gets a row, perhaps an empty one, and runs on.
        DmrRev rev;
        WithDm([&](Dm &dm) {
            Error e;
            DmServicesConfig config;
            config.depotRoot.Set(root.Dir().c_str());
            DmServices services(&dm, nullptr, config, &e);
            DmrDomain d;
            d.DOname.Set(name);
            // The record in the file carries the lower-case letter ('L' is written as 'l'). The
            // upper-case one is set only after the write, for the row put in db.domain.
            d.DOtype = (uint8_t)tolower(type);
            d.DOowner.Set("tester");
            UnloadArchive file(0);
            ASSERT_EQ(file.Open(services, type, StrRef(name), UnloadArchive::WRITE, 1, &e), 1) << ErrorText(e);
            file.WriteRecord(StrRef("db.domain"), *GetSchemas().domain, &d, &e);
            file.Close(&e);
            file.FillRev(rev);
            dm.PutRevUx(rev, &e);
            d.DOtype = (uint8_t)type;
            dm.PutDomain(d, 1, &e);
            // A stream has more than its domain row: it also gets a stream row, marked as an
            // unloaded task stream, and a view of one path, "...".
            if (type == 'S') {
                DmrStream s;
                s.STstream.Set(name);
                s.STparent.Set("none");
                s.STtype = ST_UNLOADED_TASK;
                dm.PutStream(s, true, &e);
                DbArray paths(*GetSchemas().template_);
                DmrTemplate t;
                t.TVvfile.Set("...");
                paths.New(&t);
                dm.PutStreamTemplate(s.STstream, 3, s.STparent, s.STtype, paths, &e);
            }
            // The same Error went through every step from the services' making on, so this one
            // check stands for the writes above.
            ASSERT_FALSE(e.Test()) << ErrorText(e);
        });
        return rev;
    }
};

TEST_F(UnloadFileQ9d, AutoreloadLabelHasAnUnloadFileFromSaveToDelete) {
    RunResult r = Input("user-label", "Label: AR\nOptions: unlocked autoreload\nView:\n\t//depot/...\n");
    ASSERT_TRUE(r.HasMessage("Label AR saved.")) << r.AllText();
    std::vector<DmrRev> ux = Rows<DmrRev>(TBL_REVUX);
    ASSERT_EQ(ux.size(), 1u);
    const DmrRev rev = ux[0];
    EXPECT_STREQ(rev.REdfile.Text(), "//unload/label/AR.ckp");
    // "A" and "R" add up to 147.
    EXPECT_STREQ(rev.REafile.Text(), "//unload/label/48,d/AR.ckp");
    // Not the compressed kind, so Archive adds no ".gz" and the bytes can be searched as plain
    // text.
    EXPECT_EQ(rev.REatype & 0xf, 1);
    const std::string path = Archive(rev);
    const std::string text = ReadFileBytes(path);
    // Only the two notes: the contents start empty.
    EXPECT_EQ(text.rfind("@nx@ 13 ", 0), 0u) << text;
    EXPECT_NE(text.find(" 108 0 0 0 0 @AR@ "), std::string::npos) << text;
    EXPECT_EQ(text.find("@pv@"), std::string::npos) << text;
    EXPECT_NE(text.find("\n@nx@ 14 "), std::string::npos) << text;
    // The row must describe the bytes on disk. md5sum prints 32 hex digits and then the file's
    // name, hence the cut at 32.
    EXPECT_EQ(rev.REsize, (int64_t)text.size());
    EXPECT_EQ(ShellOutput("md5sum '" + path + "'").substr(0, 32), Hex(rev.REdigest));

    // Saved again, the label keeps its one file.
    r = Input("user-label", "Label: AR\nOptions: unlocked autoreload\nView:\n\t//depot/...\n");
    EXPECT_TRUE(r.HasMessage("Label AR not changed.")) << r.AllText();
    EXPECT_EQ(Rows<DmrRev>(TBL_REVUX).size(), 1u);

    r = c.Run("user-label", {}, {"-d", "AR"});
    EXPECT_TRUE(r.HasMessage("Label AR deleted.")) << r.AllText();
    EXPECT_TRUE(Rows<DmrRev>(TBL_REVUX).empty());
    EXPECT_FALSE(std::filesystem::exists(path));
    // The type is written in decimal, and the match runs through the trailing space and newline,
    // so a record with further fields would not pass.
    EXPECT_NE(
        ReadFileBytes(root.Path("journal"))
            .find("@dl@ @//unload/label/48,d/AR.ckp@ @1.0@ " + std::to_string(rev.REatype) + " @unload_unlink@ @@ \n"),
        std::string::npos);
}

TEST_F(UnloadFileQ9d, DeletingAnUnloadedDomainRemovesItsFile) {
    // The type is the upper-case letter that Unloaded stores and Exists looks up.
    struct Case {
        char type;
        const char *name, *func, *title;
    } cases[] = {
        // clang-format off
        {'C', "gone-ws", "user-client", "Client"},
        {'L', "gone-label", "user-label", "Label"},
        {'S', "//s/gone", "user-stream", "Stream"},
        // clang-format on
    };
    // The cases share one server, and each must leave db.revux empty, or the next case's check for
    // an empty table fails too.
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const DmrRev rev = Unloaded(k.type, k.name);
        const std::string path = Archive(rev);
        // Shows that the file is there and is sound gzip before the delete; without this, a wrong
        // path would pass the check that it is gone.
        ASSERT_EQ(ShellOutput("gzip -t '" + path + "' 2>&1 && echo ok"), "ok\n");
        RunResult r = c.Run(k.func, {}, {"-d", k.name});
        EXPECT_TRUE(r.HasMessage(std::string(k.title) + " " + k.name + " deleted.")) << r.AllText();
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_TRUE(Rows<DmrRev>(TBL_REVUX).empty());
        EXPECT_FALSE(Exists(k.type, k.name));
    }
}

TEST_F(UnloadFileQ9d, AFileThatCannotBeRemovedKeepsTheDomain) {
    const DmrRev rev = Unloaded('L', "stuck");
    const std::string path = Archive(rev);
    // Something no unlink removes stands where the file was.
    std::filesystem::remove(path);
    // unlink fails on a directory, and the entry inside keeps a plain rmdir from removing it as
    // well.
    std::filesystem::create_directories(path + "/inside");
    RunResult r = c.Run("user-label", {}, {"-d", "stuck"});
    EXPECT_FALSE(r.HasMessage("Label stuck deleted.")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("unlink")) << r.AllText();
    // The failed removal must leave both rows, the file's and the domain's; a delete that dropped
    // either would leave the other without its pair.
    EXPECT_EQ(Rows<DmrRev>(TBL_REVUX).size(), 1u);
    EXPECT_TRUE(Exists('L', "stuck"));
}

TEST_F(FormServer, AutoreloadNeedsAnUnloadDepot) {
    c.QueueForm("Label: AR\nOptions: unlocked autoreload\nView:\n\t//depot/...\n");
    RunResult r = c.Run("user-label", {}, {"-i"});
    EXPECT_TRUE(r.HasMessage("No unload depot has been defined for this server.")) << r.AllText();
    // The refused save must not leave a revision row behind.
    EXPECT_TRUE(Rows<DmrRev>(TBL_REVUX).empty());
}

}   // namespace
