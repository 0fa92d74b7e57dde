// The git object store's loose objects, writer modes, LFS contents and
// directory operations, with git itself reading what we write.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "kit/errortext.h"
#include "kit/scratch.h"
#include "lbr/gitobjectstore.h"
#include "lbr/msggit.h"
#include "support/digest.h"
#include "support/strarray.h"
#include "sys/faultfilesys.h"
#include "sys/filesys.h"
#include "sys/zlstream.h"

namespace {

// Holds the files of one test, with an empty "home" for git to use as HOME. Tests make their
// repositories below it, store blobs through a loose writer, and read them back both with git and
// through GitObjectStore, so that an error made alike in our writer and reader would still show.
struct Scratch : ScratchDir {
    Scratch() : ScratchDir("q9git") { mkdir(Path("home").c_str(), 0700); }
    // Runs a shell command; git sees no system or user configuration.
    int Git(const std::string &cmd, std::string *out = nullptr) const {
        return RunShell("cd '" + Dir() + "' && GIT_CONFIG_NOSYSTEM=1 HOME='" + Dir() + "/home' " + cmd, out);
    }
};

// Writes content through a writer of the mode in pieces; the blob id.
std::string Store(const std::string &objects, int mode, const std::vector<std::string> &pieces, Error *e,
                  std::string *lfsOid = nullptr) {
    // Open, Write, Close and Checkin run in this order with the same Error, and no step here stops
    // at a failure. An id comes back even then, so it means something only once the caller has
    // tested e.
    LbrGraphLooseWriter w(StrRef(objects.c_str()), mode);
    w.Open(1, e);
    for (const auto &p : pieces) w.Write(p.data(), (int)p.size(), e);
    w.Close(e);
    w.Checkin(e);
    StrBuf id;
    w.BlobId(id);
    if (lfsOid) *lfsOid = w.LfsOid().Text();
    return id.Text();
}

// The two markers keep a missing object apart from one that will not open. A handle given out
// through keep belongs to the caller; on either marker keep is left as it was, so callers start it
// at null.
std::string ReadObject(GitObjectStore &s, const std::string &id, Error *e, LbrGit **keep = nullptr) {
    std::unique_ptr<LbrGit> h(s.OpenObject(StrRef(id.c_str()), e, true));
    if (!h) return "<none>";
    std::string out;
    if (!h->Open(0, e)) return "<fail>";
    char buf[777];
    // The loop ends at the end of the content and also on a negative result, so a failed read
    // returns the part read so far. Only e tells the two apart.
    int n;
    while ((n = h->Read(buf, sizeof(buf), e)) > 0) out.append(buf, (size_t)n);
    h->Close(e);
    if (keep) *keep = h.release();
    return out;
}

// Works the id out apart from the writer, as git defines it: SHA-1 over "blob ", the length in
// decimal, a zero byte and then the content. For "abc" the hashed bytes are "blob 3", a zero and
// "abc".
std::string BlobId(const std::string &content) {
    std::string h = "blob " + std::to_string(content.size());
    h.push_back('\0');
    Sha1 s;
    s.Update(h.data(), (int)h.size());
    s.Update(content.data(), (int)content.size());
    unsigned char d[20];
    s.Final(d);
    StrBuf x;
    Sha1::FmtHex(d, x);
    return x.Text();
}

TEST(GitStore, DirectoryForms) {
    // The repository, its objects directory, its pack directory and a "..." pattern below it all
    // have to lead to the same store.
    const char *forms[] = {"/r", "/r/objects", "/r/objects/pack", "/r/..."};
    for (const char *f : forms) {
        GitObjectStore s{StrRef(f)};
        EXPECT_STREQ(s.PackDir().Text(), "/r/objects/pack") << f;
        EXPECT_STREQ(s.ObjectsDir().Text(), "/r/objects") << f;
    }
}

// Blobs of every writer mode, read back by git and by us.
TEST(GitStore, GitReadsWhatWeWrite) {
    Scratch t;
    ASSERT_EQ(t.Git("git init -q --bare repo.git"), 0);
    std::string objects = t.Path("repo.git/objects");
    std::string big;
    // Comes to 208890 bytes, written as pieces of 70000 and 138890, so the writer sees large
    // content that arrives in more than one call.
    for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i) + "\n";
    // The length 9 is spelled out because the first byte is zero and would otherwise end the
    // string at once.
    std::string binary("\x00\x01\x02\xff\xfe zip", 9);
    // stored is what the blob must hold, which can differ from what was written: mode 1 drops the
    // newline after the link target, while mode 0 keeps carriage returns as they come.
    struct Case {
        int mode;
        std::vector<std::string> pieces;
        std::string stored;
    } cases[] = {
        // clang-format off
        {0, {"hello\n", "world\n"}, "hello\nworld\n"},
        {0, {}, ""},
        {0, {"crlf\r\nkept\r\n"}, "crlf\r\nkept\r\n"},
        {0, {big.substr(0, 70000), big.substr(70000)}, big},
        {1, {"target/of/link\n"}, "target/of/link"},
        {2, {binary}, binary},
        // clang-format on
    };
    std::string ids;
    for (const auto &c : cases) {
        Error e;
        std::string id = Store(objects, c.mode, c.pieces, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        EXPECT_EQ(id, BlobId(c.stored));
        WriteFileBytes(t.Path("expect"), c.stored);
        std::string out;
        // The shell status is 0 only if git can read the object and cmp finds no difference, so
        // binary content is compared in files and not as captured text.
        EXPECT_EQ(t.Git("git --git-dir=repo.git cat-file -p " + id + " > got && cmp -s got expect"), 0)
            << "mode " << c.mode;
        EXPECT_EQ(t.Git("git hash-object expect", &out), 0);
        EXPECT_EQ(out, id + "\n");
        GitObjectStore s{StrRef(t.Path("repo.git").c_str())};
        LbrGit *h = nullptr;
        EXPECT_EQ(ReadObject(s, id, &e, &h), c.stored);
        ASSERT_TRUE(h);
        EXPECT_FALSE(h->IsPacked());
        EXPECT_EQ(h->Size(), (int64_t)c.stored.size());
        // ReadObject released this handle to the test, so nothing else frees it.
        delete h;
        EXPECT_FALSE(e.Test()) << ErrorText(e);
    }
    std::string out;
    EXPECT_EQ(t.Git("git --git-dir=repo.git fsck --full --strict 2>&1", &out), 0) << out;
    EXPECT_EQ(out.find("error"), std::string::npos) << out;
    // Nothing but object files is left behind.
    EXPECT_EQ(t.Git("find repo.git/objects -name 'tmp*' | wc -l", &out), 0);
    EXPECT_EQ(out, "0\n");
}

TEST(GitStore, SameContentTwiceLeavesFirstFile) {
    Scratch t;
    // No repository is made here, so the writer has to create the directories above the object by
    // itself.
    std::string objects = t.Path("r/objects");
    Error e;
    std::string id = Store(objects, 2, {"same bytes"}, &e);
    std::string path = objects + "/" + id.substr(0, 2) + "/" + id.substr(2);
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    sleep(0);
    chmod(path.c_str(), 0400);   // a rewrite would reset the mode
    // The same bytes in other pieces must give the same id, since the id depends on the content
    // and not on how it was cut up.
    EXPECT_EQ(Store(objects, 2, {"same ", "bytes"}, &e), id);
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    // An unchanged inode shows that no new file was renamed over the old one, and the mode checked
    // next shows that the old one was not rewritten in place.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 0777, 0400u);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
}

// A failure in the middle of a write once left a truncated object at its
// final path, which the existence test then kept for ever.
TEST(GitStore, TornWriteLeavesNoObject) {
    Scratch t;
    std::string objects = t.Path("r/objects");
    std::string content = "content that is not yet stored";
    std::string id = BlobId(content);
    std::string path = objects + "/" + id.substr(0, 2) + "/" + id.substr(2);
    for (int which : {1, 2}) {   // the tear hits the staging file, then the object
        FaultPlan plan;
        plan.tearWriteAt = which;
        // Install is given the address of a local plan, so it is undone with null before the plan
        // goes out of scope, and also before the checks, which need the real file system.
        FaultFileSys::Install(&plan);
        Error e;
        Store(objects, 0, {content}, &e);
        FaultFileSys::Install(nullptr);
        EXPECT_TRUE(e.Test()) << which;
        EXPECT_FALSE(FileSys::FileExists(path.c_str())) << which;
    }
    FaultPlan plan;
    // This time no write is torn and the first rename fails instead. The error must reach the
    // caller and the final path must stay empty.
    plan.failRenameAt = 1;
    FaultFileSys::Install(&plan);
    Error re;
    Store(objects, 0, {content}, &re);
    FaultFileSys::Install(nullptr);
    EXPECT_TRUE(re.Test());
    EXPECT_FALSE(FileSys::FileExists(path.c_str()));

    Error e2;
    // After three failed tries the same content must store normally: had one of them left a file
    // at the final path, the existence test would take it for the object.
    EXPECT_EQ(Store(objects, 0, {content}, &e2), id);
    EXPECT_FALSE(e2.Test()) << ErrorText(e2);
    GitObjectStore s{StrRef(t.Path("r").c_str())};
    EXPECT_EQ(ReadObject(s, id, &e2), content);
    std::string out;
    EXPECT_EQ(RunShell("ls -a '" + objects + "/" + id.substr(0, 2) + "' | wc -l", &out), 0);
    EXPECT_EQ(out, "3\n");   // ".", ".." and the object: no temporary file is left
}

TEST(GitStore, LooseLookups) {
    Scratch t;
    std::string objects = t.Path("r/objects");
    Error e;
    std::string id = Store(objects, 0, {"abc"}, &e);
    GitObjectStore s{StrRef(t.Path("r").c_str())};
    std::string upper = id;
    // An id in capitals has to find the file stored under the lower-case name. The cast keeps
    // toupper's argument within the range it accepts.
    for (auto &c : upper) c = (char)toupper((unsigned char)c);
    EXPECT_EQ(ReadObject(s, upper, &e), "abc");
    EXPECT_FALSE(e.Test()) << ErrorText(e);

    // Stored nowhere: null with onlyIfExists, else a handle that is not there.
    std::string missing(40, '0');
    EXPECT_EQ(s.OpenObject(StrRef(missing.c_str()), &e, true), nullptr);
    // Not finding an object is no error in itself; the null result is the whole answer.
    EXPECT_FALSE(e.Test());
    std::unique_ptr<LbrGit> h(s.OpenObject(StrRef(missing.c_str()), &e, false));
    ASSERT_TRUE(h);
    EXPECT_FALSE(h->Exists());

    // Not 40 hex digits: no file is ever named by it.
    for (std::string bad : {id.substr(0, 39), id + "0", std::string("../../../../../../etc/passwd/0123456789ab")}) {
        Error be;
        std::unique_ptr<LbrGit> b(s.OpenObject(StrRef(bad.c_str()), &be, false));
        EXPECT_TRUE(be.CheckId(MsgGit::BadBlobSha)) << bad;
        // Without onlyIfExists a caller gets a handle even for a bad id, so it can be used without
        // a null test. The null FileName shows that no path was built from the text.
        ASSERT_TRUE(b);
        EXPECT_FALSE(b->Exists());
        EXPECT_EQ(b->FileName(), nullptr);
        Error be2;
        EXPECT_EQ(s.OpenObject(StrRef(bad.c_str()), &be2, true), nullptr);
    }
}

TEST(GitStore, LooseHandleRefusals) {
    Scratch t;
    ASSERT_EQ(t.Git("git init -q --bare r && printf 'tree-less' > f && git --git-dir=r hash-object -w f >/dev/null"),
              0);
    // A loose tree is not a blob.
    std::string out;
    ASSERT_EQ(t.Git("git --git-dir=r mktree </dev/null", &out), 0);
    std::string tree = out.substr(0, 40);
    GitObjectStore s{StrRef(t.Path("r").c_str())};
    Error e;
    std::unique_ptr<LbrGit> h(s.OpenObject(StrRef(tree.c_str()), &e, true));
    // The lookup gives out a handle for the tree all the same. The refusal comes from Open, with
    // BadObjectHeader.
    ASSERT_TRUE(h);
    EXPECT_FALSE(h->Open(0, &e));
    EXPECT_TRUE(e.CheckId(MsgGit::BadObjectHeader));

    // The lambdas capture nothing, so they convert to plain function pointers, and they call
    // through Lbr, which tests the refusals as a user of the base type meets them.
    struct Op {
        const char *name;
        void (*run)(Lbr *, Error *);
    } ops[] = {
        // clang-format off
        {"Write", [](Lbr *l, Error *err) { l->Write("x", 1, err); }},
        {"Checkin", [](Lbr *l, Error *err) { l->Checkin(err); }},
        {"ModTime", [](Lbr *l, Error *err) { EXPECT_EQ(l->ModTime(err), 0); }},
        {"Delete", [](Lbr *l, Error *err) { l->Delete(err); }},
        // clang-format on
    };
    for (const auto &op : ops) {
        Error oe;
        op.run(h.get(), &oe);
        EXPECT_TRUE(oe.IsFatal()) << op.name;
        EXPECT_EQ(ErrorText(oe), std::string("LbrGraphLoose: invalid operation ") + op.name + ".");
    }
    Error we;
    EXPECT_FALSE(h->Open(1, &we));
    EXPECT_TRUE(we.CheckId(MsgGit::ReadOnly));

    LbrGraphLooseWriter w(StrRef(t.Path("r/objects").c_str()), 0);
    Error re;
    EXPECT_FALSE(w.Open(0, &re));
    EXPECT_TRUE(re.CheckId(MsgGit::WriteOnly));
    char c;
    Error rd;
    // A refused Read gives -1 and not 0, so a caller cannot mistake it for the end of an empty
    // file.
    EXPECT_EQ(w.Read(&c, 1, &rd), -1);
    EXPECT_EQ(ErrorText(rd), "LbrGraphLooseWriter: invalid operation Read.");
    // The constructor takes no Error and so cannot report an unknown mode. The refusal expected
    // here is the one from Checkin.
    LbrGraphLooseWriter bad(StrRef(t.Path("r/objects").c_str()), 4);
    Error ce;
    bad.Open(1, &ce);
    bad.Close(&ce);
    bad.Checkin(&ce);
    EXPECT_EQ(ErrorText(ce), "LbrGraphLooseWriter: invalid operation Checkin.");
}

// A loose file cut short fails to read instead of giving short content.
TEST(GitStore, TruncatedLooseObjectFails) {
    Scratch t;
    std::string objects = t.Path("r/objects");
    std::string content;
    for (int i = 0; i < 5000; ++i) content += std::to_string(i * 7919) + " ";
    Error e;
    std::string id = Store(objects, 2, {content}, &e);
    std::string path = objects + "/" + id.substr(0, 2) + "/" + id.substr(2);
    std::string bytes = ReadFileBytes(path);
    // The cuts leave an empty file, half of the two-byte zlib header, half of the data, and all
    // but the last checksum byte. In the last case the whole content may already be unpacked, yet
    // the read must still fail.
    for (size_t cut : {size_t(0), size_t(1), bytes.size() / 2, bytes.size() - 1}) {
        // Makes the object writable whatever mode it was stored with, so the shortened bytes can
        // replace it.
        chmod(path.c_str(), 0600);
        WriteFileBytes(path, bytes.substr(0, cut));
        GitObjectStore s{StrRef(t.Path("r").c_str())};
        Error re;
        std::string got = ReadObject(s, id, &re);
        EXPECT_TRUE(re.Test()) << "cut at " << cut;
    }
}

TEST(GitStore, ContentScan) {
    // The exact form of a pointer: the version line, the content's id as 64 hex digits, and its
    // size, each line ended by a bare newline.
    std::string ptr = std::string(LbrGit::LfsVersionLine()) + "\noid sha256:" + std::string(64, 'a') + "\nsize 12\n";
    struct Case {
        std::string content;
        bool binary;
        bool pointer;
    };
    // Printable text can still be binary: "%PDF-1.4 rest" is, while "%PDF-" alone is not. UTF-8
    // bytes do not make content binary, but an escape or delete character does. For pointers,
    // carriage returns and ids of 63 or 65 digits are refused, and so is 60 digits plus "/../",
    // which has the right length of 64 but would put a path into the file name.
    std::vector<Case> cases = {
        // clang-format off
        {"%PDF-1.4 rest", true, false},
        {"%PDF-", false, false},
        {"tab\there\rcr\fform feed\n", false, false},
        {std::string("nul\0byte", 8), true, false},
        {"esc\x1b[0m", true, false},
        {"del\x7f", true, false},
        {"gr\xc3\xbc\xc3\x9f utf-8 \xe2\x82\xac", false, false},
        {ptr, false, true},
        {std::string(LbrGit::LfsVersionLine()) + "\r\noid sha256:" + std::string(64, 'a') + "\r\nsize 12\r\n", false, false},
        {std::string(LbrGit::LfsVersionLine()) + "\noid sha256:" + std::string(63, 'a') + "\nsize 12\n", false, false},
        {std::string(LbrGit::LfsVersionLine()) + "\noid sha256:" + std::string(65, 'a') + "\nsize 12\n", false, false},
        {std::string(LbrGit::LfsVersionLine()) + "\noid sha256:" + std::string(60, 'a') + "/../\nsize 12\n", false, false},
        // clang-format on
    };
    // Each byte at the edges of the control ranges, deep in a longer text.
    for (int b : {0x00, 0x08, 0x09, 0x0a, 0x0d, 0x0e, 0x1f, 0x20, 0x7e, 0x7f, 0x80, 0xff}) {
        // Positions 15 and 16 lie on either side of a 16-byte border and 70 lies in the last 16 of
        // the 80 bytes, so a scan that works in blocks is tried at its edges and near the end.
        for (size_t at : {(size_t)15, (size_t)16, (size_t)37, (size_t)70}) {
            std::string text(80, 'x');
            text[at] = (char)b;
            // Control characters count as binary except 0x09 to 0x0d: 0x08 and 0x0e do, 0x09 and
            // 0x0d do not. At the upper end 0x7e is text, 0x7f is binary, and 0x80 and 0xff are
            // text again.
            cases.push_back({text, b <= 0x08 || (b >= 0x0e && b <= 0x1f) || b == 0x7f, false});
        }
    }
    Scratch t;
    std::string objects = t.Path("r/objects");
    for (const auto &c : cases) {
        Error e;
        std::string id = Store(objects, 2, {c.content}, &e);
        GitObjectStore s{StrRef(t.Path("r").c_str())};
        std::unique_ptr<LbrGit> h(s.OpenObject(StrRef(id.c_str()), &e, true));
        ASSERT_TRUE(h);
        // Asked before any read: the handle reads for itself.
        EXPECT_EQ(h->IsBinary(&e), c.binary) << c.content;
        EXPECT_EQ(h->IsLfsPointer(&e), c.pointer) << c.content;
        // Content that is no pointer gives an empty id, and asking for it is not an error.
        EXPECT_EQ(h->LfsOid(&e).Length(), c.pointer ? 64 : 0);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
    }
}

TEST(GitStore, LfsContentAndPointer) {
    Scratch t;
    ASSERT_EQ(t.Git("git init -q --bare r"), 0);
    std::string objects = t.Path("r/objects");
    std::string content;
    for (int i = 0; i < 3000; ++i) content += "large file block " + std::to_string(i) + "\n";
    Error e;
    std::string oid;
    // In mode 3 the content goes to a file below lfs, named by its SHA-256, and the blob holds
    // just the pointer. The id returned is therefore the pointer's and oid is the content's.
    std::string id = Store(objects, 3, {content.substr(0, 1000), content.substr(1000)}, &e, &oid);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    std::string out;
    WriteFileBytes(t.Path("c"), content);
    ASSERT_EQ(t.Git("sha256sum c", &out), 0);
    EXPECT_EQ(out.substr(0, 64), oid);
    std::string lfsPath = objects + "/lfs/" + oid.substr(0, 2) + "/" + oid.substr(2, 2) + "/" + oid.substr(4);
    EXPECT_EQ(ReadFileBytes(lfsPath), content);
    ASSERT_EQ(t.Git("git --git-dir=r cat-file -p " + id, &out), 0);
    // The size line gives the length of the content and not that of the pointer text.
    EXPECT_EQ(out, std::string(LbrGit::LfsVersionLine()) + "\noid sha256:" + oid + "\nsize " +
                       std::to_string(content.size()) + "\n");

    // Stored again: the content file is not rewritten, the pointer id is the same.
    chmod(lfsPath.c_str(), 0400);
    struct stat before, after;
    stat(lfsPath.c_str(), &before);
    std::string oid2;
    EXPECT_EQ(Store(objects, 3, {content}, &e, &oid2), id);
    EXPECT_EQ(oid2, oid);
    stat(lfsPath.c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);

    GitObjectStore s{StrRef(t.Path("r").c_str())};
    std::unique_ptr<LbrGit> h(s.OpenObject(StrRef(id.c_str()), &e, true));
    ASSERT_TRUE(h);
    EXPECT_TRUE(h->IsLfsPointer(&e));
    EXPECT_EQ(h->LfsOid(&e).Text(), oid);
    // The status is grep's: 1 means that it ran and found no line with "error", so 1 is the good
    // result here.
    EXPECT_EQ(t.Git("git --git-dir=r fsck --full --strict 2>&1 | grep -c error", &out), 1) << out;
}

// A content whose id begins ab12 lives under ab/12 with the other 60 digits.
TEST(GitStore, LfsPathLayout) {
    StrBuf oid("ab12");
    oid << std::string(60, 'c').c_str();
    EXPECT_STREQ(GitPaths::Lfs(StrRef("/o"), oid).Text(), ("/o/lfs/ab/12/" + std::string(60, 'c')).c_str());
}

TEST(GitStore, CopyListAndRemove) {
    Scratch t;
    ASSERT_EQ(t.Git("git init -q --bare src"), 0);
    Error e;
    std::string objects = t.Path("src/objects");
    std::vector<std::string> ids;
    for (int i = 0; i < 5; ++i) ids.push_back(Store(objects, 0, {"object " + std::to_string(i) + "\n"}, &e));
    std::string oid;
    std::string ptr = Store(objects, 3, {"lfs content\n"}, &e, &oid);
    // Pack two of them; the rest stay loose.
    ASSERT_EQ(t.Git("printf '%s\\n%s\\n' " + ids[0] + " " + ids[1] +
                    " | git --git-dir=src pack-objects -q src/objects/pack/pack >/dev/null"),
              0);
    ASSERT_FALSE(e.Test()) << ErrorText(e);

    GitObjectStore src{StrRef(t.Path("src").c_str())};
    StrArray files;
    // pack-objects copies objects and leaves their loose files in place, so the two packed blobs
    // are still listed loose. That makes a pack, an index, six loose files (five blobs and the
    // pointer) and one LFS file, nine in all.
    src.ListFiles(files, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    // pack, index, 7 loose blobs (5, the pointer, none for the LFS
    // content) and the LFS content.
    ASSERT_EQ(files.Count(), 2 + 6 + 1);
    // The order of the list is part of what is tested: the pack, then its index, and LFS content
    // at the end.
    EXPECT_TRUE(files.Get(0)->EndsWith(".pack"));
    EXPECT_TRUE(files.Get(1)->EndsWith(".idx"));
    EXPECT_NE(strstr(files.Get(files.Count() - 1)->Text(), "/lfs/"), nullptr);

    // The target is named by its objects directory before it exists and is opened below as plain
    // "dst"; both forms lead to the same store.
    GitObjectStore dst{StrRef(t.Path("dst/objects").c_str())};
    src.CopyTo(dst, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    std::string out;
    // git init comes after the copy because fsck needs a repository, with a HEAD and the rest; run
    // on an existing directory it adds those and leaves the objects alone.
    EXPECT_EQ(t.Git("git init -q --bare dst && git --git-dir=dst fsck --full --strict 2>&1 | grep -c error", &out), 1)
        << out;
    GitObjectStore copy{StrRef(t.Path("dst").c_str())};
    // All five must read back, whether the copy finds them in the pack or as loose files.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(ReadObject(copy, ids[(size_t)i], &e), "object " + std::to_string(i) + "\n");
    EXPECT_EQ(
        ReadFileBytes(t.Path("dst/objects/lfs/" + oid.substr(0, 2) + "/" + oid.substr(2, 2) + "/" + oid.substr(4))),
        "lfs content\n");
    StrArray copied;
    copy.ListFiles(copied, &e);
    EXPECT_EQ(copied.Count(), files.Count());

    copy.RemoveDirs(&e);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    // The objects directory goes as a whole, but HEAD stays: removal must not reach the repository
    // around the store.
    EXPECT_FALSE(FileSys::FileExists(t.Path("dst/objects").c_str()));
    EXPECT_TRUE(FileSys::FileExists(t.Path("dst/HEAD").c_str()));
}

}   // namespace
