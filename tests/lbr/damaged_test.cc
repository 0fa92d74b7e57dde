// Damaged archives must read as damaged, never as a short or foreign
// success: RCS files cut inside a doubled "@" or holding edits outside
// their text, zip entries whose data ends early, git objects whose content
// does not fit their size or id. Where a standard tool reads the format
// (GNU co, unzip, git), it refuses the same files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "kit/errortext.h"
#include "kit/scratch.h"
#include "lbr/gitobjectstore.h"
#include "lbr/gitpack.h"
#include "lbr/msggit.h"
#include "lbr/msglbr.h"
#include "lbr/rcsrev.h"
#include "support/digest.h"
#include "sys/zip.h"

namespace {

std::string Sh(const std::string &dir, const std::string &cmd, int *rc = nullptr) {
    std::string out;
    int r = RunShell("cd '" + dir + "' && GIT_CONFIG_NOSYSTEM=1 HOME='" + dir + "' " + cmd, &out);
    if (rc) *rc = r;
    return out;
}

// Parses the archive and checks every revision out; the first failure.
Error CheckoutAll(const std::string &text, const std::vector<std::string> &revs, std::string *content) {
    RcsSource src;
    src.SetMemory(text.data(), (int64_t)text.size());
    RcsArchive a;
    Error e;
    a.Parse(&src, nullptr, &e);
    for (size_t i = 0; i < revs.size() && !e.Test(); ++i) {
        RcsCkout co(&a);
        co.Checkout(revs[i].c_str(), &e);
        char buf[4096];
        int n;
        content->clear();
        while (!e.Test() && (n = co.Read(buf, sizeof(buf))) > 0) content->append(buf, (size_t)n);
    }
    return e;
}

// The same through the one walk for many: the texts of revs (each kept,
// each next text made from the one before it), the last one read; its
// failure.
Error WalkAll(const std::string &text, const std::vector<std::string> &revs, std::string *content) {
    RcsSource src;
    src.SetMemory(text.data(), (int64_t)text.size());
    RcsArchive a;
    Error e;
    a.Parse(&src, nullptr, &e);
    if (e.Test()) return e;
    std::vector<StrBuf> wanted;
    for (const std::string &r : revs) wanted.emplace_back(StrRef(r.c_str()));
    RcsCkout co(&a);
    co.CheckoutMany(wanted);
    content->clear();
    if (!co.Select(revs.size() - 1, &e)) return e;
    char buf[3];
    for (int n; (n = co.Read(buf, sizeof(buf))) > 0;) content->append(buf, (size_t)n);
    return e;
}

std::string Archive(const std::string &headText, const std::string &deltaText) {
    return "head 1.2;\naccess;\nsymbols;\nlocks; strict;\ncomment @# @;\n\n\n"
           "1.2\ndate 2020.01.01.00.00.00;  author q9;  state Exp;\nbranches;\nnext 1.1;\n\n"
           "1.1\ndate 2020.01.01.00.00.00;  author q9;  state Exp;\nbranches;\nnext ;\n\n\n"
           "desc\n@@\n\n\n1.2\nlog\n@@\ntext\n@" +
           headText + "@\n\n\n1.1\nlog\n@@\ntext\n@" + deltaText + "@\n";
}

}   // namespace

// An archive made by GNU ci, cut just after the first "@" of each doubled
// "@" in it: the string looks closed, but the file ends there.
TEST(DamagedRcs, CutInsideADoubledAt) {
    ScratchDir d("q9dmg");
    d.Write("f", "one @ two\n@@ both\nlast @\n");
    int rc = 0;
    Sh(d.Dir(), "ci -q -t-desc -l f </dev/null", &rc);
    ASSERT_EQ(rc, 0);
    std::string whole = ReadFileBytes(d.Path("f,v"));
    std::string content;
    Error ok = CheckoutAll(whole, {"1.1"}, &content);
    ASSERT_FALSE(ok.Test()) << ErrorText(ok);
    ASSERT_EQ(content, "one @ two\n@@ both\nlast @\n");
    int cuts = 0;
    for (size_t at = whole.find("@@"); at != std::string::npos; at = whole.find("@@", at + 2)) {
        std::string cut = whole.substr(0, at + 1);
        Error e = CheckoutAll(cut, {"1.1"}, &content);
        EXPECT_TRUE(e.CheckId(MsgLbr::EofInAt)) << at << ": " << ErrorText(e);
        WriteFileBytes(d.Path("cut,v"), cut);
        Sh(d.Dir(), "co -q -p cut,v >/dev/null 2>&1", &rc);
        EXPECT_NE(rc, 0) << "GNU co read the archive cut at " << at;
        ++cuts;
    }
    EXPECT_GE(cuts, 3);
    // The text's last "@" is the closing one: cut right after it, the file
    // has no end of line after it either.
    std::string last = whole.substr(0, whole.rfind('@') + 1);
    Error e = CheckoutAll(last, {"1.1"}, &content);
    EXPECT_TRUE(e.CheckId(MsgLbr::EofInAt)) << ErrorText(e);
}

