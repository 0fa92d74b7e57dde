// Pushed packs imported with git as the oracle: what db.object holds after
// an import of git's own pack output, the fast-forward test against
// `git merge-base --is-ancestor`, and packs that leave out an object that
// their objects name.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dm/graph/dmrefupdate.h"
#include "dm/graph/graphimport.h"
#include "kit/errortext.h"
#include "kit/tablerows.h"
#include "schema/dmrrows.h"
#include "schema/graphvocab.h"
#include "schema/schemas.h"
#include "tests/dm/dm16_helper.h"
#include "tests/dm/dm_helper.h"
#include "tests/dm/graph_helper.h"

namespace {

const char *Repo = "//gd/r.git";

GraphSha Sha(const std::string &hex) {
    GraphSha s;
    EXPECT_TRUE(s.FromHex(StrRef(hex.c_str()))) << hex;
    return s;
}

std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) out.push_back(l);
    return out;
}

// A history with a merge, a file edited in small steps (so git deltas
// it), an annotated and a lightweight tag.
struct GraphImportPack : ::testing::Test, DmFixture {
    GraphGitRepo git;
    std::map<std::string, std::string> rev;   // name to commit id

    void PutDepot() {
        DmrDepot d;
        d.DPname.Set("gd");
        d.DPtype = 7;
        d.DPmap.Set("gd/...");
        DmPutRow(*dm, TBL_DEPOT, &d);
    }
    // Empty tables and archive.
    void Fresh() {
        dm.reset();
        ASSERT_EQ(RunShell("rm -rf '" + root.dir + "'/db.* '" + root.dir + "/gd'"), 0);
        dm = std::make_unique<Dm>(GetTableList(), root.dir.c_str(), &stateName, nullptr);
        PutDepot();
    }
    void SetUp() override {
        PutDepot();
        std::string text;
        for (int i = 0; i < 200; i++) text += "line " + std::to_string(i) + " of a file that changes a little\n";
        rev["A"] = git.Commit("big.txt", text, "A");
        rev["B"] = git.Commit("d/e/f.txt", "deep\n", "B");
        git.Out("git checkout -q -b feature");
        text.replace(10, 4, "LINE");
        rev["D"] = git.Commit("big.txt", text, "D");
        rev["E"] = git.Commit("g.txt", "gee\n", "E");
        git.Out("git checkout -q main");
        text.replace(300, 4, "XXXX");
        rev["C"] = git.Commit("d/c.txt", "see\n", "C");
        git.Out("git merge -q --no-edit feature");
        rev["M"] = git.Out("git rev-parse HEAD");
        git.Out("git tag -a v1 -m 'tag one' " + rev["C"] + " && git tag light " + rev["E"]);
        rev["v1"] = git.Out("git rev-parse v1");
    }

