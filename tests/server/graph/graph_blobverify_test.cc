// Blob verification over repositories as pushes leave them, with git
// hash-object and sha256sum as the judges of the digests.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dm/dmservices.h"
#include "dm/graph/blobverifier.h"
#include "dm/graph/dmcommitish.h"
#include "lbr/gitobjectstore.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "support/digest.h"
#include "tests/server/form_helper.h"
#include "tests/server/graph_repo_helper.h"

namespace {

// One answer of NextBlob: its return code, whether it concerns an LFS object (1) or a plain blob,
// the digest the blob should have and the digest its content gave.
struct Check {
    int result;
    int lfs;
    std::string expected, actual;
};

// Two filled repositories with different storage and an empty one. The tests damage the files
// under root, while the git directories stay whole and keep supplying the expected ids.
struct BlobVerify : FormServer {
    GitWork packed;   // //repo/p: one pack
    GitWork loose;    // //repo/l: loose objects, an LFS pointer
    std::string lfsContent = "the large content\n";
    std::string lfsOid;

    void Configure() override {
        Depot("repo", 7);
        // Two commits with one new file each, so this repository has exactly two blobs to verify.
        packed.Commit("a.txt", "alpha\n", "one");
        packed.Commit("d/b.txt", "beta\n", "two");
        LoadGraphRepo(*this, packed.GitDir(), "//repo/p.git", "refs/heads/main", root.Dir());

        // The hex digest is needed in three places that must agree: the oid line of the pointer,
        // the path of the stored object and the key the tests look up.
        Sha256 s;
        s.Update(lfsContent.data(), (int)lfsContent.size());
        unsigned char d[Sha256::Size];
        s.Final(d);
        StrBuf hex;
        Sha256::FmtHex(d, hex);
        lfsOid = hex.Text();
        // old.txt changes from "old" to "new", so the blob of "old" is found in earlier trees but
        // not in the newest one. The tests that compare the whole history with the tip depend on
        // this.
        loose.Commit("old.txt", "old\n", "old");
        loose.Commit("a.txt", "alpha\n", "one");
        loose.Commit("old.txt", "new\n", "edit");
        loose.Commit("big.bin",
                     "version https://git-lfs.github.com/spec/v1\noid sha256:" + lfsOid + "\nsize " +
                         std::to_string(lfsContent.size()) + "\n",
                     "lfs");
        // A commit only a workspace's have row names.
        loose.Out(
            "git checkout -q --orphan side && git rm -rqf --cached . && printf 'side\\n' > s.txt && "
            "git add s.txt && git commit -q -m side && git checkout -qf main");
        // The id is read before the branch goes, as no reference names the commit afterwards.
        // Deleting a branch leaves its objects in place.
        const std::string side = loose.Out("git rev-parse side");
        loose.Out("git branch -D side");
        LoadGraphRepo(*this, loose.GitDir(), "//repo/l.git");
        // The have row is now the one reference that leads to the side commit.
        DmrReference have;
        have.RFrepo.Set("//repo/l.git");
        have.RFname.Set("ws");
        have.RFtype = 4;
        Sha1::FromHex(StrRef(side.c_str()), have.RFref);
        PutRow(TBL_REF, &have);
        // The whole objects directory is copied, side's blob included. That blob is absent from
        // the results because it is not asked for, not because its file is lacking.
        ASSERT_EQ(RunShell("mkdir -p '" + root.Path("repo/l.git") + "' && cp -r '" + loose.GitDir() + "/objects' '" +
                           root.Path("repo/l.git") + "/'"),
                  0);
        // An oid that begins "abcdef" is stored as lfs/ab/cd/ef...: two levels of two characters,
        // then the rest as the file name.
        const std::string lfs = root.Path("repo/l.git/objects/lfs/" + lfsOid.substr(0, 2) + "/" + lfsOid.substr(2, 2));
        ASSERT_EQ(RunShell("mkdir -p '" + lfs + "'"), 0);
        ASSERT_TRUE(WriteFileBytes(lfs + "/" + lfsOid.substr(4), lfsContent));

        // A repository row without references or objects.
        DmrRepo empty;
        empty.RPrepo.Set("//repo/e.git");
        empty.RPowner.Set("tester");
        PutRow(TBL_REPO, &empty);
    }

