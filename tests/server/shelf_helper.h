// Shelved changes laid out by rows as shelving leaves them, for the tests
// of submit -e: the shelved opened-file row, its shelved revision and the
// content as a compressed full copy. A mixin over any fixture derived from
// OpenTest.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "schema/vocabnumbers.h"
#include "support/digest.h"
#include "tests/server/open_helper.h"

template <class Base>
struct ShelfRows : Base {
    using RunResult = kit::RunResult;

    // The archive of a depot file under the server root.
    std::string Archive(const std::string &depotFile) { return this->root.Path(depotFile.substr(2)); }

    DmrChange Change(int number) {
        for (const DmrChange &ch : this->template Rows<DmrChange>(TBL_CHANGE))
            if (ch.CHchange == number) return ch;
        return DmrChange();
    }

    // A new pending change of the tester on client, without files.
    int NewChange(const std::string &client = "t-ws") {
        this->c.QueueForm("Change: new\nClient: " + client + "\nUser: tester\nStatus: new\nDescription:\n\tshelf\n");
        RunResult r = this->c.Run("user-change", {}, {"-i"});
        int n = 0;
        for (const DmrChange &ch : this->template Rows<DmrChange>(TBL_CHANGE)) n = std::max(n, (int)ch.CHchange);
        EXPECT_TRUE(r.HasMessage("Change " + std::to_string(n) + " created.")) << r.AllText();
        return n;
    }

    // A shelved file of change, at depot path file under //depot/. rev: the
    // revision the file was opened at (0 for an add).
    void ShelveFile(int change, const std::string &file, DmAction action, int rev, const char *type,
                    const std::string &content) {
        ShelveDepotFile(change, "//depot/" + file, action, rev, type, content);
    }
    // The same for any depot file: its content at revision "1.<change>".
    void ShelveDepotFile(int change, const std::string &depotFile, DmAction action, int rev, const char *type,
                         const std::string &content) {
        DmrWorking w = this->Opened(std::to_string(change), "", action, rev);
        w.WOdfile.Set(depotFile.c_str());
        w.WOcfile.Set(("//" + std::to_string(change) + "/" + depotFile.substr(2)).c_str());
        w.WOchange = change;
        Error e;
        DmvFileType::Parse(w.WOtype, StrRef(type), &e);
        ASSERT_FALSE(e.Test());
        MD5 md;
        md.Update(StrRef(content.data(), (int)content.size()));
        StrBuf hex;
        md.Final(hex);
        DmvDigest::ParseHex(w.WOdigest, hex, &e);
        w.WOsize = (int64_t)content.size();
        this->Put(TBL_WORKINGX, w);
        DmrRev r;
        DmrRev::SetFromWorking(r, w);
        memcpy(r.REdigest, w.WOdigest, sizeof r.REdigest);
        r.REsize = w.WOsize;
        r.REafile.Set(w.WOdfile);
        r.REarev.Set(("1." + std::to_string(change)).c_str());
        r.REatype = (w.WOtype & 0xf) == 0 ? w.WOtype | 3 : w.WOtype;
        this->Put(TBL_REVSH, r);
        std::string dir = Archive(depotFile) + ",d";
        ASSERT_EQ(RunShell("mkdir -p '" + dir + "'"), 0);
        std::string plain = dir + "/content";
        WriteFile(plain, content);
        ASSERT_EQ(RunShell("gzip -n -c '" + plain + "' > '" + dir + "/1." + std::to_string(change) + ".gz' && rm '" +
                           plain + "'"),
                  0);
    }
    // A shelved integration of depotFile (opened at rev) that shares the
    // archive of source, with its resolved record of how.
    void ShelveCopy(int change, const std::string &depotFile, DmAction action, int rev, const DmrRev &source,
                    DmIntegHow how) {
        DmrWorking w = this->Opened(std::to_string(change), "", action, rev);
        w.WOdfile.Set(depotFile.c_str());
        w.WOcfile.Set(("//" + std::to_string(change) + "/" + depotFile.substr(2)).c_str());
        w.WOchange = change;
        w.WOtype = source.REtype;
        this->Put(TBL_WORKINGX, w);
        DmrRev r;
        DmrRev::SetFromWorking(r, w);
        r.REalazy = 1;
        r.REafile.Set(source.REafile);
        r.REarev.Set(source.REarev);
        r.REatype = source.REatype;
        this->Put(TBL_REVSH, r);
        DmrResolve res;
        res.RStfile.Set(w.WOcfile);
        res.RSffile.Set(source.REdfile);
        res.RSbfile.Set(source.REdfile);
        res.RSsfrev = source.RErev - 1;
        res.RSefrev = source.RErev;
        res.RShow = how;
        res.RSstate = 2;
        this->Put(TBL_RESOLVEX, res);
    }
    // Rewrites the change row.
    void EditChange(int change, const std::function<void(DmrChange &)> &edit) {
        DmrChange ch = Change(change);
        edit(ch);
        this->Put(TBL_CHANGE, ch);
    }
    void MarkShelved(int change) {
        this->WithDm([&](Dm &dm) {
            Error e;
            dm.SetChangeShelved(change, 0, 0, &e);
            ASSERT_FALSE(e.Test()) << ErrorText(e);
        });
    }
    static void WriteFile(const std::string &path, const std::string &content) {
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr) << path;
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);
    }
};
