// The pack writer: its header and distance encoders against the bytes
// git writes, and packs it writes (from bodies, and from stored entries
// copied with their deltas) that git index-pack accepts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "db/keepalive.h"
#include "kit/errortext.h"
#include "kit/scratch.h"
#include "lbr/gitobjectstore.h"
#include "lbr/gitpackwriter.h"
#include "lbr/msggit.h"
#include "support/digest.h"
#include "support/hashmap.h"
#include "sys/filesys.h"

namespace {

// Gives a test a directory of its own, in which "home" stands in as git's HOME and "r" is the
// working directory for git commands and pack files. The usual path through a test is to let git
// make the objects, have a MapWriter write a pack below r, and then ask git to index and list that
// pack.
struct Scratch : ScratchDir {
    Scratch() : ScratchDir("q9packw") {
        mkdir(Path("home").c_str(), 0700);
        mkdir(Path("r").c_str(), 0700);
    }
    // The command runs inside r, so a name in it such as p0.pack is the file that a test wrote at
    // Path("r/p0.pack"). The result is RunShell's, which tests compare with 0, and out may be null
    // when the text does not matter.
    int Git(const std::string &cmd, std::string *out = nullptr) const {
        return RunShell("cd '" + Path("r") + "' && GIT_CONFIG_NOSYSTEM=1 HOME='" + Dir() +
                            "/home' GIT_AUTHOR_NAME=A GIT_AUTHOR_EMAIL=a@x GIT_COMMITTER_NAME=C "
                            "GIT_COMMITTER_EMAIL=c@x " +
                            cmd,
                        out);
    }
};

// release() gives up the smart pointer's ownership, so the caller receives a raw pointer. The
// tests hand it straight to MapWriter, which passes it on to the PackFileWriter constructor.
FileSys *Output(const std::string &path) {
    FileSys *f = FileSys::Create(FST_BINARY).release();
    f->Set(StrRef(path.c_str()));
    return f;
}

// Entries held in a map, written in the map's order after the store's
// reuse step (with the keep-alive given); bodies given are written from
// memory.
class MapWriter : public PackFileWriter {
public:
    // With a null store nothing is copied, and just the entries added with a body can go out. The
    // keep-alive is used by the store's copy step alone; the loop over bodies does not ask it.
    MapWriter(FileSys *out, GitObjectStore *s, DbKeepAlive *k = nullptr)
        : PackFileWriter(out), store(s), keepAlive(k) {}
    // The vector owns the entries, while the map and the body table hold the same pointers. A
    // pointer got from FindEntry is therefore good only as long as the writer lives.
    ~MapWriter() override {
        for (auto &en : entries) delete en;
    }
    // The body is copied, so the caller's string need not outlive the call. An entry added without
    // a body still counts in ObjectCount, so if the store's step does not copy it the total comes
    // out short.
    void Add(int type, const std::string &hex, const std::string *body = nullptr) {
        auto *en = new PackEntry;
        en->type = type;
        en->id.FromHex(StrRef(hex.c_str()));
        entries.push_back(en);
        map.Insert(en->id.bytes, en);
        if (body) bodies[en] = *body;
    }
    // extraCount lets a test announce more records than there are entries: three blobs and an
    // extra of 1 make the header say 4.
    int ObjectCount() override { return map.Count() + extraCount; }
    // The map hands back a plain void pointer. The cast holds because Add is the one place that
    // inserts, and what it inserts is a PackEntry.
    PackEntry *FindEntry(const GraphSha &id) override { return (PackEntry *)map.Get(id.bytes); }
    // Stored records are copied first and bodies fill in what remains, so an entry that could go
    // either way is copied. The return value is the sum of both steps. If the copy step fails, the
    // loop does not start and the sum is just what was copied so far.
    int WriteObjects(Error *e) override {
        int n = store ? store->CopyPackedObjects(map, this, keepAlive, e) : 0;
        copied = n;
        HashMap::Iterator it(map);
        const unsigned char *k;
        void *v;
        while (!e->Test() && it.Next(k, v)) {
            auto *en = (PackEntry *)v;
            // An entry the store has already copied must be skipped or it would go out twice.
            // Asking count() first keeps bodies[en] from creating an empty body for an entry that
            // has none, whereas a body that was given as an empty string has its place in the
            // table and is written.
            if (!IsUnwritten(en) || !bodies.count(en)) continue;
            const std::string &b = bodies[en];
            WriteBody(en, StrRef(b.data(), (int)b.size()), e);
            ++n;
        }
        return n;
    }
    int extraCount = 0;
    int copied = 0;   // by the store's reuse step

private:
    GitObjectStore *store;
    DbKeepAlive *keepAlive;
    HashMap map;
    std::vector<PackEntry *> entries;
    std::map<PackEntry *, std::string> bodies;
};

// Strings let one EXPECT_EQ compare length and content together. The length is passed in because
// the bytes may hold zeros.
std::string Bytes(const unsigned char *p, int n) { return std::string((const char *)p, (size_t)n); }

TEST(PackWriterEncoding, HeadersAndDistancesAreGits) {
    // The first byte holds a continuation bit, three type bits and the low four size bits; later
    // bytes hold seven size bits each, lowest first. For type 3 and size 16 the low four bits are
    // 0, giving 0x80 | 0x30 = 0xb0, and 16 >> 4 = 1 gives 0x01. The sizes sit in pairs at points
    // where one more byte is needed, such as 2047 and 2048.
    const struct {
        uint64_t size;
        std::vector<unsigned char> bytes;
    } headers[] = {
        {15, {0x3f}},
        {16, {0xb0, 0x01}},
        {2047, {0xbf, 0x7f}},
        {2048, {0xb0, 0x80, 0x01}},
        {(1u << 18) - 1, {0xbf, 0xff, 0x7f}},
        {1u << 18, {0xb0, 0x80, 0x80, 0x01}},
        {(1u << 25) - 1, {0xbf, 0xff, 0xff, 0x7f}},
        {1u << 25, {0xb0, 0x80, 0x80, 0x80, 0x01}},
        // 4 GiB and more: the true size, not its low 32 bits.
        {(1ull << 32) + 1, {0xb1, 0x80, 0x80, 0x80, 0x80, 0x01}},
    };
    for (const auto &k : headers) {
        // Sixteen bytes are enough for any 64-bit size: four bits go in the first byte and the
        // other 60 need at most nine more, ten in all.
        unsigned char out[16];
        const int n = PackFileWriter::EncodeHeader(3, k.size, out);
        EXPECT_EQ(Bytes(out, n), Bytes(k.bytes.data(), (int)k.bytes.size())) << k.size;
    }
    // The type bits: the six kinds git knows, nothing for the others.
    for (int type : {1, 2, 3, 4, 5, 6, 7, 8}) {
        unsigned char out[16];
        PackFileWriter::EncodeHeader(type, 1, out);
        // Size 1 fits the first byte, so that byte shows the type bits directly: type 6 gives
        // 0x61, and types 5 and 8 give a bare 0x01. Shifting 8 in unchecked would give 0x80, which
        // a reader takes for the continuation bit.
        const bool known = type != 5 && type != 8;
        EXPECT_EQ(out[0], (unsigned char)((known ? type << 4 : 0) | 1)) << type;
    }
    // Distances go highest group first, and a reader adds one before each shift, so no distance
    // has two spellings. Reading 0x80 0x00 gives (0 + 1) << 7 = 128. Reading 0xff 0x7f gives (127
    // + 1) * 128 + 127 = 16511, the last distance that fits two bytes.
    const struct {
        uint64_t distance;
        std::vector<unsigned char> bytes;
    } distances[] = {
        {1, {0x01}}, {127, {0x7f}}, {128, {0x80, 0x00}}, {16511, {0xff, 0x7f}}, {16512, {0x80, 0x80, 0x00}},
    };
    for (const auto &k : distances) {
        unsigned char out[16];
        const int n = PackFileWriter::EncodeDistance(k.distance, out);
        EXPECT_EQ(Bytes(out, n), Bytes(k.bytes.data(), (int)k.bytes.size())) << k.distance;
    }
}

TEST(PackWriter, EmptyPackIsHeaderAndTrailer) {
    Scratch t;
    const std::string path = t.Path("r/empty.pack");
    MapWriter w(Output(path), nullptr);
    Error e;
    w.Write(&e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    std::string bytes;
    ASSERT_TRUE(ReadFileBytes(path, &bytes));
    // Twelve bytes of header and a 20-byte SHA-1 trailer, with no record between them.
    ASSERT_EQ(bytes.size(), 32u);
    // The length 12 is given because the text holds zero bytes and would otherwise end after
    // "PACK". The last eight bytes are version 2 and an object count of 0, both big-endian.
    EXPECT_EQ(bytes.substr(0, 12), std::string("PACK\0\0\0\2\0\0\0\0", 12));
    std::string hex;
    // The loop variable is unsigned so that c >> 4 stays within 0 to 15 for bytes from 0x80 up.
    // The digits then have to match the name the writer reports, which ties that name to the
    // trailer really in the file.
    for (unsigned char c : bytes.substr(12)) {
        static const char *d = "0123456789abcdef";
        hex += d[c >> 4];
        hex += d[c & 15];
    }
    EXPECT_EQ(std::string(w.Name().Text()), "pack-" + hex + ".pack");
    std::string out;
    ASSERT_EQ(t.Git("git init -q --bare b.git && git --git-dir=b.git index-pack --strict ../r/empty.pack 2>&1", &out),
              0)
        << out;
}

TEST(PackWriter, BodiesGitAcceptsAndTheCountCheck) {
    Scratch t;
    ASSERT_EQ(t.Git("git init -q --bare b.git"), 0);
    std::vector<std::pair<std::string, std::string>> blobs;
    // The ids come from git, so the test does not lean on our own hashing. The lengths vary the
    // record header: 4 and 0 fit one byte, while 5000 = 312 * 16 + 8 needs three, since 312 does
    // not fit seven bits.
    for (const std::string &body : {std::string("one\n"), std::string(5000, 'x'), std::string()}) {
        std::string id;
        WriteFileBytes(t.Path("r/in"), body);
        ASSERT_EQ(t.Git("git --git-dir=b.git hash-object -w in", &id), 0);
        blobs.emplace_back(id.substr(0, 40), body);
    }
    for (int extra : {0, 1}) {
        const std::string path = t.Path("r/p" + std::to_string(extra) + ".pack");
        MapWriter w(Output(path), nullptr);
        for (auto &[id, body] : blobs) w.Add(3, id, &body);
        w.extraCount = extra;
        Error e;
        w.Write(&e);
        if (extra) {
            // Fewer records than the header says: named, and the file is
            // still whole.
            EXPECT_TRUE(e.CheckId(MsgGit::PackCountMismatch)) << ErrorText(e);
            EXPECT_NE(ErrorText(e).find("wrote 3 objects rather than the anticipated 4"), std::string::npos)
                << ErrorText(e);
            continue;
        }
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        EXPECT_EQ(w.Deflated(), 3);
        std::string out;
        // index-pack has to come first, because it makes the p0.idx that verify-pack then reads.
        ASSERT_EQ(t.Git("git index-pack --strict p0.pack 2>&1 && git verify-pack -v p0.idx", &out), 0) << out;
        for (auto &b : blobs) EXPECT_NE(out.find(b.first + " blob"), std::string::npos) << out;
    }
}

TEST(PackWriter, StoredDeltasAreCopiedAsTheyAre) {
    Scratch t;
    ASSERT_EQ(t.Git("git init -q -b main ."), 0);
    std::string text;
    for (int i = 0; i < 400; ++i) text += "line " + std::to_string(i) + " of a file that grows a little each time\n";
    for (int v = 0; v < 12; ++v) {
        // One short line goes into the middle for each version, so neighbouring versions are
        // nearly the same and git has good reason to store them as deltas.
        text.insert(text.size() / 2, "change " + std::to_string(v) + "\n");
        WriteFileBytes(t.Path("r/f.txt"), text);
        ASSERT_EQ(t.Git("git add f.txt && git commit -q -m v" + std::to_string(v)), 0);
    }
    // -a and -d leave everything in a single pack, so the *.idx pattern below matches one file; -f
    // makes git work out the deltas afresh.
    ASSERT_EQ(t.Git("git repack -q -adf --depth=50 --window=250"), 0);
    std::string listing;
    ASSERT_EQ(t.Git("git verify-pack -v .git/objects/pack/*.idx", &listing), 0);
    struct Entry {
        long offset;
        std::string id, type;
    };
    std::vector<Entry> entries;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream f(line);
        Entry en;
        long size, packed;
        // Object lines start with id, type, size, packed size and offset; the depth and base that
        // follow for deltas are left unread. Summary lines such as "non delta: 20 objects" fail at
        // a number and are skipped.
        if (!(f >> en.id >> en.type >> size >> packed >> en.offset) || en.id.size() != 40) continue;
        entries.push_back(en);
    }
    ASSERT_FALSE(entries.empty()) << listing;
    GitObjectStore store{StrRef(t.Path("r/.git").c_str())};
    const std::string path = t.Path("r/copy.pack");
    MapWriter w(Output(path), &store);
    std::set<std::string> ids;
    const std::map<std::string, int> types = {{"commit", 1}, {"tree", 2}, {"blob", 3}, {"tag", 4}};
    for (const Entry &en : entries) {
        w.Add(types.at(en.type), en.id);
        ids.insert(en.id);
    }
    Error e;
    w.Write(&e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    // Every record copied as stored but the pack's last entry, whose
    // stored length the store does not give.
    EXPECT_EQ(w.RawCopies() + w.Deflated(), (int)ids.size());
    EXPECT_LE(w.Deflated(), 1);
    // Copied in the stored order, every base goes out before its deltas:
    // all of them keep the offset form.
    EXPECT_GT(w.OffsetDeltas(), 0);
    EXPECT_EQ(w.ReferenceDeltas(), 0);
    std::string out;
    ASSERT_EQ(t.Git("git index-pack --strict copy.pack 2>&1 && git verify-pack -v copy.idx", &out), 0) << out;
    // Lines are collected only when their id is one we asked for, so equality with ids means that
    // none is absent from the copy.
    std::set<std::string> listed;
    std::istringstream v(out);
    for (std::string line; std::getline(v, line);)
        if (line.size() > 41 && line[40] == ' ' && ids.count(line.substr(0, 40))) listed.insert(line.substr(0, 40));
    EXPECT_EQ(listed, ids);
}

// Stops once the count reaches the limit; every check comes at a
// multiple of ten.
class StopAt : public DbKeepAlive {
public:
    explicit StopAt(int64_t n) : limit(n) {}
    void CheckLimit(int kind, int64_t count, Error *e) override {
        EXPECT_EQ(kind, DbKeepAlive::Results);
        EXPECT_EQ(count % 10, 0);
        // The count is recorded before the limit is tested, so the check that stops the copy is in
        // the list too.
        asked.push_back(count);
        if (count >= limit) e->Set(E_FAILED, "stopped");
    }
    std::vector<int64_t> asked;

private:
    int64_t limit;
};

// A pack whose every record goes out is copied in one piece; a limit
// check that fails stops it after the records before it: those are in
// the file where they lay, the rest is neither written nor placed.
TEST(PackWriter, OnePieceCopyStopsWhereTheLimitDoes) {
    Scratch t;
    ASSERT_EQ(t.Git("git init -q -b main ."), 0);
    // Each commit brings a new blob, a new tree and a commit, so twelve of them make 36 objects,
    // enough to go well past a stop at record 20.
    for (int v = 0; v < 12; ++v) {
        WriteFileBytes(t.Path("r/f" + std::to_string(v % 4) + ".txt"), "version " + std::to_string(v) + "\n");
        ASSERT_EQ(t.Git("git add . && git commit -q -m v" + std::to_string(v)), 0);
    }
    ASSERT_EQ(t.Git("git repack -q -adf"), 0);
    std::string listing;
    ASSERT_EQ(t.Git("git verify-pack -v .git/objects/pack/*.idx", &listing), 0);
    struct Stored {
        int64_t offset;
        std::string id;
        int type;
    };
    std::vector<Stored> stored;
    const std::map<std::string, int> types = {{"commit", 1}, {"tree", 2}, {"blob", 3}, {"tag", 4}};
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream f(line);
        Stored s;
        std::string type;
        long size, packed;
        if (!(f >> s.id >> type >> size >> packed >> s.offset) || s.id.size() != 40 || !types.count(type)) continue;
        s.type = types.at(type);
        stored.push_back(s);
    }
    ASSERT_GT(stored.size(), 30u) << listing;
    // Offset order is the order of the records in the file, so stored[20] is the first record
    // after the stop and its offset is the length of all that comes before.
    std::sort(stored.begin(), stored.end(), [](const Stored &a, const Stored &b) { return a.offset < b.offset; });

    GitObjectStore store{StrRef(t.Path("r/.git").c_str())};
    const std::string path = t.Path("r/stopped.pack");
    StopAt stop(20);
    Error e;
    {
        // The writer's life ends with this block, before the file is read back; e and stop stay
        // outside because they are looked at afterwards.
        MapWriter w(Output(path), &store, &stop);
        for (const Stored &s : stored) w.Add(s.type, s.id);
        w.Write(&e);
        EXPECT_EQ(ErrorText(e), "stopped");
        EXPECT_EQ(w.copied, 20);
        EXPECT_EQ(w.RawCopies(), 20);
        EXPECT_EQ(w.Deflated(), 0);
        for (size_t i = 0; i < stored.size(); ++i) {
            GraphSha id;
            id.FromHex(StrRef(stored[i].id.c_str()));
            const PackEntry *en = w.FindEntry(id);
            ASSERT_TRUE(en);
            // Header and run start where the stored pack's do.
            EXPECT_EQ(en->offset, i < 20 ? stored[i].offset : 0) << i;
        }
    }
    // The limit is asked before the first record and then at every tenth. The check at 20 fails
    // before record 20 goes out, which is why exactly records 0 to 19 are in the file.
    EXPECT_EQ(stop.asked, (std::vector<int64_t>{0, 10, 20}));
    std::string packName;
    ASSERT_EQ(t.Git("ls .git/objects/pack/*.pack", &packName), 0);
    while (!packName.empty() && packName.back() == '\n') packName.pop_back();
    const std::string bytes = ReadFileBytes(path), original = ReadFileBytes(t.Path("r/" + packName));
    // The same header (same count), then the records before the stop.
    ASSERT_EQ(bytes.size(), (size_t)stored[20].offset);
    // As the size has already been matched to the start of record 20, the stopped file has no
    // trailer after its last record.
    EXPECT_EQ(bytes, original.substr(0, bytes.size()));
}

// A pack completed by index-pack --fix-thin holds the bases of its
// deltas after them, at its end: those deltas go out by their base's id,
// and git takes the copy whole.
TEST(PackWriter, DeltasBeforeTheirBasesGoByReference) {
    Scratch t;
    ASSERT_EQ(t.Git("git init -q -b main ."), 0);
    std::string text;
    for (int i = 0; i < 300; ++i) text += "line " + std::to_string(i) + " of a file that changes\n";
    for (int v = 0; v < 8; ++v) {
        text.insert(text.size() / 2, "change " + std::to_string(v) + "\n");
        WriteFileBytes(t.Path("r/f.txt"), text);
        ASSERT_EQ(t.Git("git add f.txt && git commit -q -m v" + std::to_string(v)), 0);
    }
    std::string first, out;
    ASSERT_EQ(t.Git("git init -q --bare thin.git && git rev-list --objects HEAD~4 | git pack-objects -q --stdout | "
                    "git --git-dir=thin.git index-pack --stdin && ls thin.git/objects/pack/*.idx",
                    &first),
              0)
        << first;
    // The output ends with the index path that ls printed. The search starts at size - 2 to step
    // over the final newline, and if there is no earlier one, npos + 1 wraps to 0 and the whole
    // text is kept.
    first = first.substr(first.rfind('\n', first.size() - 2) + 1);
    while (!first.empty() && first.back() == '\n') first.pop_back();
    // The four newest commits are packed with deltas against objects the receiver is expected to
    // have. --fix-thin takes those bases from the first pack, so that pack can be removed only
    // after this command.
    ASSERT_EQ(t.Git("printf 'HEAD\\n^HEAD~4\\n' | git pack-objects -q --thin --revs --stdout | "
                    "git --git-dir=thin.git index-pack --stdin --fix-thin 2>&1",
                    &out),
              0)
        << out;
    // Only the completed pack stays: it holds every object it names.
    ASSERT_EQ(t.Git("rm " + first + " " + first.substr(0, first.size() - 4) + ".pack"), 0) << first;
    std::string listing;
    ASSERT_EQ(t.Git("git verify-pack -v thin.git/objects/pack/*.idx", &listing), 0);
    GitObjectStore store{StrRef(t.Path("r/thin.git").c_str())};
    MapWriter w(Output(t.Path("r/copy.pack")), &store);
    std::set<std::string> ids;
    const std::map<std::string, int> types = {{"commit", 1}, {"tree", 2}, {"blob", 3}, {"tag", 4}};
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream f(line);
        std::string id, type;
        if (!(f >> id >> type) || id.size() != 40 || !types.count(type)) continue;
        w.Add(types.at(type), id);
        ids.insert(id);
    }
    ASSERT_FALSE(ids.empty()) << listing;
    Error e;
    w.Write(&e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_GT(w.ReferenceDeltas(), 0);
    EXPECT_EQ(w.RawCopies() + w.Deflated(), (int)ids.size());
    // No --fix-thin is given here, so index-pack accepts the copy only if the bases named by id
    // are in copy.pack itself.
    ASSERT_EQ(t.Git("git index-pack --strict copy.pack 2>&1 && git verify-pack copy.idx", &out), 0) << out;
}

}   // namespace