// Edit commands whose lines lie outside the text they edit.
TEST(DamagedRcs, EditsOutsideTheText) {
    struct Case {
        const char *what;
        const char *delta;
        const ErrorId *id;
    } cases[] = {
        // clang-format off
        {"append after a line past the end", "a3 1\nx\n", &MsgLbr::EditOutside},
        {"append of more lines than follow", "a1 3\nx\n", &MsgLbr::EditOutside},
        {"delete past the end", "d2 2\n", &MsgLbr::EditCount},
        {"delete starting past the end", "d4 1\n", &MsgLbr::EditOutside},
        {"edits out of order", "d2 1\nd1 1\n", &MsgLbr::EditPast},
        // clang-format on
    };
    ScratchDir d("q9dmg");
    // The well-formed neighbours read: the last line appended after, the
    // last line deleted.
    for (const char *good : {"a2 1\nthree\n", "d2 1\n"}) {
        std::string content;
        Error e = CheckoutAll(Archive("one\ntwo\n", good), {"1.1"}, &content);
        EXPECT_FALSE(e.Test()) << good << ": " << ErrorText(e);
        int rc = 0;
        WriteFileBytes(d.Path("g,v"), Archive("one\ntwo\n", good));
        EXPECT_EQ(Sh(d.Dir(), "co -q -p1.1 g,v", &rc), content) << good;
        EXPECT_EQ(rc, 0) << good;
        std::string walked;
        e = WalkAll(Archive("one\ntwo\n", good), {"1.2", "1.1"}, &walked);
        EXPECT_FALSE(e.Test()) << good << ": " << ErrorText(e);
        EXPECT_EQ(content, walked) << good;
    }
    for (const auto &c : cases) {
        std::string text = Archive("one\ntwo\n", c.delta), content;
        Error e = CheckoutAll(text, {"1.2", "1.1"}, &content);
        EXPECT_TRUE(e.CheckId(*c.id)) << c.what << ": " << ErrorText(e);
        EXPECT_TRUE(e.CheckId(MsgLbr::CheckoutFail)) << c.what;
        Error w = WalkAll(text, {"1.2", "1.1"}, &content);
        EXPECT_EQ(ErrorText(e), ErrorText(w)) << c.what;
        EXPECT_EQ("", content) << c.what;
        WriteFileBytes(d.Path("f,v"), text);
        int rc = 0;
        Sh(d.Dir(), "co -q -p1.1 f,v >/dev/null 2>&1", &rc);
        EXPECT_NE(rc, 0) << "GNU co read: " << c.what;
    }
}

namespace {

uint32_t Le32(const std::string &b, size_t at) {
    return (uint32_t)(unsigned char)b[at] | (uint32_t)(unsigned char)b[at + 1] << 8 |
           (uint32_t)(unsigned char)b[at + 2] << 16 | (uint32_t)(unsigned char)b[at + 3] << 24;
}
void PutLe32(std::string &b, size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k) b[at + (size_t)k] = (char)(v >> (8 * k));
}

std::string UnzipEntry(const std::string &zip, const char *name, Error *e) {
    UnzipFile z;
    z.Open(StrRef(zip.c_str()), e);
    if (e->Test()) return "";
    z.OpenEntry(StrRef(name), e);
    std::string out;
    char buf[1000];
    int n;
    while (!e->Test() && (n = z.Read(buf, sizeof(buf), e)) > 0) out.append(buf, (size_t)n);
    return out;
}

}   // namespace

