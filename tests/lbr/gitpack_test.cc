// Packs and pack indexes: what git writes reads back byte for byte, pack
// deltas (built by hand where git would never write the case), damaged
// indexes and packs, the import cache, and raw copies that git accepts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "db/keepalive.h"
#include "kit/errortext.h"
#include "kit/handpack.h"
#include "kit/scratch.h"
#include "lbr/gitdelta.h"
#include "lbr/gitobjectstore.h"
#include "lbr/gitpack.h"
#include "lbr/msggit.h"
#include "support/digest.h"
#include "support/hashmap.h"
#include "support/tunables.h"
#include "sys/faultfilesys.h"

using namespace kit::handpack;

namespace {

struct Scratch : ScratchDir {
    Scratch() : ScratchDir("q9pack") { mkdir(Path("home").c_str(), 0700); }
    // The command runs with the scratch directory as its working directory, which is why the tests
    // name repositories by relative paths such as repo.git but hand t.Path(...) to the readers.
    // The result is the shell's status, with 0 for success, and the output goes to out when it is
    // given.
    int Git(const std::string &cmd, std::string *out = nullptr) const {
        return RunShell("cd '" + Dir() + "' && GIT_CONFIG_NOSYSTEM=1 HOME='" + Dir() + "/home' " + cmd, out);
    }
};

struct GitObject {
    std::string type;
    std::string content;
};

// Every object of a repository, as git prints it.
std::map<std::string, GitObject> AllObjects(const Scratch &t, const std::string &gitDir) {
    // Batch output gives for each object a line of id, type and size, then the content and one
    // newline. The content may itself hold newlines or zero bytes, so the loop cuts it out by the
    // size and not by searching for a line end.
    std::string out;
    t.Git("git --git-dir=" + gitDir + " cat-file --batch-all-objects --batch", &out);
    std::map<std::string, GitObject> m;
    size_t p = 0;
    while (p < out.size()) {
        size_t nl = out.find('\n', p);
        std::istringstream head(out.substr(p, nl - p));
        std::string id, type;
        size_t size;
        head >> id >> type >> size;
        m[id] = {type, out.substr(nl + 1, size)};
        // Steps over the header's newline, the content and the newline git adds after it. For "ID
        // blob 3", where the content is "ab" and a newline, p moves 1 + 3 + 1 bytes past the end
        // of the header text.
        p = nl + 1 + size + 1;
    }
    return m;
}

// For a delta, verify-pack gives the size of the delta data and a chain depth from 1 up. A whole
// object's line ends at the offset, so its depth stays 0, which CheckPackAgainstGit uses to choose
// the size to compare.
struct VerifyLine {
    std::string id, type;
    int64_t size = 0;
    int64_t offset = 0;
    int depth = 0;
};

std::vector<VerifyLine> VerifyPack(const Scratch &t, const std::string &idx) {
    std::string out;
    EXPECT_EQ(t.Git("git verify-pack -v " + idx, &out), 0);
    std::vector<VerifyLine> v;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        VerifyLine e;
        int64_t inPack;
        // verify-pack also prints chain statistics and a closing status line. Those fail the
        // number fields or lack a 40-digit first word, so they are passed over.
        if (!(l >> e.id >> e.type >> e.size >> inPack >> e.offset) || e.id.size() != 40) continue;
        // This finds nothing on the line of a whole object and leaves the depth at 0. The failure
        // does no harm, as the stream serves this one line.
        l >> e.depth;
        v.push_back(e);
    }
    return v;
}

// A history whose files change a little in every commit, so that git
// packs long delta chains (including copies of 64 KiB pieces).
void MakeHistory(const Scratch &t, const std::string &gitDir, int revs) {
    // A fixed seed gives the same history on each run, so the delta counts the tests demand do not
    // depend on chance.
    std::mt19937 rng(7);
    std::string big(150000, 0);
    for (auto &c : big) c = (char)(rng() & 0xff);
    std::vector<std::string> lines;
    for (int i = 0; i < 400; ++i) lines.push_back("line " + std::to_string(i) + " of the text file\n");
    std::string s;
    // fast-import takes exactly the announced number of bytes after a data line, so the random
    // bytes of big can pass through unescaped. Commit messages and file contents both go this way.
    auto data = [&](const std::string &d) { s += "data " + std::to_string(d.size()) + "\n" + d + "\n"; };
    for (int r = 0; r < revs; ++r) {
        lines[(size_t)(r * 7) % lines.size()] = "changed in revision " + std::to_string(r) + "\n";
        lines.push_back("appended " + std::to_string(r) + "\n");
        // Four changed bytes in 150000 leave long equal stretches, which git stores as large
        // copies out of the previous version.
        for (int k = 0; k < 4; ++k) big[(size_t)(rng() % big.size())] = (char)r;
        std::string text;
        for (auto &l : lines) text += l;
        s += "commit refs/heads/main\ncommitter T <t@t> " + std::to_string(1700000000 + r) + " +0000\n";
        data("revision " + std::to_string(r) + "\n");
        s += "M 100644 inline text.txt\n";
        data(text);
        s += "M 100644 inline big.bin\n";
        data(big);
        // One revision in three writes a small file, and r % 9 reduces the names to small0, small3
        // and small6. Revision 9 therefore replaces the file from revision 0.
        if (r % 3 == 0) {
            s += "M 100644 inline dir/small" + std::to_string(r % 9) + ".txt\n";
            data("small file " + std::to_string(r) + "\n");
        }
        s += "\n";
    }
    // The whole history goes through one fast-import stream, which is far quicker than running git
    // for each of the commits.
    WriteFileBytes(t.Path("history.fi"), s);
    ASSERT_EQ(
        t.Git("git init -q --bare " + gitDir + " && git --git-dir=" + gitDir + " fast-import --quiet < history.fi"), 0);
}

// Gives the first index in the sorted listing, relative to the scratch directory, or an empty
// string when there is none. The callers repack into a single pack, so the first is the one they
// mean.
std::string PackIndexIn(const Scratch &t, const std::string &dir) {
    std::string out;
    t.Git("ls " + dir + "/*.idx", &out);
    return out.substr(0, out.find('\n'));
}

// Reads every object verify-pack lists through the store and compares it
// with git's own output; the count of entries that were deltas of kind.
int CheckPackAgainstGit(const Scratch &t, const std::string &storeDir, const std::string &idx,
                        const std::map<std::string, GitObject> &objects, int deltaKind, int bufSize,
                        unsigned shuffleSeed = 0) {
    GitObjectStore store{StrRef(t.Path(storeDir).c_str())};
    std::vector<VerifyLine> lines = VerifyPack(t, idx);
    EXPECT_EQ(lines.size(), objects.size());
    // Seed 0 keeps the order in which verify-pack listed the objects. Another seed shuffles them,
    // so that a delta may be asked for before or long after its base.
    if (shuffleSeed) {
        std::mt19937 rng(shuffleSeed);
        std::shuffle(lines.begin(), lines.end(), rng);
    }
    int deltas = 0;
    std::vector<char> buf((size_t)bufSize);
    for (const auto &l : lines) {
        Error e;
        std::unique_ptr<LbrGit> h(store.OpenObject(StrRef(l.id.c_str()), &e, true));
        EXPECT_TRUE(h && h->IsPacked()) << l.id;
        if (!h) continue;
        auto *p = static_cast<LbrGraphPack *>(h.get());
        // EntryKind tells how the object is stored, such as an offset delta, while the reader's
        // TypeName gives the type after the chain is resolved. Counting stored kinds here lets the
        // caller prove that the pack really held deltas of the form under test.
        p->Prepare(&e);
        if (p->EntryKind() == deltaKind) ++deltas;
        EXPECT_TRUE(h->Open(0, &e)) << ErrorText(e);
        if (!p->Reader()) continue;
        EXPECT_EQ(p->Reader()->TypeName().Text(), l.type) << l.id;
        // verify-pack gives a delta's own size, the reader the object's.
        EXPECT_EQ(l.depth ? p->EntrySize() : h->Size(), l.size) << l.id;
        EXPECT_EQ(h->Size(), (int64_t)objects.at(l.id).content.size()) << l.id;
        std::string content;
        int n;
        while ((n = h->Read(buf.data(), bufSize, &e)) > 0) content.append(buf.data(), (size_t)n);
        h->Close(&e);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        const GitObject &g = objects.at(l.id);
        EXPECT_EQ(g.type, l.type);
        EXPECT_TRUE(content == g.content)
            << l.id << " " << l.type << " " << content.size() << " vs " << g.content.size();
        // Hashing what was read, together with its type, must give back the id that was asked for.
        // This check does not depend on the listing taken with cat-file.
        EXPECT_EQ(ObjectId(l.type, content), l.id);
    }
    return deltas;
}

// The history and git's own listing of it are built once for the suite, since both are slow to
// make. The tests share repo.git and must leave it as it is: they copy it before repacking, or
// write their packs into another repository.
class GitPackHistory : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        t = new Scratch;
        MakeHistory(*t, "repo.git", 70);
        objects = new std::map<std::string, GitObject>(AllObjects(*t, "repo.git"));
    }
    static void TearDownTestSuite() {
        delete objects;
        delete t;
    }
    static Scratch *t;
    static std::map<std::string, GitObject> *objects;
};
Scratch *GitPackHistory::t = nullptr;
std::map<std::string, GitObject> *GitPackHistory::objects = nullptr;

// The -f option makes git compute the deltas afresh, and -a with -d leaves one pack holding
// everything, so PackIndexIn finds the right index. The demands for a depth of 20 and more than
// 100 offset deltas stop the test from passing on a pack of mostly whole objects.
TEST_F(GitPackHistory, DeepOffsetDeltasReadAsGitWroteThem) {
    ASSERT_EQ(t->Git("cp -r repo.git ofs.git && git --git-dir=ofs.git repack -q -adf --depth=50 --window=250"), 0);
    std::string idx = PackIndexIn(*t, "ofs.git/objects/pack");
    std::vector<VerifyLine> lines = VerifyPack(*t, idx);
    int deepest = 0;
    for (auto &l : lines) deepest = std::max(deepest, l.depth);
    EXPECT_GE(deepest, 20);   // the chains this test is about
    EXPECT_GT(CheckPackAgainstGit(*t, "ofs.git", idx, *objects, GK_OFS_DELTA, 65536), 100);
    // Reads of any size give the same bytes.
    CheckPackAgainstGit(*t, "ofs.git", idx, *objects, GK_OFS_DELTA, 7);
}