    // Every check of one verifier, keyed by the expected digest.
    using Make = std::function<std::unique_ptr<BlobVerifier>(Dm &, DmServices &, Error *)>;
    // Builds the verifier with make and calls NextBlob until End. The map is keyed by digest, so
    // its size counts different digests, not calls.
    std::map<std::string, Check> Run(const Make &make, Error *outer = nullptr, bool existence = false,
                                     bool skipLfs = false) {
        std::map<std::string, Check> out;
        WithDm([&](Dm &dm) {
            DmServicesConfig config;
            config.depotRoot.Set(root.Dir().c_str());
            Error e;
            DmServices services(&dm, nullptr, config, &e);
            ASSERT_FALSE(e.Test()) << ErrorText(e);
            std::unique_ptr<BlobVerifier> v = make(dm, services, &e);
            // A caller that passes outer expects the constructor to fail and gets its error, and
            // the loop still runs. Otherwise an error leaves the lambda here and the map stays
            // empty.
            if (outer) *outer = e;
            else ASSERT_FALSE(e.Test()) << ErrorText(e);
            // Both switches are plain members, set after construction and before the first
            // NextBlob.
            v->existenceOnly = existence;
            v->skipLfs = skipLfs;
            // The bound turns a verifier that never reaches End into a failed comparison instead
            // of a hang. A repository with 100 or more answers would be cut short here.
            for (int guard = 0; guard < 100; ++guard) {
                StrBuf file, expected, actual;
                int lfs = 0;
                // A fresh Error per call, so that one missing blob does not mark the next one.
                Error ce;
                const int r = v->NextBlob(nullptr, file, lfs, expected, actual, &ce);
                if (r == BlobVerifier::End) break;
                out[expected.Text()] = {r, lfs, expected.Text(), actual.Text()};
            }
            dm.DropGraphCache();
        });
        return out;
    }
    // The lambda keeps the pointer, not the characters, so repo must outlive it; the callers pass
    // literals.
    static Make All(const char *repo) {
        return [repo](Dm &dm, DmServices &s, Error *e) {
            return std::make_unique<BlobVerifier>(&dm, &s, nullptr, StrRef(repo), e);
        };
    }
    // The input file lies beside the repository, not in it, so the working tree does not change.
    // Without -w git computes the id and stores nothing.
    std::string HashObject(const GitWork &g, const std::string &content) {
        WriteFileBytes(g.Path("hash.in"), content);
        return g.Out("git hash-object ../hash.in");
    }
};

TEST_F(BlobVerify, HealthyRepositoriesAreInOrder) {
    std::map<std::string, Check> p = Run(All("//repo/p.git"));
    ASSERT_EQ(p.size(), 2u);
    for (const char *content : {"alpha\n", "beta\n"}) {
        const std::string id = HashObject(packed, content);
        ASSERT_TRUE(p.count(id)) << id;
        EXPECT_EQ(p[id].result, BlobVerifier::Ok);
        EXPECT_EQ(p[id].actual, id);
    }
    // The LFS pointer, then its object; the have row's commit adds
    // nothing.
    std::map<std::string, Check> l = Run(All("//repo/l.git"));
    // Blobs of "old", "alpha" and "new", the pointer, and the LFS object behind it.
    EXPECT_EQ(l.size(), 5u);
    EXPECT_TRUE(l.count(HashObject(loose, "old\n")));
    EXPECT_FALSE(l.count(HashObject(loose, "side\n")));
    ASSERT_TRUE(l.count(lfsOid));
    EXPECT_EQ(l[lfsOid].result, BlobVerifier::Ok);
    EXPECT_EQ(l[lfsOid].lfs, 1);
    EXPECT_EQ(l[lfsOid].actual, lfsOid);
    // Not followed when asked so.
    EXPECT_FALSE(Run(All("//repo/l.git"), nullptr, true, true).count(lfsOid));

    // Tip only: the newest include's tree, not the blobs of older trees.
    std::map<std::string, Check> tip = Run([](Dm &dm, DmServices &s, Error *e) {
        // The verifier keeps the commitish it is given: it lives as long.
        static std::unique_ptr<DmCommitish> held;
        held.reset(dm.GetCommitish(StrRef("//repo/l.git"), nullptr, e));
        return std::make_unique<BlobVerifier>(&dm, &s, nullptr, StrRef("//repo/l.git"), held.get(), true, e);
    });
    // One fewer than above: the newest tree holds "new" in old.txt, and "old" drops out.
    EXPECT_EQ(tip.size(), 4u);
    EXPECT_TRUE(tip.count(HashObject(loose, "alpha\n")));
    EXPECT_TRUE(tip.count(HashObject(loose, "new\n")));
    EXPECT_FALSE(tip.count(HashObject(loose, "old\n")));

    // The constructor reports the empty repository as an error, and the verifier then yields no
    // blob.
    Error empty;
    EXPECT_TRUE(Run(All("//repo/e.git"), &empty).empty());
    EXPECT_NE(ErrorText(empty).find("//repo/e.git is empty."), std::string::npos) << ErrorText(empty);
}

TEST_F(BlobVerify, MissingAndDamagedBlobs) {
    const std::string alpha = HashObject(loose, "alpha\n"), old = HashObject(loose, "old\n");
    // Removed: missing. Replaced by another content's object: damaged,
    // with the digest of what it holds now.
    ASSERT_EQ(RunShell("rm '" + root.Path("repo/l.git/objects/" + old.substr(0, 2) + "/" + old.substr(2)) + "'"), 0);
    // "alphA" has the same length as "alpha", so the size cannot give the exchange away; the
    // digest has to.
    const std::string other = HashObject(loose, "alphA\n");
    // Stores the hash.in that the line above has just written. Another HashObject call between the
    // two would store other content.
    loose.Out("git hash-object -w ../hash.in");
    // The -f matters: git makes loose objects read-only, and the copies in the root may be so too.
    ASSERT_EQ(RunShell("cp -f '" + loose.GitDir() + "/objects/" + other.substr(0, 2) + "/" + other.substr(2) + "' '" +
                       root.Path("repo/l.git/objects/" + alpha.substr(0, 2) + "/" + alpha.substr(2)) + "'"),
              0);
    // The LFS object gone: the pointer is in order, its object missing.
    ASSERT_EQ(RunShell("rm -r '" + root.Path("repo/l.git/objects/lfs") + "'"), 0);
    std::map<std::string, Check> l = Run(All("//repo/l.git"));
    EXPECT_EQ(l[old].result, BlobVerifier::Missing);
    EXPECT_EQ(l[alpha].result, BlobVerifier::Damaged);
    EXPECT_EQ(l[alpha].actual, other);
    EXPECT_EQ(l[lfsOid].result, BlobVerifier::Missing);
    EXPECT_EQ(l[lfsOid].lfs, 1);
    // Existence only does not see the damage.
    EXPECT_EQ(Run(All("//repo/l.git"), nullptr, true, true)[alpha].result, BlobVerifier::Ok);

    // A packed blob whose pack is gone (its index stays).
    ASSERT_EQ(RunShell("rm '" + root.Path("repo/p.git/objects/pack") + "'/*.pack"), 0);
    // Both blobs are still listed although the pack is gone, so the list of what to verify does
    // not depend on reading it.
    std::map<std::string, Check> p = Run(All("//repo/p.git"));
    ASSERT_EQ(p.size(), 2u);
    for (auto &[id, k] : p) EXPECT_EQ(k.result, BlobVerifier::Missing) << id;

    // One object: a tree lists its blobs, a blob itself.
    WithDm([&](Dm &dm) {
        GitObjectStore store{StrRef(root.Path("repo/l.git").c_str())};
        Error e;
        EXPECT_FALSE(dm.GraphObjectExists(&store, StrRef("//repo/l.git"), StrRef(old.c_str()), 1, &e));
        const std::string pointer = loose.Out("git rev-parse HEAD:big.bin");
        EXPECT_TRUE(dm.GraphObjectExists(&store, StrRef("//repo/l.git"), StrRef(pointer.c_str()), 1, &e));
        // The flag decides whether the LFS object counts: with 1 the pointer blob is enough, with
        // 0 the object it names must be there as well, and that was removed above.
        EXPECT_FALSE(dm.GraphObjectExists(&store, StrRef("//repo/l.git"), StrRef(pointer.c_str()), 0, &e));
        // Absence is the answer false, not an error, so one Error serves all three calls.
        EXPECT_FALSE(e.Test()) << ErrorText(e);
    });
}

TEST_F(BlobVerify, OneObject) {
    const std::string tree = loose.Out("git rev-parse HEAD^{tree}");
    std::map<std::string, Check> t = Run([&](Dm &dm, DmServices &s, Error *e) {
        // Passing a GraphSha where the tip test passes a commitish selects the constructor for a
        // single object.
        GraphSha id;
        id.FromHex(StrRef(tree.c_str()));
        return std::make_unique<BlobVerifier>(&dm, &s, nullptr, StrRef("//repo/l.git"), id, e);
    });
    EXPECT_EQ(t.size(), 4u);   // new, alpha, the pointer and its LFS object
    const std::string alpha = HashObject(loose, "alpha\n");
    std::map<std::string, Check> b = Run([&](Dm &dm, DmServices &s, Error *e) {
        GraphSha id;
        id.FromHex(StrRef(alpha.c_str()));
        return std::make_unique<BlobVerifier>(&dm, &s, nullptr, StrRef("//repo/l.git"), id, e);
    });
    // A blob's own id brings in no neighbours from the tree that holds it.
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[alpha].result, BlobVerifier::Ok);
}

}   // namespace