// Zip entries whose headers claim other sizes than the data holds (the
// data stream then ends early, or more remains), or whose data stream
// is cut. unzip itself minds only the checksum, so it passes the first
// two; the size in the headers is the entry's own statement of its length.
TEST(DamagedZip, EntryDataShortOrLongIsDamaged) {
    ScratchDir d("q9dmg");
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i * 7919 % 10007) + "\n";
    d.Write("e.txt", text);
    int rc = 0;
    Sh(d.Dir(), "zip -q -9 good.zip e.txt", &rc);
    ASSERT_EQ(rc, 0);
    std::string good = ReadFileBytes(d.Path("good.zip"));
    size_t local = good.find("PK\x03\x04"), central = good.find("PK\x01\x02");
    ASSERT_NE(local, std::string::npos);
    ASSERT_NE(central, std::string::npos);
    // Sizes: compressed at 18 (local) and 20 (central), uncompressed at 22
    // and 24.
    ASSERT_EQ(Le32(good, local + 22), text.size());
    Error ge;
    EXPECT_EQ(UnzipEntry(d.Path("good.zip"), "e.txt", &ge), text);
    EXPECT_FALSE(ge.Test()) << ErrorText(ge);

    struct Case {
        const char *what;
        int64_t sizeChange;   // to the uncompressed size
        int64_t dataCut;      // compressed bytes removed at the end of the data
    } cases[] = {
        // clang-format off
        {"size claims more than the data holds", 5000, 0},
        {"size claims less than the data holds", -5000, 0},
        {"data stream cut short", 0, 200},
        {"data stream cut short, its size too", -3000, 200},
        // clang-format on
    };
    for (const auto &c : cases) {
        std::string z = good;
        uint32_t usize = (uint32_t)(text.size() + c.sizeChange);
        PutLe32(z, local + 22, usize);
        PutLe32(z, central + 24, usize);
        if (c.dataCut) {
            // Cut bytes from the end of the data, and keep the layout by
            // shifting what follows: the directory's offset moves too.
            uint32_t csize = Le32(z, local + 18);
            size_t dataStart = local + 30 + (unsigned char)z[local + 26] + 256 * (unsigned char)z[local + 27] +
                               (unsigned char)z[local + 28] + 256 * (unsigned char)z[local + 29];
            z.erase(dataStart + csize - (size_t)c.dataCut, (size_t)c.dataCut);
            PutLe32(z, local + 18, csize - (uint32_t)c.dataCut);
            size_t cen = z.find("PK\x01\x02");
            PutLe32(z, cen + 20, csize - (uint32_t)c.dataCut);
            size_t eocd = z.rfind("PK\x05\x06");
            PutLe32(z, eocd + 16, Le32(z, eocd + 16) - (uint32_t)c.dataCut);
        }
        std::string path = d.Path("bad.zip");
        WriteFileBytes(path, z);
        Error e;
        std::string got = UnzipEntry(path, "e.txt", &e);
        EXPECT_TRUE(e.Test()) << c.what << ": read " << got.size() << " bytes";
        EXPECT_TRUE(e.CheckId(MsgZip::Damaged) || e.CheckId(MsgZip::ReadEntry)) << c.what << ": " << ErrorText(e);
        if (c.dataCut) {
            Sh(d.Dir(), "unzip -tqq bad.zip >/dev/null 2>&1", &rc);
            EXPECT_NE(rc, 0) << "unzip passed: " << c.what;
        }
    }
}