// Objects read in any order through delta-base caches of any size, from
// none to one that holds every base, give git's bytes.
TEST_F(GitPackHistory, DeepChainsInAnyOrderThroughBaseCachesOfEverySize) {
    ASSERT_EQ(t->Git("cp -r repo.git cached.git && git --git-dir=cached.git repack -q -adf --depth=50 --window=250"),
              0);
    std::string idx = PackIndexIn(*t, "cached.git/objects/pack");
    const int row = Tunables::Index(StrRef("lbr.git.deltacache"));
    ASSERT_GE(row, 0);
    for (const char *limit : {"0", "200000", "1m", "256m"}) {
        ASSERT_TRUE(Tunables::SetValue(row, StrRef(limit)));
        // The first pass reads in shuffled order, so bases are wanted again after others have
        // pushed them out. The second keeps git's order and uses a smaller buffer. Both run under
        // the same limit, each with a new store.
        EXPECT_GT(CheckPackAgainstGit(*t, "cached.git", idx, *objects, GK_OFS_DELTA, 65536, 5), 100) << limit;
        CheckPackAgainstGit(*t, "cached.git", idx, *objects, GK_OFS_DELTA, 4096, 0);
    }
    // The limit belongs to the process and not to a store, so it must be put back before other
    // tests run.
    Tunables::ResetAll();
}

// Whole contents by id, as the whole-fetch walk reads them: from packs
// of deep offset chains and of reference deltas, in any order, whatever
// the limit on kept contents, git's kind and bytes; an id no pack holds
// gives nothing and no error.
TEST_F(GitPackHistory, ReadPackedGivesGitsContentInAnyOrder) {
    // Two layouts come from one history. repack writes offset deltas into chains.git, while
    // pack-objects without its offset option names each base by id in byref.git. rev-list
    // --objects adds path names after the ids, and cut keeps just the 40 digits.
    ASSERT_EQ(t->Git("cp -r repo.git chains.git && git --git-dir=chains.git repack -q -adf --depth=50 --window=250 && "
                     "git init -q --bare byref.git && git --git-dir=repo.git rev-list --objects --all | cut -c1-40 | "
                     "git --git-dir=repo.git pack-objects -q --window=250 --depth=50 byref.git/objects/pack/pack "
                     ">/dev/null"),
              0);
    std::vector<std::string> ids;
    for (const auto &o : *objects) ids.push_back(o.first);
    const int row = Tunables::Index(StrRef("lbr.git.deltacache"));
    ASSERT_GE(row, 0);
    for (const char *dir : {"chains.git", "byref.git"}) {
        for (const char *limit : {"0", "200000", "256m"}) {
            ASSERT_TRUE(Tunables::SetValue(row, StrRef(limit)));
            // The list is shuffled from where the previous round left it, so the rounds use
            // different orders although the seed is the same.
            std::shuffle(ids.begin(), ids.end(), std::mt19937(11));
            GitObjectStore store{StrRef(t->Path(dir).c_str())};
            for (const std::string &id : ids) {
                GraphSha sha;
                ASSERT_TRUE(sha.FromHex(StrRef(id.c_str())));
                int kind = 0;
                Error e;
                // The content is compared before the next ReadPacked call and is not freed here.
                const StrPtr *content = store.ReadPacked(sha, &kind, &e);
                ASSERT_TRUE(content) << dir << " " << limit << " " << id << ErrorText(e);
                EXPECT_EQ(GitKindName(kind), objects->at(id).type) << id;
                EXPECT_TRUE(std::string(content->Text(), (size_t)content->Length()) == objects->at(id).content)
                    << dir << " " << limit << " " << id;
            }
            GraphSha absent;
            ASSERT_TRUE(absent.FromHex(StrRef(std::string(40, 'f').c_str())));
            int kind = 0;
            Error e;
            EXPECT_FALSE(store.ReadPacked(absent, &kind, &e));
            EXPECT_FALSE(e.Test()) << ErrorText(e);
        }
    }
    Tunables::ResetAll();
}

TEST(GitPackDelta, BaseCacheDropsTheLeastRecentlyUsedPastItsLimit) {
    // With a limit of 100, two texts of 40 fit as 80. A third would make 120, so one must go, and
    // the total returns to 80. The calls to Get in between decide which one that is.
    GitDeltaBaseCache c(100);
    auto text = [](int n) {
        auto s = std::make_shared<StrBuf>();
        s->Alloc(n);
        return s;
    };
    c.Put(1, GK_BLOB, text(40));
    c.Put(2, GK_TREE, text(40));
    int kind = 0;
    ASSERT_TRUE(c.Get(1, &kind));   // 1 is now the most recent
    EXPECT_EQ(GK_BLOB, kind);
    // This lookup makes 2 the most recently used again. The Get(1) that follows is needed to turn
    // the order back, or 1 would be dropped by the next Put. The shared pointer is kept to show
    // that dropping an entry does not destroy a text still in use.
    std::shared_ptr<const StrBuf> held = c.Get(2, &kind);
    c.Get(1, &kind);
    c.Put(3, GK_BLOB, text(40));   // past 100: 2 goes
    EXPECT_FALSE(c.Get(2, &kind));
    EXPECT_TRUE(c.Get(1, &kind) && c.Get(3, &kind));
    EXPECT_EQ(80, c.Held());
    EXPECT_EQ(40, held->Length());   // a reader keeps what it holds
    // 101 is over the limit by itself. The count of 2 afterwards shows that the refused text did
    // not push out the two entries already held.
    c.Put(4, GK_BLOB, text(101));    // larger than the whole cache: not kept
    EXPECT_FALSE(c.Get(4, &kind));
    EXPECT_EQ(2u, c.Count());
}

// pack-objects names delta bases by id unless told to use offsets, so this pack holds reference
// deltas. The count of more than 50 confirms it.
TEST_F(GitPackHistory, ReferenceDeltasReadAsGitWroteThem) {
    ASSERT_EQ(
        t->Git("git init -q --bare ref.git && git --git-dir=repo.git rev-list --objects --all | cut -c1-40 | "
               "git --git-dir=repo.git pack-objects -q --window=250 --depth=50 ref.git/objects/pack/pack >/dev/null"),
        0);
    std::string idx = PackIndexIn(*t, "ref.git/objects/pack");
    EXPECT_GT(CheckPackAgainstGit(*t, "ref.git", idx, *objects, GK_REF_DELTA, 65536), 50);
}