    // git pack-objects over the revision lines (stdin of --revs, or ids
    // without), the index made again by git index-pack; the index path.
    std::string Pack(const std::string &name, std::string input, bool revs, bool offsets = true) {
        const std::string dir = Path("packs");
        // git takes --all as an option only.
        const bool all = input.rfind("--all\\n", 0) == 0;
        if (all) input.erase(0, 7);
        git.Out("mkdir -p '" + dir + "'");
        const std::string base = dir + "/" + name;
        const std::string id =
            git.Out("printf '%b' '" + input + "' | git pack-objects -q " + (revs ? "--revs " : "") +
                    (all ? "--all " : "") + (offsets ? "--delta-base-offset " : "") + "'" + base + "'");
        const std::string pack = base + "-" + id + ".pack", index = base + "-" + id + ".idx";
        git.Out("rm '" + index + "' && git index-pack -o '" + index + "' '" + pack + "'");
        return index;
    }
    std::unique_ptr<GraphImport> Import(Error *e) {
        return std::make_unique<GraphImport>(dm.get(), nullptr, StrRef("gd"), StrRef(Repo), StrRef("pusher"), e);
    }
    std::map<std::string, std::string> Stored() {
        std::map<std::string, std::string> out;
        for (const DmrObject &row : kit::TableRows<DmrObject>(*dm, TBL_OBJECT))
            out[GraphHex(row.OBsha)] = std::string(row.OBdata.Text(), (size_t)row.OBdata.Length());
        return out;
    }
    // The store of the repository's archive, holding copies of packs.
    void WithServices(const std::function<void(DmServices &)> &f) {
        DmServicesConfig config;
        config.depotRoot.Set(root.dir.c_str());
        Error e;
        DmServices services(dm.get(), nullptr, config, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        f(services);
        dm->DropGraphCache();
    }
    std::string StoreDir() const { return root.dir + "/gd/r.git/objects/pack"; }
};

TEST_F(GraphImportPack, StoresWhatGitListsOnceByteEqual) {
    // Offset deltas in one pack, reference deltas in the other; a blob
    // written loose only, and a commit sent loose and packed.
    const std::string ofs = Pack("ofs", "--all\\n", true);
    const std::string ref = Pack("ref", "--all\\n", true, false);
    ASSERT_NE(git.Out("git verify-pack -v '" + ofs + "' | grep -c ' [0-9]* [0-9]* [0-9]* [0-9]* [0-9a-f]\\{40\\}$'"),
              "0");
    const std::string loose = git.Out("echo only loose | git hash-object -w --stdin");
    const std::string looseOf = [&](const std::string &id) {
        return git.GitDir() + "/objects/" + id.substr(0, 2) + "/" + id.substr(2);
    }(rev["B"]);
    ASSERT_TRUE(DmFileExists(looseOf));

    for (const std::string &index : {ofs, ref}) {
        Error e;
        auto gi = Import(&e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        ASSERT_TRUE(gi->ImportPack(StrRef(index.c_str()), &e)) << ErrorText(e);
        ASSERT_TRUE(gi->ImportLoose(Sha(rev["B"]), StrRef(looseOf.c_str()), &e)) << ErrorText(e);
        const std::string l = git.GitDir() + "/objects/" + loose.substr(0, 2) + "/" + loose.substr(2);
        ASSERT_TRUE(gi->ImportLoose(Sha(loose), StrRef(l.c_str()), &e)) << ErrorText(e);
        EXPECT_TRUE(gi->Contains(Sha(loose)));

        // The imported commits, each once.
        std::set<std::string> commits;
        gi->StartCommits();
        while (const DmrObject *row = gi->NextCommit()) EXPECT_TRUE(commits.insert(GraphHex(row->OBsha)).second);
        EXPECT_EQ(commits.size(), 6u);
        for (const char *c : {"A", "B", "C", "D", "E", "M"}) EXPECT_EQ(commits.count(rev[c]), 1u) << c;

        gi->StoreObjects(&e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        const bool first = index == ofs;
        const std::vector<std::string> all = Lines(git.Out("git rev-list --objects --all | cut -d' ' -f1"));
        std::map<std::string, std::string> stored = Stored();
        int rows = 0;
        for (const std::string &id : all) {
            EXPECT_TRUE(gi->Contains(Sha(id))) << id;
            const std::string type = git.Out("git cat-file -t " + id);
            if (type == "blob") {
                EXPECT_EQ(stored.count(id), 0u) << id;
                continue;
            }
            ++rows;
            std::string body;
            git.Git("git cat-file " + type + " " + id, &body);
            EXPECT_EQ(stored[id], body) << type << " " << id;
        }
        EXPECT_EQ(stored.size(), (size_t)rows);
        // The second pack holds the same objects: nothing more is stored.
        EXPECT_EQ(gi->CommitsAdded(), first ? 6 : 0);
        EXPECT_EQ(gi->ObjectsAdded(), first ? rows : 0);
    }
}

TEST_F(GraphImportPack, RefusesAnIndexThatMisnamesAnObjectAndAFullMap) {
    const std::string index = Pack("all", "--all\\n", true);
    // The first two ids of the index swapped: each offset now claims the
    // other object's id.
    std::string bytes;
    {
        std::ifstream in(index, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    const std::string first = bytes.substr(1032, 20), second = bytes.substr(1052, 20);
    const std::string bad = Path("bad.idx");
    bytes.replace(1032, 20, second);
    bytes.replace(1052, 20, first);
    DmWriteFile(bad, bytes);
    ASSERT_EQ(RunShell("cp '" + index.substr(0, index.size() - 3) + "pack' '" + Path("bad.pack") + "'"), 0);
    Error e;
    auto gi = Import(&e);
    EXPECT_FALSE(gi->ImportPack(StrRef(bad.c_str()), &e));
    EXPECT_NE(ErrorText(e).find("for an object whose content is"), std::string::npos) << ErrorText(e);

    Error full;
    auto small = Import(&full);
    small->SetMapLimit(5);
    EXPECT_FALSE(small->ImportPack(StrRef(index.c_str()), &full));
    EXPECT_NE(ErrorText(full).find("Too many objects in one push"), std::string::npos) << ErrorText(full);
}

// Commits A and B came with a first push; the rest is imported now.
TEST_F(GraphImportPack, FastForwardAgreesWithGitAcrossPushes) {
    Error e;
    {
        auto first = Import(&e);
        ASSERT_TRUE(first->ImportPack(StrRef(Pack("first", rev["B"] + "\\n", true).c_str()), &e)) << ErrorText(e);
        first->StoreObjects(&e);
        ASSERT_EQ(first->CommitsAdded(), 2);
    }
    dm->DropGraphCache();
    auto gi = Import(&e);
    ASSERT_TRUE(gi->ImportPack(StrRef(Pack("second", "--all\\n^" + rev["B"] + "\\n", true).c_str()), &e))
        << ErrorText(e);
    ASSERT_FALSE(gi->Contains(Sha(rev["B"])));
    const char *names[] = {"A", "B", "C", "D", "E", "M", "v1"};
    for (const char *n : names) {
        for (const char *o : names) {
            if (std::string(o) == "v1") continue;
            const bool expect = git.Git("git merge-base --is-ancestor " + rev[o] + " " + rev[n]) == 0;
            Error fe;
            EXPECT_EQ(gi->IsFastForward(StrRef("refs/heads/x"), Sha(rev[n]), Sha(rev[o]), &fe), expect)
                << o << " -> " << n;
            EXPECT_FALSE(fe.Test()) << ErrorText(fe);
        }
    }
    // A new value that is no commit anywhere.
    Error fe;
    EXPECT_FALSE(gi->IsFastForward(StrRef("refs/heads/x"), Sha(std::string(40, '5')), Sha(rev["A"]), &fe));
    EXPECT_EQ(ErrorText(fe), "Reference refs/heads/x specifies a non-existent commit " + std::string(40, '5') + ".");
}

// Packs made from object lists that leave one object out: the reference
// to their tip is refused and db.object gets none of what names the gap.
TEST_F(GraphImportPack, ObjectsNamingWhatNobodyHoldsAreRefused) {
    const std::string tip = rev["C"];
    const std::string blob = git.Out("git rev-parse " + tip + ":d/c.txt");
    const std::string tree = git.Out("git rev-parse " + tip + ":d/e");
    const std::string dtree = git.Out("git rev-parse " + tip + ":d");
    const std::string rootTree = git.Out("git rev-parse " + tip + "^{tree}");
    const struct {
        const char *what;
        std::string leaveOut;                // from git rev-list --objects
        bool inStore;                        // the left-out object in the repository's store
        std::vector<std::string> unstored;   // rows db.object must not get
    } cases[] = {
        {"everything", "", false, {}},
        {"a blob", blob, false, {tip, rootTree, dtree}},
        {"a blob the store holds", blob, true, {}},
        {"a tree", tree, false, {tip, rootTree, dtree}},
        {"a parent", rev["B"], false, {tip}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        Fresh();
        ASSERT_EQ(RunShell("rm -rf '" + StoreDir() + "'"), 0);
        std::string list = git.Out("git rev-list --objects " + tip + " | cut -d' ' -f1" +
                                   (k.leaveOut.empty() ? "" : " | grep -v " + k.leaveOut));
        std::string input;
        for (const std::string &l : Lines(list)) input += l + "\\n";
        const std::string index = Pack(std::string("gap") + std::to_string(&k - cases), input, false);
        git.Out("mkdir -p '" + StoreDir() + "'");
        if (k.inStore) {
            const std::string only = Pack(std::string("only") + std::to_string(&k - cases), k.leaveOut + "\\n", false);
            git.Out("cp '" + only + "' '" + only.substr(0, only.size() - 3) + "pack' '" + StoreDir() + "'");
        }
        WithServices([&](DmServices &s) {
            Error e;
            auto gi = Import(&e);
            ASSERT_TRUE(gi->ImportPack(StrRef(index.c_str()), &e)) << ErrorText(e);
            RefUpdate en;
            en.name.Set("refs/heads/main");
            en.value = Sha(tip);
            std::vector<RefUpdate *> batch{&en};
            const int ok = dm->VerifyReferenceUpdates(&s, nullptr, StrRef(Repo), batch, 0, gi.get(), &e);
            ASSERT_FALSE(e.Test()) << ErrorText(e);
            EXPECT_EQ(ok, k.unstored.empty() ? 1 : 0);
            EXPECT_EQ(ErrorText(en.error), k.unstored.empty() ? "" : "Reference is not valid for repo //gd/r!");
            gi->StoreObjects(&e);
            ASSERT_FALSE(e.Test()) << ErrorText(e);
            const std::map<std::string, std::string> stored = Stored();
            for (const std::string &id : k.unstored) EXPECT_EQ(stored.count(id), 0u) << id;
            // What is whole is stored all the same.
            EXPECT_EQ(stored.count(rev["A"]), 1u);
        });
    }
}

}   // namespace