namespace {

struct Repo : ScratchDir {
    Repo() : ScratchDir("q9dmg") { Sh(Dir(), "git init -q --bare r"); }
    std::string Objects() const { return Path("r/objects"); }
    // Stores content with git; its id.
    std::string Blob(const std::string &name, const std::string &content) const {
        Write(name, content);
        std::string id = Sh(Dir(), "git --git-dir=r hash-object -w " + name);
        return id.substr(0, 40);
    }
};

// Reads an object through the store: its bytes, or the error.
std::string ReadObject(const std::string &objects, const std::string &id, bool verify, Error *e) {
    GitObjectStore s{StrRef(objects.c_str())};
    std::unique_ptr<LbrGit> h(s.OpenObject(StrRef(id.c_str()), e, true, verify));
    if (!h) return "<none>";
    if (!h->Open(0, e)) return "<fail>";
    std::string out;
    char buf[1500];
    int n;
    while ((n = h->Read(buf, sizeof(buf), e)) > 0) out.append(buf, (size_t)n);
    Error ce;
    h->Close(&ce);
    return out;
}

// A loose object file holding a zlib stream of these bytes.
void WriteLoose(const std::string &objects, const std::string &id, const std::string &bytes) {
    StrBuf path = GitPaths::Loose(StrRef(objects.c_str()), StrRef(id.c_str()));
    unlink(path.Text());
    Error e;
    GitWriteLoose(path, StrRef(""), nullptr, StrBuf(bytes.data(), (int)bytes.size()), &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
}

std::string Random(size_t n, unsigned seed) {
    std::string s(n, ' ');
    for (auto &c : s) {
        seed = seed * 1103515245u + 12345u;
        c = (char)('a' + (seed >> 16) % 26);
    }
    return s;
}

}   // namespace

// Loose objects whose content is another object's, or does not fit the
// size in their header.
TEST(DamagedGit, LooseContentMustFitItsIdAndSize) {
    Repo r;
    std::string big = Random(16896, 1);
    std::string id = r.Blob("a", big), other = r.Blob("b", "other content\n");
    Error e;
    EXPECT_EQ(ReadObject(r.Objects(), id, false, &e), big);
    ASSERT_FALSE(e.Test()) << ErrorText(e);

    std::string head = "blob " + std::to_string(big.size());
    head.push_back('\0');
    std::string otherFile = ReadFileBytes(r.Objects() + "/" + other.substr(0, 2) + "/" + other.substr(2));
    struct Case {
        const char *what;
        std::string bytes;
        bool compressed;   // the bytes are the file, else its zlib stream's content
        const ErrorId *id;
    } cases[] = {
        // clang-format off
        {"another object's file", otherFile, true, &MsgGit::IdMismatch},
        {"16 bytes of the content", head + big.substr(0, 16), false, &MsgGit::SizeMismatch},
        {"more than the size", head + big + "tail", false, &MsgGit::SizeMismatch},
        {"one byte changed", head + "X" + big.substr(1), false, &MsgGit::IdMismatch},
        {"size not a number", "blob 16x96" + std::string(1, '\0') + big, false, &MsgGit::BadObjectHeader},
        // clang-format on
    };
    std::string path = r.Objects() + "/" + id.substr(0, 2) + "/" + id.substr(2);
    for (const auto &c : cases) {
        chmod(path.c_str(), 0644);
        if (c.compressed) WriteFileBytes(path, c.bytes);
        else WriteLoose(r.Objects(), id, c.bytes);
        Error ce;
        std::string got = ReadObject(r.Objects(), id, false, &ce);
        EXPECT_TRUE(ce.CheckId(*c.id)) << c.what << ": " << ErrorText(ce);
        int rc = 0;
        Sh(r.Dir(), "git --git-dir=r fsck --no-dangling >/dev/null 2>&1", &rc);
        EXPECT_NE(rc, 0) << "git fsck passed: " << c.what;
    }
}

// A pack of distinct blobs with a byte range dropped: inside one object's
// data, or one whole object. Read with verification, every object gives its
// own content or an error; none gives another's bytes.
TEST(DamagedGit, PackWithADroppedRange) {
    Repo r;
    std::vector<std::string> contents, ids;
    for (unsigned i = 0; i < 5; ++i) {
        contents.push_back(Random(3000 + 1000 * i, 10 + i));
        ids.push_back(r.Blob("f" + std::to_string(i), contents.back()));
    }
    std::string list;
    for (auto &i : ids) list += i + "\n";
    r.Write("list", list);
    int rc = 0;
    std::string name = Sh(r.Dir(), "git --git-dir=r pack-objects -q --window=0 r/objects/pack/pack < list", &rc);
    ASSERT_EQ(rc, 0);
    name = name.substr(0, 40);
    std::string packPath = r.Path("r/objects/pack/pack-" + name + ".pack");
    std::string good = ReadFileBytes(packPath);
    Sh(r.Dir(), "rm -rf r/objects/??");   // the pack alone holds them
    for (size_t i = 0; i < ids.size(); ++i) {
        Error e;
        EXPECT_EQ(ReadObject(r.Objects(), ids[i], true, &e), contents[i]) << i;
        EXPECT_FALSE(e.Test()) << ErrorText(e);
    }
    // The entries by offset.
    GitPackIndex index(StrRef(r.Path("r/objects/pack/pack-" + name + ".idx").c_str()));
    Error ie;
    index.Open(&ie);
    ASSERT_FALSE(ie.Test()) << ErrorText(ie);
    std::vector<std::pair<int64_t, std::string>> byOffset;
    for (int i = 0; i < index.Count(); ++i) {
        StrBuf hex;
        index.Entry(i)->id.Fmt(hex);
        byOffset.emplace_back(index.Entry(i)->offset, hex.Text());
    }
    std::sort(byOffset.begin(), byOffset.end());
    ASSERT_EQ(byOffset.size(), 5u);
    int64_t second = byOffset[1].first, third = byOffset[2].first;
    struct Case {
        const char *what;
        int64_t from, length;
    } cases[] = {
        {"inside an object's data", second + 40, 100},
        {"one whole object", second, third - second},
    };
    for (const auto &c : cases) {
        std::string cut = good;
        cut.erase((size_t)c.from, (size_t)c.length);
        chmod(packPath.c_str(), 0644);
        WriteFileBytes(packPath, cut);
        int damaged = 0;
        for (size_t i = 0; i < ids.size(); ++i) {
            Error e;
            std::string got = ReadObject(r.Objects(), ids[i], true, &e);
            if (e.Test()) {
                ++damaged;
                continue;
            }
            EXPECT_EQ(got, contents[i]) << c.what << ": " << ids[i];
        }
        // The object at the range and every one after it.
        EXPECT_EQ(damaged, 4) << c.what;
        // The whole object's drop leaves the next object under its id: only
        // the digest tells, and without verification its size still fits.
        if (c.from == second) {
            Error ve;
            ReadObject(r.Objects(), byOffset[1].second, true, &ve);
            EXPECT_TRUE(ve.CheckId(MsgGit::IdMismatch)) << ErrorText(ve);
        }
        Sh(r.Dir(),
           "git --git-dir=r cat-file blob " + byOffset[1].second +
               " >/dev/null 2>&1 && "
               "git --git-dir=r fsck --no-dangling 2>/dev/null >/dev/null",
           &rc);
        EXPECT_NE(rc, 0) << "git passed: " << c.what;
    }
}

// A packed blob whose entry header says 16896 bytes, its data holding 16:
// the reader says so at the end, verified or not.
TEST(DamagedGit, PackedObjectShorterThanItsHeader) {
    Repo r;
    std::string big = Random(16896, 7);
    std::string id = r.Blob("a", big);
    r.Write("list", id + "\n");
    int rc = 0;
    std::string name = Sh(r.Dir(), "git --git-dir=r pack-objects -q r/objects/pack/pack < list", &rc).substr(0, 40);
    ASSERT_EQ(rc, 0);
    Sh(r.Dir(), "rm -rf r/objects/??");
    std::string packPath = r.Path("r/objects/pack/pack-" + name + ".pack");
    std::string pack = ReadFileBytes(packPath);
    // One entry at 12: its size varint, then the zlib stream to the
    // 20-byte trailer. Replace the stream by one of 16 bytes.
    size_t h = 12;
    while ((unsigned char)pack[h] & 0x80) ++h;
    ++h;
    Error we;
    GitWriteLoose(StrRef(r.Path("z").c_str()), StrRef(""), nullptr, StrBuf(big.data(), 16), &we);
    ASSERT_FALSE(we.Test()) << ErrorText(we);
    std::string cut = pack.substr(0, h) + ReadFileBytes(r.Path("z")) + pack.substr(pack.size() - 20);
    chmod(packPath.c_str(), 0644);
    WriteFileBytes(packPath, cut);
    for (bool verify : {false, true}) {
        Error e;
        std::string got = ReadObject(r.Objects(), id, verify, &e);
        EXPECT_TRUE(e.CheckId(MsgGit::SizeMismatch)) << verify << ": " << ErrorText(e) << " (" << got.size() << ")";
    }
}