// With --index-version=2,16 every offset above 16 goes to the 64-bit table.
TEST_F(GitPackHistory, LargeOffsetTableReadsTheSame) {
    ASSERT_EQ(t->Git("cp -r repo.git big.git && git --git-dir=big.git repack -q -adf"), 0);
    std::string idx = PackIndexIn(*t, "big.git/objects/pack");
    // Replaces the three letters of "idx", keeping the dot, to name the pack beside the index.
    std::string pack = idx.substr(0, idx.size() - 3) + "pack";
    ASSERT_EQ(t->Git("git index-pack --index-version=2,16 -o large.idx " + pack), 0);
    GitPackIndex plain{StrRef(t->Path(idx).c_str())}, large{StrRef(t->Path("large.idx").c_str())};
    Error e;
    plain.Open(&e);
    large.Open(&e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    ASSERT_EQ(plain.Count(), large.Count());
    // Each offset moved to the 64-bit table adds 8 bytes. The first entry lies at offset 12, which
    // is not above 16, so Count() - 1 offsets move. That growth is strictly more than 8 * (Count()
    // - 2).
    ASSERT_GT(ReadFileBytes(t->Path("large.idx")).size(),
              ReadFileBytes(t->Path(idx)).size() + 8 * (size_t)(plain.Count() - 2));
    // Both indexes list the objects sorted by id, so the same position must give the same object
    // in each.
    for (int i = 0; i < plain.Count(); ++i) {
        EXPECT_EQ(plain.Entry(i)->id, large.Entry(i)->id);
        EXPECT_EQ(plain.Entry(i)->offset, large.Entry(i)->offset);
    }
    // The store reads every object through the large-offset index alike.
    ASSERT_EQ(t->Git("mkdir -p l16/objects/pack && cp " + pack +
                     " l16/objects/pack/x.pack && cp large.idx l16/objects/pack/x.idx"),
              0);
    CheckPackAgainstGit(*t, "l16", "l16/objects/pack/x.idx", *objects, GK_OFS_DELTA, 65536);
}

// The entry with the highest offset has no known stored length: it is
// never copied raw, and its base (if any) stays unknown.
TEST_F(GitPackHistory, LastEntryHasNoStoredLength) {
    ASSERT_EQ(t->Git("cp -r repo.git last.git && git --git-dir=last.git repack -q -adf --depth=50"), 0);
    std::string idx = PackIndexIn(*t, "last.git/objects/pack");
    GitPackIndex index{StrRef(t->Path(idx).c_str())};
    Error e;
    index.Open(&e);
    PackOffsetIndex &byOffset = index.SortByOffset();
    ASSERT_EQ(byOffset.Count(), index.Count());
    for (int i = 1; i < byOffset.Count(); ++i) EXPECT_LT(byOffset.At(i - 1)->offset, byOffset.At(i)->offset);
    GitIndexEntry *last = byOffset.At(byOffset.Count() - 1);
    // A stored length is the distance to the next entry's offset. The last entry has no next one,
    // and the answer is -1.
    EXPECT_EQ(index.StoredLength(last->offset), -1);
    EXPECT_EQ(index.StoredLength(byOffset.At(0)->offset), byOffset.At(1)->offset - byOffset.At(0)->offset);
    // An offset at which no entry begins gives -1 as well, not the length of the entry around it.
    EXPECT_EQ(index.StoredLength(last->offset + 1), -1);
    GitObjectStore store{StrRef(t->Path("last.git").c_str())};
    std::unique_ptr<LbrGit> h(store.OpenObject(StrRef(Hex(last->id.bytes).c_str()), &e, true));
    ASSERT_TRUE(h);
    // A raw copy needs the stored length to know where to stop. The handle refuses raw mode for
    // this entry, and the caller has to copy the content instead.
    EXPECT_FALSE(h->HasBase());
    EXPECT_FALSE(h->SetRaw());
}

// ---- hand-built packs -------------------------------------------------------------

HandPack BuildPack(const Scratch &t, const std::string &name, std::vector<HandEntry> entries, bool trailer = true) {
    // The files are laid out as in a repository, so a test can open the pair directly by its paths
    // or give dir to a GitObjectStore.
    const std::string dir = t.Path(name);
    RunShell("mkdir -p '" + dir + "/objects/pack'");
    // The tests fill an entry with its kind, its data, the position of an offset delta's base, the
    // id of a reference delta's base, the id the index is to list, and last the finished entry
    // bytes when the builder should not make them. Position -1 means that no base is given by
    // position.
    HandPack hp = WritePack(dir + "/objects/pack/p.pack", dir + "/objects/pack/p.idx", std::move(entries), trailer);
    hp.dir = dir;
    return hp;
}

// Opens entry i of the pack and reads it whole; the error, if any.
std::string ReadEntry(const HandPack &hp, int i, Error *e, HashMap *cache = nullptr, std::string *type = nullptr,
                      int *kind = nullptr) {
    // Index and pack are opened anew on each call, so no base kept from an earlier read can hide a
    // failure. Errors of opening, finding and reading go to the caller's e, and the bracketed
    // texts tell how far the call got.
    GitPackIndex index{StrRef(hp.idxPath.c_str())};
    GitPackFile pack{StrRef(hp.packPath.c_str())};
    index.Open(e);
    if (!e->Test()) pack.Open(e);
    if (e->Test()) return "<open>";
    unsigned char key[20];
    // The index is sorted by id while i counts entries in pack order, so the entry has to be
    // looked up by its id.
    std::string b = Bin(hp.ids[(size_t)i]);
    memcpy(key, b.data(), 20);
    GitIndexEntry *en = index.Find(key);
    if (!en) return "<no entry>";
    std::unique_ptr<GitObjectReader> r(pack.OpenObject(en, &index, cache, e));
    if (!r) return "<no reader>";
    if (type) *type = r->TypeName().Text();
    if (kind) *kind = r->Kind();
    std::string out;
    char buf[1000];
    int n;
    while ((n = r->Read(buf, sizeof(buf), e)) > 0) out.append(buf, (size_t)n);
    // The announced size is compared only after a clean read, since a failed one may stop early.
    if (!e->Test()) { EXPECT_EQ((int64_t)out.size(), r->Size()); }
    return out;
}

TEST(GitPackDelta, Instructions) {
    Scratch t;
    std::string hello = "hello world";
    // A copy whose size is given as 0 stands for 65536 bytes, so that case needs a base longer
    // than this. The repeating pattern of 23 letters makes a copy from a slightly wrong offset
    // show.
    std::string big(70000, 'x');
    for (size_t i = 0; i < big.size(); ++i) big[i] = (char)('a' + i % 23);
    // A command byte with its top bit set copies from the base: bits 0 to 3 tell which offset
    // bytes follow, and bits 4 to 6 which size bytes. A byte from 1 to 127 inserts that many
    // following bytes. So \x90\x05 copies 5 bytes from offset 0, \x91\x10\x20 copies 0x20 bytes
    // from 0x10, and \x91\x05\x07 asks for bytes 5 to 12 of an 11-byte base.
    struct Case {
        const char *what;
        std::string base;
        std::string delta;
        std::string expect;   // content, when no error
        const ErrorId *error;
        // Checked where the numbers matter. The announced 8589934597 is 2^33 + 5 and would come
        // out as 5 if the length were held in 32 bits, and then no error would be seen. In the cut
        // insert 5 bytes are wanted and 2 are there.
        const char *message;   // the error's text, when it matters
    } cases[] = {
        // clang-format off
        {"copy and insert", hello, Delta(11, 11, "\x90\x05\x06" "abcdef"), "helloabcdef", nullptr, nullptr},
        {"copy size 0 is 64 KiB", big, Delta(big.size(), 65536, std::string("\x80", 1)), big.substr(0, 65536), nullptr, nullptr},
        {"offset and size bytes", big, Delta(big.size(), 0x20, "\x91\x10\x20"), big.substr(0x10, 0x20), nullptr, nullptr},
        {"insert 0 inserts nothing", hello, Delta(11, 3, std::string("\x00\x03xyz", 5)), "xyz", nullptr, nullptr},
        // clang-format on
        {"result longer than announced", hello,
         Delta(11, 10,
               "\x90\x05\x06"
               "abcdef"),
         "", &MsgGit::ResultLength,
         "Delta instructions anticipated a result length of 10, but the actual result was length 11."},
        {"sizes above 4 GiB", hello, Delta(1ull << 33, (1ull << 33) + 5, "\x90\x05"), "", &MsgGit::ResultLength,
         "Delta instructions anticipated a result length of 8589934597, but the actual result was length 5."},
        // clang-format off
        {"header cut short", hello, std::string("\x8b", 1), "", &MsgGit::Varint, nullptr},
        {"copy offset cut short", hello, Delta(11, 5, std::string("\x81", 1)), "", &MsgGit::CopyOffset, nullptr},
        {"copy size cut short", hello, Delta(11, 5, std::string("\x90", 1)), "", &MsgGit::CopySize, nullptr},
        // clang-format on
        {"insert cut short", hello,
         Delta(11, 5,
               "\x05"
               "ab"),
         "", &MsgGit::InsertBytes, "Failure reading insert instruction bytes at byte 2."},
        {"copy past the base", hello, Delta(11, 12, "\x91\x05\x07"), "", &MsgGit::CopyPastBase, nullptr},
    };
    for (const auto &c : cases) {
        // The delta is listed under the id of the expected content. Cases that fail expect no
        // content, so they use the empty blob's id, which serves only to find the entry.
        HandPack hp = BuildPack(t, "d", {{3, c.base}, {6, c.delta, 0, "", ObjectId("blob", c.expect)}});
        Error e;
        std::string type;
        std::string got = ReadEntry(hp, 1, &e, nullptr, &type);
        if (c.error) {
            EXPECT_TRUE(e.CheckId(*c.error)) << c.what << ": " << ErrorText(e);
            if (c.message) {
                EXPECT_NE(ErrorText(e).find(c.message), std::string::npos) << c.what << ": " << ErrorText(e);
            }
        } else {
            EXPECT_FALSE(e.Test()) << c.what << ": " << ErrorText(e);
            EXPECT_EQ(got, c.expect) << c.what;
            EXPECT_EQ(type, "blob") << c.what;
        }
    }
}

TEST(GitPackDelta, Chains) {
    Scratch t;
    std::string base = "base content of the chain";
    std::string r1 = base + " one";
    std::string r2 = r1 + " two";
    // Copies the whole base and inserts four bytes. The base has 25 bytes, so \x90\x19 copies it
    // and \x04 adds " one", giving 29. d2 does the same on those 29 bytes and ends at 33.
    std::string d1 = Delta(base.size(), r1.size(), "\x90" + std::string(1, (char)base.size()) + "\x04 one");
    std::string d2 = Delta(r1.size(), r2.size(), "\x90" + std::string(1, (char)r1.size()) + "\x04 two");
    std::string baseId = ObjectId("blob", base), id1 = ObjectId("blob", r1), id2 = ObjectId("blob", r2);
    // These ids come from texts that are not stored under them. They serve as names to link the
    // entries, and the reads fail on the links before any content could be compared with its id.
    std::string nowhere = ObjectId("blob", "stored nowhere in this pack");
    std::string self = ObjectId("blob", "points at itself");
    std::string loopA = ObjectId("blob", "loop a"), loopB = ObjectId("blob", "loop b");
    HandPack hp = BuildPack(t, "c",
                            {
                                {3, base},
                                {6, d1, 0, "", id1},         // OFS on the blob
                                {7, d2, -1, id1, id2},       // REF on the OFS delta
                                {7, d1, -1, nowhere},        // base in no index
                                {7, d1, -1, self, self},     // its own base
                                {7, d1, -1, loopB, loopA},   // two deltas on each other
                                {7, d1, -1, loopA, loopB},
                                {5, "future kind"},                        // holds no object
                                {7, d1, -1, ObjectId("blob", "entry7")},   // a delta on that
                            });
    Error e;
    std::string type;
    int kind = 0;
    EXPECT_EQ(ReadEntry(hp, 2, &e, nullptr, &type, &kind), r2);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(type, "blob");
    EXPECT_EQ(kind, GK_BLOB);

    // The numbers are positions in the list above. Entry 5 needs entry 6 as its base and entry 6
    // needs entry 5, so following the bases must notice the return. Entry 8 fails with the error
    // of its base, entry 7, whose kind holds no object.
    struct Bad {
        int entry;
        const ErrorId *error;
    } bad[] = {{3, &MsgGit::RefNotFound},
               {4, &MsgGit::DeltaLoop},
               {5, &MsgGit::DeltaLoop},
               {7, &MsgGit::NoObjectKind},
               {8, &MsgGit::NoObjectKind}};
    for (const auto &b : bad) {
        Error be;
        ReadEntry(hp, b.entry, &be);
        EXPECT_TRUE(be.CheckId(*b.error)) << b.entry << ": " << ErrorText(be);
    }
    Error ne;
    ReadEntry(hp, 3, &ne);
    // The message names the missing base and not the delta that needed it.
    EXPECT_EQ(ErrorText(ne), "Failed to find source by reference sha " + nowhere);

    // An OFS_DELTA whose distance lands inside another entry.
    std::string ofsBad = EntryHeader(6, d1.size()) + OfsDistance(3) + Deflate(d1);
    // Three bytes back from the third entry lies within the compressed data of "second", where no
    // entry begins. The bytes are made by hand because the distance must not match the position of
    // a real entry.
    HandPack op = BuildPack(t, "o", {{3, base}, {3, "second"}, {6, "", -1, "", "", ofsBad}});
    Error oe;
    ReadEntry(op, 2, &oe);
    EXPECT_TRUE(oe.CheckId(MsgGit::OfsNotFound)) << ErrorText(oe);
}

// Long chains read; one deeper than the limit fails instead of running
// the stack out.
TEST(GitPackDelta, ChainDepth) {
    Scratch t;
    for (int depth : {300, DeltaObject::MaxDepth + 1}) {
        // Each level is one byte longer than the one below, so the contents differ and so do their
        // ids.
        std::vector<HandEntry> entries{{3, "0"}};
        std::string content = "0";
        for (int i = 1; i <= depth; ++i) {
            // Copy the whole base, insert one digit.
            std::string next = content + std::to_string(i % 10);
            // \xb0 announces two size bytes and no offset, low byte first. At 300 bytes the
            // command is \xb0\x2c\x01. Two bytes are needed because the contents grow past 255.
            std::string op =
                "\xb0" + std::string(1, (char)(content.size() & 0xff)) + std::string(1, (char)(content.size() >> 8));
            op += "\x01" + std::to_string(i % 10);
            std::string d = Delta(content.size(), next.size(), op);
            // Each delta names the entry before it by id. Just the blob at the bottom was added
            // without an id, so for the first delta the id is computed from the content.
            entries.emplace_back(7, d, -1, entries.back().id.empty() ? ObjectId("blob", content) : entries.back().id,
                                 ObjectId("blob", next));
            content = next;
        }
        HandPack hp = BuildPack(t, "deep" + std::to_string(depth), entries);
        Error e;
        // Entry 0 is the blob, so the position of the top entry equals the number of deltas below
        // and including it.
        std::string got = ReadEntry(hp, depth, &e);
        if (depth < DeltaObject::MaxDepth) {
            EXPECT_FALSE(e.Test()) << ErrorText(e);
            EXPECT_EQ(got, content);
        } else {
            EXPECT_TRUE(e.CheckId(MsgGit::DeltaTooDeep)) << ErrorText(e);
        }
    }
}

// A REF_DELTA whose base lives only in another pack or as a loose
// object does not resolve.
TEST(GitPackDelta, RefBaseOutsideThePack) {
    Scratch t;
    std::string base = "loose base";
    // Copies the first four bytes, "loos", of a base that the pack does not hold. The writer below
    // then stores that base as a loose object in the same repository.
    std::string d = Delta(base.size(), 4, "\x90\x04");
    HandPack hp = BuildPack(t, "r", {{7, d, -1, ObjectId("blob", base), ObjectId("blob", "loos")}});
    LbrGraphLooseWriter w(StrRef((hp.dir + "/objects").c_str()), 2);
    Error e;
    w.Open(1, &e);
    w.Write(base.data(), (int)base.size(), &e);
    w.Close(&e);
    w.Checkin(&e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    GitObjectStore store{StrRef(hp.dir.c_str())};
    std::unique_ptr<LbrGit> h(store.OpenObject(StrRef(hp.ids[0].c_str()), &e, true));
    // Opening by id succeeds, because the delta itself is in the index. The missing base is
    // reported only when the handle is opened for reading.
    ASSERT_TRUE(h);
    EXPECT_FALSE(h->Open(0, &e));
    EXPECT_TRUE(e.CheckId(MsgGit::RefNotFound)) << ErrorText(e);
}

// The graph import's cache gives delta bases without reading the pack.
TEST(GitPackDelta, CachedBases) {
    Scratch t;
    std::string packed = "tree bytes as packed";
    std::string cached = "tree bytes from the cache";
    std::string d = Delta(cached.size(), 10, "\x90\x0a");
    HandPack hp = BuildPack(t, "k", {{2, packed}, {6, d, 0}});
    HashMap cache;
    GitCachedObject rec;
    // The cache is keyed by the raw bytes of the base's id and holds a pointer to rec. Changing
    // rec.type further down therefore changes what the next read finds, with no second Insert, and
    // rec must outlive both reads.
    rec.id.FromHex(StrRef(hp.ids[0].c_str()));
    rec.type = GitCachedObject::Tree;
    rec.content = cached.c_str();
    cache.Insert(rec.id.bytes, &rec);
    Error e;
    std::string type;
    int kind = 0;
    EXPECT_EQ(ReadEntry(hp, 1, &e, &cache, &type, &kind), cached.substr(0, 10));
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(kind, GK_TREE);
    EXPECT_EQ(type, "tree");

    // A cached blob keeps no content: the delta has a kind and no bytes.
    rec.type = GitCachedObject::Blob;
    Error be;
    // An empty string and not "<no reader>" means that the reader was made. Its kind and type can
    // be asked for, and NoBase comes when the first bytes are read.
    EXPECT_EQ(ReadEntry(hp, 1, &be, &cache, &type, &kind), "");
    EXPECT_EQ(kind, GK_CONTENT);
    EXPECT_EQ(type, "");
    EXPECT_TRUE(be.CheckId(MsgGit::NoBase)) << ErrorText(be);
}

// A reader's object limit, from the headers alone: a whole entry by its
// size, a delta by its result's size and by its data's.
TEST(GitPackDelta, ObjectLimitRefusesFromTheHeaders) {
    Scratch t;
    std::string base(65536, 'b');
    for (size_t i = 0; i < base.size(); ++i) base[i] = (char)('a' + i % 26);
    // Four times 65536 bytes is 262144. Entry 1 makes this from four copy commands of one byte,
    // each a full 64 KiB from offset 0, so tiny delta data announces a large result.
    const std::string big = base + base + base + base;
    std::string inserts;
    // 2000 inserts of 127 bytes give 254000 bytes, and with their command bytes the delta data is
    // 256000 and a short header. Entry 3 is the reverse of entry 1, with data larger than its
    // result.
    for (int i = 0; i < 2000; ++i) inserts += "\x7f" + std::string(127, 'i');
    HandPack hp =
        BuildPack(t, "l",
                  {
                      {3, base},
                      {6, Delta(base.size(), big.size(), std::string(4, '\x80')), 0, "", ObjectId("blob", big)},
                      {3, big},
                      {6, Delta(base.size(), 254000, inserts), 0, "", ObjectId("blob", std::string(254000, 'i'))},
                  });
    // Entry 3 passes at 300000 because both its sizes are below that. At 200000 both are above,
    // and the expected error shows that the data's size, which stands in the entry header, is
    // refused first.
    struct Case {
        int entry;
        int64_t limit;
        const ErrorId *error;
        std::string message;
    } cases[] = {
        {0, 200000, nullptr, ""},
        {1, 200000, &MsgGit::ObjectTooLarge,
         "Object " + hp.ids[1] + " is 262144 bytes, more than the limit of 200000 bytes (x.limit)."},
        {2, 200000, &MsgGit::ObjectTooLarge,
         "Object " + hp.ids[2] + " is 262144 bytes, more than the limit of 200000 bytes (x.limit)."},
        {3, 300000, nullptr, ""},
        {3, 200000, &MsgGit::DeltaDataTooLarge, ""},
        {1, 0, nullptr, ""},   // no limit
    };
    for (const Case &k : cases) {
        // A new index and pack for each case keep bases read by an earlier one out of the cache,
        // or the count of 0 checked below would mean nothing.
        GitPackIndex index{StrRef(hp.idxPath.c_str())};
        GitPackFile pack{StrRef(hp.packPath.c_str())};
        Error e;
        index.Open(&e);
        pack.Open(&e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        // The limit is set before the object is opened, as the sizes are checked there. The name
        // is quoted in the message to tell the user which setting applied.
        pack.SetObjectLimit(k.limit, "x.limit");
        std::unique_ptr<GitObjectReader> r(
            pack.OpenObject(index.EntryAtOffset(hp.offsets[(size_t)k.entry]), &index, nullptr, &e));
        if (k.error) {
            EXPECT_FALSE(r) << k.entry;
            EXPECT_TRUE(e.CheckId(*k.error)) << k.entry << ": " << ErrorText(e);
            if (!k.message.empty()) { EXPECT_EQ(ErrorText(e), k.message); }
            // Refused from the sizes, before any base was read.
            EXPECT_EQ(pack.BaseCache().Count(), 0u) << k.entry;
            continue;
        }
        ASSERT_TRUE(r) << k.entry << ": " << ErrorText(e);
        std::string out;
        char buf[4096];
        for (int n; (n = r->Read(buf, sizeof buf, &e)) > 0;) out.append(buf, (size_t)n);
        EXPECT_FALSE(e.Test()) << k.entry << ": " << ErrorText(e);
        EXPECT_EQ(ObjectId("blob", out), hp.ids[(size_t)k.entry]) << k.entry;
    }
}

// A result larger than the base cache keeps is made as it is read (the
// server's push tests watch the memory): the same bytes, in pieces of any
// size or one at a time; the chain below it is built and kept as before.
TEST(GitPackDelta, LargeResultsStreamThroughTheirBase) {
    Scratch t;
    const std::string base = "0123456789";
    const std::string mid = base + "abcdefghij";
    std::string top, ops;
    for (int i = 0; i < 3000; ++i) {
        // The middle whole, one byte of it, then two inserted.
        ops += "\x90" + std::string(1, (char)mid.size()) + "\x91" + std::string(1, (char)(i % 20)) + "\x01";
        // Each round gives 20 + 1 + 2 = 23 bytes, so 3000 rounds make 69000. The single-byte copy
        // starts at i % 20 and so visits the whole middle text. An error in switching between
        // commands at the edge of a piece would shift or change the output.
        ops += "\x02" + std::string(1, (char)('A' + i % 26)) + "!";
        top += mid + mid[(size_t)(i % 20)] + std::string(1, (char)('A' + i % 26)) + "!";
    }
    HandPack hp = BuildPack(t, "s",
                            {
                                {3, base},
                                {6,
                                 Delta(base.size(), mid.size(),
                                       "\x90\x0a\x0a"
                                       "abcdefghij"),
                                 0, "", ObjectId("blob", mid)},
                                {6, Delta(mid.size(), top.size(), ops), 1, "", ObjectId("blob", top)},
                            });
    const int row = Tunables::Index(StrRef("lbr.git.deltacache"));
    ASSERT_GE(row, 0);
    // 1000 bytes hold the base of 10 and the middle of 20 with ease, but not the 69000 bytes of
    // the top.
    ASSERT_TRUE(Tunables::SetValue(row, StrRef("1000")));
    // The sizes run from one byte, smaller than a single command's output, up to a mebibyte, which
    // takes the whole result in one read if the reader fills it.
    for (int piece : {1, 7, 4096, 1 << 20}) {
        GitPackIndex index{StrRef(hp.idxPath.c_str())};
        GitPackFile pack{StrRef(hp.packPath.c_str())};
        Error e;
        index.Open(&e);
        pack.Open(&e);
        std::unique_ptr<GitObjectReader> r(pack.OpenObject(index.EntryAtOffset(hp.offsets[2]), &index, nullptr, &e));
        ASSERT_TRUE(r) << ErrorText(e);
        EXPECT_EQ(r->Size(), (int64_t)top.size());
        std::string out, buf((size_t)piece, '\0');
        for (int n; (n = r->Read(buf.data(), piece, &e)) > 0;) out.append(buf.data(), (size_t)n);
        EXPECT_FALSE(e.Test()) << piece << ": " << ErrorText(e);
        EXPECT_TRUE(out == top) << piece;
        // The middle is kept as a base; the top, many times the limit, not.
        EXPECT_LE(pack.BaseCache().Held(), 1000) << piece;
        EXPECT_GE(pack.BaseCache().Count(), 1u) << piece;
    }
    // A copy past the end of the base fails before a byte is given.
    HandPack bad = BuildPack(t, "b", {{3, base}, {6, Delta(base.size(), 2000, "\xb0\xd0\x07"), 0}});
    // \xb0\xd0\x07 asks for 0x07d0 = 2000 bytes of a 10-byte base. The limit is still 1000, so
    // this result too is larger than the cache would keep.
    Error e;
    EXPECT_EQ(ReadEntry(bad, 1, &e), "");
    EXPECT_TRUE(e.CheckId(MsgGit::CopyPastBase)) << ErrorText(e);
    Tunables::ResetAll();
}

// An entry whose header gives another size than its stream holds, a
// little or far more or less, whole or a delta: read by id it gives
// nothing but the error, never the stream cut or padded to the header.
TEST(GitPackFormat, ReadPackedRefusesAStreamOfAnotherSize) {
    Scratch t;
    const std::string base = std::string(900, 'b') + "\n", text = std::string(600, 'x') + "\n";
    std::string inserts;
    // One insert holds at most 127 bytes. The 601 bytes of text become four inserts of 127 and one
    // of 93.
    for (size_t at = 0; at < text.size(); at += 127) {
        const size_t n = std::min<size_t>(127, text.size() - at);
        inserts += (char)n + text.substr(at, n);
    }
    const std::string delta = Delta(base.size(), text.size(), inserts);
    // Built here only for its length, which is the distance from the second entry back to the
    // first. This holds because the two entries lie next to each other in the pack.
    const std::string first = EntryHeader(3, base.size()) + Deflate(base);
    const std::string id = ObjectId("blob", text);
    GraphSha sha;
    ASSERT_TRUE(sha.FromHex(StrRef(id.c_str())));
    // Only the size written in the header moves by off, while the compressed stream stays the
    // same. A difference of 1 tests the exact comparison, and one of 300 a stream that ends far
    // before or after the announced size.
    for (const bool isDelta : {false, true})
        for (const int64_t off : {0, -1, 1, -300, 300}) {
            SCOPED_TRACE(std::to_string(isDelta) + " " + std::to_string(off));
            const std::string entry = isDelta ? EntryHeader(6, (uint64_t)((int64_t)delta.size() + off)) +
                                                    OfsDistance(first.size()) + Deflate(delta)
                                              : EntryHeader(3, (uint64_t)((int64_t)text.size() + off)) + Deflate(text);
            // Adding 1000 keeps the minus sign out of the directory name: -300 gives p0700 for the
            // whole entry and p1700 for the delta.
            HandPack hp = BuildPack(t, "p" + std::to_string(isDelta) + std::to_string(off + 1000),
                                    {{3, base}, {isDelta ? 6 : 3, "", -1, "", id, entry}});
            GitObjectStore store{StrRef(hp.dir.c_str())};
            int kind = 0;
            Error e;
            const StrPtr *got = store.ReadPacked(sha, &kind, &e);
            // With the true size the same bytes must read back, which shows that the refusals in
            // the other rounds come from the header alone. The kind is 3, a blob, for the delta as
            // well, since its base is one.
            if (!off) {
                ASSERT_TRUE(got) << ErrorText(e);
                EXPECT_EQ(kind, 3);
                EXPECT_EQ(std::string(got->Text(), (size_t)got->Length()), text);
            } else {
                // The length is evaluated only if the check fails, and then got is not null.
                EXPECT_FALSE(got) << got->Length();
                EXPECT_TRUE(e.Test());
            }
        }
}

TEST(GitPackFormat, EntryHeadersAndOffsets) {
    Scratch t;
    // The first byte holds a continuation bit, three bits of kind and the low four bits of the
    // size, and later bytes add seven bits each. For \xb5\x81\x02 the kind is 3 and the size is 5
    // + (1 << 4) + (2 << 11) = 4117. The case that starts with \xef needs more than 32 bits.
    struct Case {
        std::string bytes;
        int kind;
        int64_t size;
        int length;
        const ErrorId *error;
    } cases[] = {
        // clang-format off
        {"\x35", 3, 5, 1, nullptr},
        {"\xb5\x81\x02", 3, 5 | 1 << 4 | 2 << 11, 3, nullptr},
        {"\xef\xff\xff\xff\xff\x01", 6, 0xf | (int64_t)0xfffffff << 4 | (int64_t)1 << 32, 6, nullptr},
        {"", 0, 0, 0, &MsgGit::TypeByte},
        {"\xb5\x81", 0, 0, 0, &MsgGit::SizeByte},
        // clang-format on
    };
    for (const auto &c : cases) {
        WriteFileBytes(t.Path("h.pack"), "PACK" + Be32(2) + Be32(1) + c.bytes);
        GitPackFile pack{StrRef(t.Path("h.pack").c_str())};
        Error e;
        pack.Open(&e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        GitIndexEntry en;
        // The first entry follows the 12 header bytes: the word PACK, the version and the object
        // count.
        en.offset = 12;
        for (ZLibInflater *inf : {pack.Inflater(), (ZLibInflater *)nullptr}) {   // from the map and from the file
            int kind = -1;
            int64_t size = -1;
            Error he;
            // The answer is the number of header bytes, which the caller needs to find what comes
            // after them, and 0 stands for failure.
            int h = pack.ReadEntryHeader(inf, &en, &kind, &size, &he);
            if (c.error) {
                EXPECT_EQ(h, 0);
                EXPECT_TRUE(he.CheckId(*c.error)) << ErrorText(he);
            } else {
                EXPECT_EQ(h, c.length);
                EXPECT_EQ(kind, c.kind);
                EXPECT_EQ(size, c.size);
            }
        }
    }
    // The base distance 0x91 0x2e is ((0x11 + 1) << 7) + 0x2e.
    WriteFileBytes(t.Path("o.pack"), "PACK" + Be32(2) + Be32(1) + "\x91\x2e");
    GitPackFile pack{StrRef(t.Path("o.pack").c_str())};
    Error e;
    pack.Open(&e);
    uint64_t d = 0;
    EXPECT_EQ(pack.ReadOffsetBase(12, &d, &e), 2);
    EXPECT_EQ(d, 2350u);
    EXPECT_EQ(OfsDistance(2350), "\x91\x2e");
    // Starting one byte later, 0x2e has no continuation bit and is a complete distance by itself.
    // Offset 14 is the end of the file, and the read there fails with 0.
    EXPECT_EQ(pack.ReadOffsetBase(13, &d, &e), 1);
    Error ce;
    EXPECT_EQ(pack.ReadOffsetBase(14, &d, &ce), 0);
    EXPECT_TRUE(ce.CheckId(MsgGit::DeltaOffset));

    // Six bytes are too few for a header, while the second case has all twelve and the wrong first
    // word. The two must give different errors.
    struct Head {
        std::string bytes;
        const ErrorId *error;
    } heads[] = {{"PACK\0\0", &MsgGit::PackHeaderRead}, {"KCAP" + Be32(2) + Be32(0), &MsgGit::PackHeaderBad}};
    for (const auto &h : heads) {
        WriteFileBytes(t.Path("b.pack"), h.bytes);
        GitPackFile bad{StrRef(t.Path("b.pack").c_str())};
        Error be;
        bad.Open(&be);
        EXPECT_TRUE(be.CheckId(*h.error)) << ErrorText(be);
    }
}

// A loose-format header read from a stream.
class StringStream : public ObjStream {
public:
    explicit StringStream(std::string s) : text(std::move(s)) {}
    // A zero byte in the text and the end of the text both return 0, and a loose header contains a
    // zero byte. The caller must look at atEnd to tell them apart. The cast keeps bytes above 0x7f
    // from coming out negative.
    int GetChar(Error *) override {
        if (pos >= text.size()) {
            atEnd = true;
            return 0;
        }
        return (unsigned char)text[pos++];
    }

private:
    std::string text;
    size_t pos = 0;
};

TEST(GitPackFormat, LooseHeaderFromStream) {
    // The strings are given with their length because the zero byte after the size would otherwise
    // end them: "tree 12", the zero byte and 12 bytes of content make 20.
    struct Case {
        std::string bytes;
        int kind;
        const char *type;
        int64_t size;
        const char *content;
    } cases[] = {
        // clang-format off
        {std::string("tree 12\0twelve bytes", 20), GK_TREE, "tree", 12, "twelve bytes"},
        {std::string("blob 0\0", 7), GK_BLOB, "blob", 0, ""},
        {std::string("commit 3\0abc", 12), GK_COMMIT, "commit", 3, "abc"},
        {std::string("tag 2\0xy", 8), GK_TAG, "tag", 2, "xy"},
        {std::string("blub 1\0x", 8), -1, nullptr, 0, nullptr},
        {std::string("tr", 2), -1, nullptr, 0, nullptr},
        // clang-format on
    };
    for (const auto &c : cases) {
        Error e;
        GitObjectReader r(new StringStream(c.bytes), 0, nullptr, 0, &e);
        // A kind of -1 marks the headers to refuse, one with an unknown word and one that ends
        // inside the word. Both give UnknownType, and nothing more is asked of the reader.
        if (c.kind < 0) {
            EXPECT_TRUE(e.CheckId(MsgGit::UnknownType)) << c.bytes;
            continue;
        }
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        EXPECT_EQ(r.Kind(), c.kind);
        EXPECT_STREQ(r.TypeName().Text(), c.type);
        EXPECT_EQ(r.Size(), c.size);
        char buf[64];
        int n = r.Read(buf, sizeof(buf), &e);
        EXPECT_EQ(std::string(buf, (size_t)n), c.content);
        EXPECT_TRUE(r.AtEnd());
    }
}

// ---- indexes and lookups -----------------------------------------------------------

TEST(GitPackIndexTest, LookupsAndEdges) {
    Scratch t;
    ASSERT_EQ(t.Git("git init -q --bare r"), 0);
    std::string objects = t.Path("r/objects");
    // Blobs whose ids begin 00 and ff, and some others.
    std::string first, last;
    std::vector<std::pair<std::string, std::string>> blobs;
    // The ids beginning 00 and ff lie in the first and last slots of the index's fan-out table.
    // About one id in 256 starts with a given byte, so the search ends long before the cap. One in
    // 37 of the others is kept too, to put objects between the two edges.
    for (int i = 0; (first.empty() || last.empty()) && i < 100000; ++i) {
        std::string c = "blob number " + std::to_string(i) + "\n";
        std::string id = ObjectId("blob", c);
        bool edge = (first.empty() && id.compare(0, 2, "00") == 0) || (last.empty() && id.compare(0, 2, "ff") == 0);
        if (!edge && i % 37) continue;
        if (id.compare(0, 2, "00") == 0) first = id;
        if (id.compare(0, 2, "ff") == 0) last = id;
        blobs.emplace_back(id, c);
        LbrGraphLooseWriter w(StrRef(objects.c_str()), 0);
        Error e;
        w.Open(1, &e);
        w.Write(c.data(), (int)c.size(), &e);
        w.Close(&e);
        w.Checkin(&e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    }
    ASSERT_FALSE(first.empty() || last.empty());
    std::string list;
    for (auto &b : blobs) list += b.first + "\n";
    WriteFileBytes(t.Path("list"), list);
    // pack-objects takes the ids from its standard input, and prune-packed then deletes the loose
    // copies. After this the objects can be read only from the pack.
    ASSERT_EQ(
        t.Git("git --git-dir=r pack-objects -q r/objects/pack/pack < list >/dev/null && git --git-dir=r prune-packed"),
        0);
    // Packed and loose at once: the pack wins.
    std::string both = blobs[1].first;
    {
        LbrGraphLooseWriter w(StrRef(objects.c_str()), 0);
        Error e;
        w.Open(1, &e);
        w.Write(blobs[1].second.data(), (int)blobs[1].second.size(), &e);
        w.Close(&e);
        w.Checkin(&e);
        ASSERT_TRUE(FileSys::FileExists((objects + "/" + both.substr(0, 2) + "/" + both.substr(2)).c_str()));
    }
    GitObjectStore store{StrRef(t.Path("r").c_str())};
    // A key may be a whole id or a leading part of one. Eight digits are four full bytes, while 39
    // digits end in the middle of a byte, so the last digit has to be compared alone.
    struct Look {
        std::string key;
        std::string id;   // the object found, empty for none
    } looks[] = {
        {first, first},
        {last, last},
        {first.substr(0, 8), first},   // 4-byte prefixes
        {last.substr(0, 8), last},
        {last.substr(0, 39), last},   // 19 bytes and an odd digit
        // clang-format off
        {both, both},
        {std::string(40, 'e'), ""},
        {"fe0000", ""},
        // clang-format on
    };
    for (const auto &l : looks) {
        if (l.key.empty()) continue;
        Error e;
        std::unique_ptr<LbrGit> h(store.OpenObject(StrRef(l.key.c_str()), &e, true));
        if (l.id.empty()) {
            EXPECT_EQ(h, nullptr) << l.key;
            continue;
        }
        ASSERT_TRUE(h) << l.key << " " << ErrorText(e);
        EXPECT_TRUE(h->IsPacked()) << l.key;
        auto *p = static_cast<LbrGraphPack *>(h.get());
        EXPECT_EQ(Hex(p->Entry()->id.bytes), l.id) << l.key;
        std::string content;
        char buf[100];
        int n;
        ASSERT_TRUE(h->Open(0, &e));
        while ((n = h->Read(buf, sizeof(buf), &e)) > 0) content.append(buf, (size_t)n);
        EXPECT_EQ(ObjectId("blob", content), l.id);
    }

    // Two packs holding one id: the first index in the listing answers.
    std::string idx = PackIndexIn(t, "r/objects/pack");
    std::string pack = idx.substr(0, idx.size() - 3) + "pack";
    ASSERT_EQ(t.Git("mkdir -p two/objects/pack && cp " + pack + " two/objects/pack/pack-b.pack && cp " + idx +
                    " two/objects/pack/pack-b.idx && cp " + pack + " two/objects/pack/pack-a.pack && cp " + idx +
                    " two/objects/pack/pack-a.idx"),
              0);
    // This store is given the pack directory itself, where the one before was given the
    // repository.
    GitObjectStore two{StrRef(t.Path("two/objects/pack").c_str())};
    Error e;
    std::unique_ptr<LbrGit> h(two.OpenObject(StrRef(first.c_str()), &e, true));
    ASSERT_TRUE(h);
    // pack-b was copied first, so finding pack-a shows that the order comes from the names and not
    // from the order of creation.
    EXPECT_NE(strstr(h->FileName(), "pack-a.pack"), nullptr);

    // An index of no objects answers nothing; the loose file still does.
    ASSERT_EQ(t.Git("mkdir -p empty/objects/pack && git --git-dir=r pack-objects -q --stdout </dev/null > "
                    "empty/objects/pack/e.pack && "
                    "git --git-dir=r index-pack empty/objects/pack/e.pack"),
              0);
    GitPackIndex none{StrRef(t.Path("empty/objects/pack/e.idx").c_str())};
    none.Open(&e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(none.Count(), 0);
    unsigned char key[20] = {0};
    EXPECT_EQ(none.Find(key), nullptr);
    // 0x00 and 0xff select the two ends of the fan-out table. The second search uses a one-byte
    // prefix, so both forms of lookup meet an index with no ids.
    key[0] = 0xff;
    EXPECT_EQ(none.Find(key, 1), nullptr);
    EXPECT_EQ(none.SortByOffset().Count(), 0);
    EXPECT_EQ(none.EntryAtOffset(12), nullptr);
    ASSERT_EQ(t.Git("mkdir -p empty/objects/" + first.substr(0, 2) + " && cp r/objects/" + both.substr(0, 2) + "/" +
                    both.substr(2) + " empty/objects/" + both.substr(0, 2) +
                    "/ 2>/dev/null || mkdir -p empty/objects/" + both.substr(0, 2) + " && cp r/objects/" +
                    both.substr(0, 2) + "/" + both.substr(2) + " empty/objects/" + both.substr(0, 2) + "/"),
              0);
    GitObjectStore emptyStore{StrRef(t.Path("empty").c_str())};
    std::unique_ptr<LbrGit> l(emptyStore.OpenObject(StrRef(both.c_str()), &e, true));
    ASSERT_TRUE(l);
    EXPECT_FALSE(l->IsPacked());
    // Only the loose copy of both was placed here, so a prefix of another object finds nothing
    // although an index is present.
    EXPECT_EQ(emptyStore.OpenObject(StrRef(first.substr(0, 8).c_str()), &e, true), nullptr);
}

// Packs every object of a repository, reachable or not.
std::string PackAll(const std::string &gitDir, const std::string &opts) {
    // Objects written with hash-object belong to no commit, and a repack would not gather them
    // into a pack. cat-file lists them regardless, and the format keeps each line to the bare id
    // that pack-objects reads.
    return "git --git-dir=" + gitDir +
           " cat-file --batch-all-objects --batch-check='%(objectname)' | git --git-dir=" + gitDir +
           " pack-objects -q " + opts + " " + gitDir + "/objects/pack/pack >/dev/null";
}

// Overwrites four bytes in place in big-endian order, so the length of the file and the places of
// all its other fields stay the same.
void Put32(std::string &s, size_t at, uint32_t v) { s.replace(at, 4, Be32(v)); }

TEST(GitPackIndexTest, DamagedIndexesFail) {
    Scratch t;
    ASSERT_EQ(t.Git("git init -q --bare r"), 0);
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(t.Git("echo object " + std::to_string(i) + " | git --git-dir=r hash-object -w --stdin >/dev/null"),
                  0);
    ASSERT_EQ(t.Git(PackAll("r", "")), 0);
    std::string idx = PackIndexIn(t, "r/objects/pack");
    std::string pack = idx.substr(0, idx.size() - 3) + "pack";
    ASSERT_EQ(t.Git("git index-pack --index-version=2,16 -o large.idx " + pack), 0);
    std::string plain = ReadFileBytes(t.Path(idx)), large = ReadFileBytes(t.Path("large.idx"));
    const size_t n = 40;
    // A version 2 index has 8 bytes of header and 1024 of fan-out, then for each object 20 bytes
    // of id, 4 of checksum and 4 of offset, and then the 64-bit offsets. For 40 objects the
    // offsets start at 1992 and the large table at 2152.
    const size_t offsets = 1032 + 24 * n, table = 1032 + 28 * n;
    std::string decreasing = plain;
    // The fan-out counts are running totals and may not fall. Slot 10 now says 65535, while those
    // after it stay at 40 or less.
    Put32(decreasing, 8 + 4 * 10, 0xffff);
    std::string outside = large;
    // The top bit marks the other 31 bits as a position in the 64-bit table. Position 4000 is far
    // outside a table for 40 objects.
    Put32(outside, offsets + 4 * 5, 0x80000000u | 4000);
    std::string version3 = plain;
    Put32(version3, 4, 3);
    Put32(version3, 0, 0x12345678);
    // The cuts come in pairs, one inside a field and one between fields, because the reader has a
    // separate error for each: ShaPartial and ShaEof, for example. The large cut at table + 12
    // leaves one 8-byte offset and half of the next.
    struct Case {
        const char *what;
        std::string bytes;
        const ErrorId *error;   // null: reads as the plain index
    } cases[] = {
        // clang-format off
        {"empty", "", &MsgGit::FanoutRead},
        {"fan-out cut", plain.substr(0, 600), &MsgGit::FanoutRead},
        {"ids cut inside an id", plain.substr(0, 1032 + 20 * n - 7), &MsgGit::ShaPartial},
        {"ids cut between ids", plain.substr(0, 1032 + 20 * (n - 3)), &MsgGit::ShaEof},
        {"offsets cut inside one", plain.substr(0, offsets + 10), &MsgGit::OffsetPartial},
        {"offsets missing", plain.substr(0, offsets), &MsgGit::OffsetEof},
        {"large offsets missing", large.substr(0, table), &MsgGit::LargeEof},
        {"large offset cut", large.substr(0, table + 12), &MsgGit::LargePartial},
        {"fan-out out of order", decreasing, &MsgGit::FanoutBad},
        {"large index outside the table", outside, &MsgGit::LargeIndexBad},
        {"other magic and version", version3, nullptr},
        // clang-format on
    };
    GitPackIndex good{StrRef(t.Path(idx).c_str())};
    Error ge;
    good.Open(&ge);
    ASSERT_FALSE(ge.Test());
    for (const auto &c : cases) {
        // The pack copied beside the index is intact, so any failure comes from the index bytes of
        // the case.
        RunShell("rm -rf '" + t.Path("d") + "' && mkdir -p '" + t.Path("d/objects/pack") + "' && cp '" + t.Path(pack) +
                 "' '" + t.Path("d/objects/pack/x.pack") + "'");
        WriteFileBytes(t.Path("d/objects/pack/x.idx"), c.bytes);
        GitObjectStore store{StrRef(t.Path("d").c_str())};
        Error e;
        std::unique_ptr<LbrGit> h(store.OpenObject(StrRef(Hex(good.Entry(3)->id.bytes).c_str()), &e, true));
        if (!c.error) {
            EXPECT_TRUE(h && h->IsPacked()) << c.what << ": " << ErrorText(e);
            continue;
        }
        EXPECT_EQ(h, nullptr) << c.what;
        EXPECT_TRUE(e.CheckId(*c.error)) << c.what << ": " << ErrorText(e);
        // The message has to name the index file, as a repository may hold many.
        EXPECT_NE(ErrorText(e).find("x.idx"), std::string::npos) << c.what << ": " << ErrorText(e);
    }

    // Reads that come back in small pieces do not matter.
    FaultPlan plan;
    // Seven divides neither the 4-byte fields nor the 20-byte ids, so reads end inside them and
    // the pieces must be put together.
    plan.maxRead = 7;
    FaultFileSys::Install(&plan);
    GitPackIndex slow{StrRef(t.Path(idx).c_str())};
    Error se;
    slow.Open(&se);
    // The plan is a local variable, and it would also shorten the reads that follow, so it is
    // taken off as soon as the index is open.
    FaultFileSys::Install(nullptr);
    EXPECT_FALSE(se.Test()) << ErrorText(se);
    EXPECT_EQ(slow.Count(), good.Count());
    EXPECT_EQ(slow.Entry(39)->offset, good.Entry(39)->offset);
}

// Packs cut short or pointed past their end fail with a message.
TEST(GitPackIndexTest, DamagedPacksFail) {
    Scratch t;
    ASSERT_EQ(t.Git("git init -q --bare r"), 0);
    // The contents are number lists that differ only in their last lines, so git can store most of
    // them as deltas, and a cut can damage bases as well as the objects built on them.
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(t.Git("seq 1 " + std::to_string(2000 + i) + " | git --git-dir=r hash-object -w --stdin >/dev/null"),
                  0);
    ASSERT_EQ(t.Git(PackAll("r", "--window=50")), 0);
    std::string idx = PackIndexIn(t, "r/objects/pack");
    std::string packPath = idx.substr(0, idx.size() - 3) + "pack";
    std::string pack = ReadFileBytes(t.Path(packPath));
    GitPackIndex index{StrRef(t.Path(idx).c_str())};
    Error e;
    index.Open(&e);
    ASSERT_FALSE(e.Test());
    // 8 falls inside the pack header, and 12 leaves the header alone. The cut of 30 bytes takes
    // the 20-byte trailer and the last 10 bytes before it, so the final entry is damaged too.
    for (size_t cut : {size_t(8), size_t(12), pack.size() / 3, pack.size() / 2, pack.size() - 30}) {
        WriteFileBytes(t.Path("cut.pack"), pack.substr(0, cut));
        GitPackFile p{StrRef(t.Path("cut.pack").c_str())};
        Error pe;
        p.Open(&pe);
        if (cut < 12) {
            EXPECT_TRUE(pe.CheckId(MsgGit::PackHeaderRead)) << ErrorText(pe);
            continue;
        }
        // Objects stored wholly before the cut may still read well, so the test asks for at least
        // one failure at each cut and not for all to fail.
        int failed = 0;
        for (int i = 0; i < index.Count(); ++i) {
            Error re;
            std::unique_ptr<GitObjectReader> r(p.OpenObject(index.Entry(i), &index, nullptr, &re));
            char buf[4096];
            while (r && !re.Test() && r->Read(buf, sizeof(buf), &re) > 0) {}
            if (re.Test()) ++failed;
            EXPECT_TRUE(!re.Test() || re.GetErrorCount() > 0);
        }
        EXPECT_GT(failed, 0) << cut;
    }
}

// ---- raw copies through a pack writer ----------------------------------------------

class TestPackWriter : public PackWriter {
public:
    // The tests store a pointer to one of these as the value in the map of wanted ids, and the
    // copy hands it back as v with the object.
    struct Wanted {
        bool written = false;
    };
    // Turns false once an object is written, so one offered a second time is not put in the pack
    // twice.
    bool Want(void *v) override { return !((struct Wanted *)v)->written; }
    // Sends an object out whole, whatever form it had: the content is read through the handle,
    // compressed again and written under its resolved kind. The kind is taken before Close.
    // Nothing is added or marked as written if reading or closing failed.
    void WriteContent(LbrGit *h, void *v, Error *e) override {
        auto *p = static_cast<LbrGraphPack *>(h);
        if (!h->Open(0, e)) return;
        std::string content = ReadAll(h, e);
        int kind = p->Reader()->Kind();
        h->Close(e);
        if (e->Test()) return;
        body += EntryHeader(kind, content.size()) + Deflate(content);
        Done(v, false);
    }
    // Copies the stored compressed bytes unchanged under a new entry header. A delta is written as
    // a reference delta naming its base by id, since a distance within the old pack means nothing
    // in the new one. EntrySize is the size of the delta data there, as the header requires.
    // Without a base the entry keeps its own kind.
    void WriteRaw(LbrGraphPack *h, void *v, const GraphSha *base, Error *e) override {
        if (!h->Open(0, e)) return;
        std::string raw = ReadAll(h, e);
        h->Close(e);
        if (e->Test()) return;
        if (base) {
            ++rawDeltas;
            body += EntryHeader(GK_REF_DELTA, (uint64_t)h->EntrySize()) + std::string((const char *)base->bytes, 20);
        } else {
            body += EntryHeader(h->EntryKind(), (uint64_t)h->EntrySize());
        }
        body += raw;
        Done(v, true);
    }
    // The trailer is the SHA-1 of everything before it, so it can be computed only when the body
    // is complete and the count is known.
    std::string Pack() const {
        std::string p = "PACK" + Be32(2) + Be32((uint32_t)count) + body;
        Sha1 s;
        s.Update(p.data(), (int)p.size());
        unsigned char d[20];
        s.Final(d);
        return p + std::string((const char *)d, 20);
    }
    // count goes into the pack header and must equal the number of entries in body, or git refuses
    // the pack. Done raises it together with raws or contents, so count is the sum of those two.
    int count = 0, raws = 0, rawDeltas = 0, contents = 0;

private:
    static std::string ReadAll(LbrGit *h, Error *e) {
        std::string s;
        char buf[3000];
        int n;
        while ((n = h->Read(buf, sizeof(buf), e)) > 0) s.append(buf, (size_t)n);
        return s;
    }
    void Done(void *v, bool raw) {
        ((struct Wanted *)v)->written = true;
        ++count;
        ++(raw ? raws : contents);
    }
    std::string body;
};

class StopAt : public DbKeepAlive {
public:
    explicit StopAt(int64_t n) : limit(n) {}
    // The copy is expected to report its progress at multiples of ten. The error set here is what
    // makes it stop.
    void CheckLimit(int kind, int64_t count, Error *e) override {
        EXPECT_EQ(kind, DbKeepAlive::Results);
        EXPECT_EQ(count % 10, 0);
        if (count >= limit) e->Set(E_FAILED, "stopped");
    }

private:
    int64_t limit;
};

TEST_F(GitPackHistory, RawCopiesMakeAPackGitAccepts) {
    ASSERT_EQ(t->Git("cp -r repo.git raw.git && git --git-dir=raw.git repack -q -adf --depth=50 --window=250"), 0);
    std::vector<std::string> all;
    for (auto &o : *objects) all.push_back(o.first);
    // Every other blob: deltas whose base stays behind go out whole.
    std::vector<std::string> some;
    // k is raised only for blobs, because the type is tested first, so the choice alternates among
    // the blobs whatever lies between them.
    int k = 0;
    for (auto &o : *objects) {
        if (o.second.type == "blob" && k++ % 2 == 0) some.push_back(o.first);
    }
    int round = 0;
    for (const auto *set : {&all, &some}) {
        // The map holds pointers into both vectors, so they get their full size here and must not
        // grow while the map is in use.
        std::vector<TestPackWriter::Wanted> wants(set->size());
        std::vector<GraphSha> keys(set->size());
        HashMap wanted;
        for (size_t i = 0; i < set->size(); ++i) {
            keys[i].FromHex(StrRef((*set)[i].c_str()));
            wanted.Insert(keys[i].bytes, &wants[i]);
        }
        TestPackWriter w;
        GitObjectStore store{StrRef(t->Path("raw.git").c_str())};
        Error e;
        int n = store.CopyPackedObjects(wanted, &w, nullptr, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        EXPECT_EQ(n, (int)set->size());
        EXPECT_EQ(w.count, (int)set->size());
        // Most objects can go out raw when all are wanted. In the second set a delta may lose its
        // base and must be written whole. The pack's last entry, which has no stored length, can
        // account for one whole copy, so more than one is demanded there.
        EXPECT_GT(w.raws, w.contents);
        EXPECT_GT(w.rawDeltas, 0);
        if (set == &some) { EXPECT_GT(w.contents, 1); }
        std::string name = "copy" + std::to_string(round++);
        WriteFileBytes(t->Path(name + ".pack"), w.Pack());
        std::string out;
        // index-pack resolves the deltas, computes the ids and checks the trailer, so a wrong
        // header, a missing base or a bad count makes it fail. It also writes the index that
        // VerifyPack reads next.
        ASSERT_EQ(t->Git("git index-pack " + name + ".pack 2>&1", &out), 0) << out;
        std::vector<VerifyLine> lines = VerifyPack(*t, name + ".idx");
        std::set<std::string> ids;
        for (auto &l : lines) ids.insert(l.id);
        EXPECT_EQ(ids, std::set<std::string>(set->begin(), set->end()));
    }

    // The keep-alive check can stop the copy.
    std::vector<TestPackWriter::Wanted> wants(all.size());
    std::vector<GraphSha> keys(all.size());
    HashMap wanted;
    for (size_t i = 0; i < all.size(); ++i) {
        keys[i].FromHex(StrRef(all[i].c_str()));
        wanted.Insert(keys[i].bytes, &wants[i]);
    }
    TestPackWriter w;
    StopAt stop(20);
    GitObjectStore store{StrRef(t->Path("raw.git").c_str())};
    Error e;
    // The check at 20 objects sets the error, and the answer is the number copied up to then.
    EXPECT_EQ(store.CopyPackedObjects(wanted, &w, &stop, &e), 20);
    EXPECT_TRUE(e.Test());
}

// A writer that takes a whole pack's records in one run.
class RunPackWriter : public TestPackWriter {
public:
    // TestPackWriter does not override this, so the two classes cover the two ways a copy can go,
    // record by record or as one block of bytes.
    int64_t WriteRun(const unsigned char *p, int64_t n, Error *) override {
        run.append((const char *)p, (size_t)n);
        return 12;
    }
    std::string run;
};

// A pack that another process cuts short in place while it is mapped and
// read: every way of reading it (whole contents, object handles, raw
// copies one by one and in one run) fails with the cut, lives on, and
// hands out nothing that is not git's. Cut to nothing, past its first
// pages, and inside its last page (which reads as zeros past the new end
// without a fault), each just after a first read mapped it.
TEST_F(GitPackHistory, APackCutWhileMappedFailsItsReadsWithTheCut) {
    ASSERT_EQ(t->Git("cp -r repo.git cut.git && git --git-dir=cut.git repack -q -adf --depth=50 --window=250"), 0);
    const std::string idx = PackIndexIn(*t, "cut.git/objects/pack");
    const std::string packPath = t->Path(idx.substr(0, idx.size() - 3) + "pack");
    const std::string pack = ReadFileBytes(packPath);
    std::vector<VerifyLine> lines = VerifyPack(*t, idx);
    // In offset order the first object read is at the start of the pack, and lines.back() is the
    // entry that reaches the trailer, which the choice of cuts depends on.
    std::sort(lines.begin(), lines.end(), [](const VerifyLine &a, const VerifyLine &b) { return a.offset < b.offset; });
    ASSERT_GT(lines.size(), 10u);
    const int64_t page = sysconf(_SC_PAGESIZE), size = (int64_t)pack.size();
    // Finds where the last page begins and, within it, a place inside the last entry. With pages
    // of 4096 and a size of 10000 the page begins at 8192. If the last entry starts before it, the
    // cut falls at (8192 + 9980) / 2 = 9086, before the 20-byte trailer.
    const int64_t lastPage = (size - 1) / page * page, from = std::max(lastPage, lines.back().offset + 2);
    ASSERT_LT(from + 4, size - 20) << "the last entry ends before the pack's last page";
    const std::vector<std::pair<const char *, int64_t>> cuts = {
        {"to nothing", 0}, {"past its first pages", 3 * page + 123}, {"inside its last page", (from + size - 20) / 2}};
    const std::string want = "File " + packPath + " was cut short while it was read.";
    // These values travel back as the child's exit status. Other + 1 is used when truncate itself
    // fails.
    constexpr int Told = 10, Untold = 11, Other = 12;
    // Sorts an error into one of three results: none, the expected message naming this pack, or
    // something else. Any other failure counts against the test even though the read did fail.
    auto outcome = [&](const Error &e) {
        if (!e.Test()) return Untold;
        return ErrorText(e).find(want) != std::string::npos ? Told : Other;
    };
    auto sha = [](const std::string &id) {
        GraphSha s;
        s.FromHex(StrRef(id.c_str()));
        return s;
    };
    // Each way reads the first entry (which maps the pack), calls cut, and
    // reads on; it answers Told once a read failed with the cut and none
    // gave other bytes than git's.
    using Way = std::function<int(GitObjectStore &, const std::function<void()> &)>;
    // The cut comes after the first object was read. Objects whose bytes remain may still be
    // given, but they must equal git's. A single wrong byte or a different error ends the run with
    // Other, and the answer stays Untold if no read failed.
    auto wholeContents = [&](GitObjectStore &store, const std::function<void()> &cut) {
        int told = Untold;
        for (size_t i = 0; i < lines.size(); ++i) {
            if (i == 1) cut();
            int kind = 0;
            Error e;
            const StrPtr *c = store.ReadPacked(sha(lines[i].id), &kind, &e);
            if (!c) {
                if (outcome(e) != Told) return Other;
                told = Told;
            } else if (std::string(c->Text(), (size_t)c->Length()) != objects->at(lines[i].id).content) {
                return Other;
            }
        }
        return told;
    };
    // Errors of finding, opening and reading gather in the same e, as the cut may show at any of
    // these steps. A missing handle without an error counts as Other.
    auto handles = [&](GitObjectStore &store, const std::function<void()> &cut) {
        int told = Untold;
        for (size_t i = 0; i < lines.size(); ++i) {
            if (i == 1) cut();
            Error e;
            std::unique_ptr<LbrGit> h(store.OpenObject(StrRef(lines[i].id.c_str()), &e, true, true));
            std::string content;
            char buf[5000];
            int n;
            if (h && h->Open(0, &e))
                while ((n = h->Read(buf, sizeof(buf), &e)) > 0) content.append(buf, (size_t)n);
            if (e.Test()) {
                if (outcome(e) != Told) return Other;
                told = Told;
            } else if (!h || content != objects->at(lines[i].id).content) {
                return Other;
            }
        }
        return told;
    };
    // Makes a way of reading bound to one writer. The first object is read beforehand so that the
    // pack is mapped when it is cut, and the copy of all the objects then runs into the cut.
    auto copies = [&](TestPackWriter &w) {
        return [&](GitObjectStore &store, const std::function<void()> &cut) {
            int kind = 0;
            Error e;
            if (!store.ReadPacked(sha(lines[0].id), &kind, &e)) return Other;
            cut();
            std::vector<TestPackWriter::Wanted> wants(lines.size());
            std::vector<GraphSha> keys(lines.size());
            HashMap wanted;
            for (size_t i = 0; i < lines.size(); ++i) {
                keys[i] = sha(lines[i].id);
                wanted.Insert(keys[i].bytes, &wants[i]);
            }
            store.CopyPackedObjects(wanted, &w, nullptr, &e);
            return outcome(e);
        };
    };
    TestPackWriter oneByOne;
    RunPackWriter inOneRun;
    const std::vector<std::pair<const char *, Way>> ways = {{"whole contents", wholeContents},
                                                            {"handles", handles},
                                                            {"raw copies one by one", copies(oneByOne)},
                                                            {"raw copies in one run", copies(inOneRun)}};
    for (const auto &[wayName, way] : ways) {
        for (const auto &[cutName, at] : cuts) {
            WriteFileBytes(packPath, pack);
            // Empties the output buffers first, so that the child does not inherit pending text
            // that could be printed twice.
            fflush(nullptr);
            // Reading a mapped page beyond the new end of a file raises a signal. In a child
            // process an unhandled one ends this case alone, and the test goes on. The child also
            // works on its own copy of the writers, so nothing it collected carries over to the
            // next cut.
            const pid_t pid = fork();
            if (pid == 0) {
                GitObjectStore store{StrRef(t->Path("cut.git").c_str())};
                const int64_t to = at;
                // _exit skips the exit handlers and buffer flushing, which belong to the parent
                // process.
                _exit(way(store, [&] {
                    if (truncate(packPath.c_str(), to) != 0) _exit(Other + 1);
                }));
            }
            int status = 0;
            waitpid(pid, &status, 0);
            // A death by signal becomes a negative number, so it cannot be mistaken for one of the
            // exit codes above.
            const int code = WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
            EXPECT_EQ(code, Told) << wayName << ", cut " << cutName;
        }
    }
    // Whole again, the pack reads as git wrote it.
    WriteFileBytes(packPath, pack);
    GitObjectStore store{StrRef(t->Path("cut.git").c_str())};
    // With a cut that does nothing, Untold means that no read failed and all the contents matched.
    EXPECT_EQ(wholeContents(store, [] {}), Untold);
}

TEST(GitPackHandle, RefusalsAndRawMode) {
    Scratch t;
    // The second blob gives the first one a known stored length, which is what lets SetRaw succeed
    // on it below.
    HandPack hp = BuildPack(t, "h", {{3, "first blob"}, {3, "second blob"}});
    GitObjectStore store{StrRef(hp.dir.c_str())};
    Error e;
    std::unique_ptr<LbrGit> h(store.OpenObject(StrRef(hp.ids[0].c_str()), &e, true));
    ASSERT_TRUE(h);
    EXPECT_TRUE(h->Exists());
    EXPECT_FALSE(h->HasBase());
    EXPECT_TRUE(h->SetRaw());
    ASSERT_TRUE(h->Open(0, &e));
    std::string raw;
    char buf[3];
    int n;
    while ((n = h->Read(buf, sizeof(buf), &e)) > 0) raw.append(buf, (size_t)n);
    // Raw reads give the entry's compressed stream without its header byte. The buffer of three
    // bytes spreads the stream over several reads.
    EXPECT_EQ(raw, Deflate("first blob"));
    for (const char *op : {"Write", "Checkin", "ModTime", "Delete"}) {
        Error oe;
        std::string o = op;
        if (o == "Write") h->Write("x", 1, &oe);
        if (o == "Checkin") h->Checkin(&oe);
        if (o == "ModTime") h->ModTime(&oe);
        if (o == "Delete") h->Delete(&oe);
        EXPECT_TRUE(oe.IsFatal());
        EXPECT_EQ(ErrorText(oe), "LbrGraphPack: invalid operation " + o + ".");
    }

    // A read failure names the entry and the pack.
    std::string pack = ReadFileBytes(hp.packPath);
    // Keeps the pack header and three bytes of the entry: its one header byte and the first two of
    // the compressed stream.
    WriteFileBytes(hp.packPath, pack.substr(0, 12 + 3));
    // A new store is used because the first one has already opened the pack in its full length.
    GitObjectStore cut{StrRef(hp.dir.c_str())};
    std::unique_ptr<LbrGit> c(cut.OpenObject(StrRef(hp.ids[0].c_str()), &e, true));
    ASSERT_TRUE(c);
    c->HasBase();
    Error re;
    // The cut may be noticed on opening or on reading, and both report through re.
    if (c->Open(0, &re)) {
        while (c->Read(buf, sizeof(buf), &re) > 0) {}
    }
    EXPECT_TRUE(re.CheckId(MsgGit::PackRead)) << ErrorText(re);
    EXPECT_NE(ErrorText(re).find("with sha " + hp.ids[0] + " of length 10 at offset 12 from pack " + hp.packPath + "."),
              std::string::npos)
        << ErrorText(re);

    // An index naming a pack that is not there.
    RunShell("rm -f '" + hp.packPath + "'");
    // The index is still there and lists the object, so the answer is the error PackMissing and
    // not a silent "not found".
    GitObjectStore gone{StrRef(hp.dir.c_str())};
    Error ge;
    EXPECT_EQ(gone.OpenObject(StrRef(hp.ids[1].c_str()), &ge, true), nullptr);
    EXPECT_TRUE(ge.CheckId(MsgGit::PackMissing));
}

}   // namespace
