/*
 * Runs PathSys through tables of paths for UNIX, NT, Mac and vms, picking the rules by name so
 * that each set is tested whatever the host. Every table case gets a fresh object, sets a path on
 * it and compares the resulting text. The tables cover joining, translation to and from the slash
 * form under a root, containment, and cutting off the last component.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "kit/errortext.h"
#include "sys/pathsys.h"

namespace {

std::unique_ptr<PathSys> Make(const char *os) {
    Error e;
    std::unique_ptr<PathSys> p = PathSys::Create(StrRef(os), &e);
    EXPECT_FALSE(e.Test()) << os;
    return p;
}

TEST(PathTest, SetLocalJoinsAndResolves) {
    // In the first case ".." drops b and "." vanishes, giving /a/c/d. Going up stops at an
    // absolute root, so "/" with "../../x" is /x; a relative path keeps what it cannot resolve, so
    // "rel" with "../../x" is ../x.
    struct {
        const char *os, *dir, *name, *want;
    } cases[] = {
        // clang-format off
        {"UNIX", "/a/b", "../c/./d", "/a/c/d"},
        {"UNIX", "/a/b", "/x/y", "/x/y"},
        {"UNIX", "/a/b/", "c", "/a/b/c"},
        {"UNIX", "/", "../../x", "/x"},
        {"UNIX", "rel", "../../x", "../x"},
        {"UNIX", "/a", ".", "/a"},
        {"UNIX", "/a/b", "", "/a/b"},
        {"UNIX", "/a//b", "c//d", "/a/b/c/d"},
        {"NT", "C:\\work\\ws", "..\\src/x.c", "C:\\work\\src\\x.c"},
        {"NT", "C:\\work", "D:\\other", "D:\\other"},
        {"NT", "C:\\work", "\\top", "C:\\top"},
        {"NT", "\\\\host\\share\\dir", "..\\..\\x", "\\\\host\\share\\x"},
        {"Mac", "Disk:dir", "file", "Disk:dir:file"},
        {"Mac", "Disk:dir:sub", "::x", "Disk:dir:x"},
        {"vms", "DKA0:[a.b]", "c.txt", "DKA0:[a.b]c.txt"},
        {"vms", "DKA0:[a.b]", "../c.txt", "DKA0:[a]c.txt"},
        // clang-format on
    };
    for (auto &c : cases) {
        auto p = Make(c.os);
        // On NT a name starting with one backslash keeps the drive, and ".." cannot climb above
        // \\host\share. On Mac the second leading colon goes up one level.
        p->SetLocal(StrRef(c.dir), StrRef(c.name));
        EXPECT_EQ(std::string(p->Text()), c.want) << c.os << " " << c.dir << " + " << c.name;
    }
}

TEST(PathTest, CanonicalFormsUnderARoot) {
    struct {
        const char *os, *root, *canon, *local;
    } cases[] = {
        // clang-format off
        {"UNIX", "/ws", "a/b.c", "/ws/a/b.c"},
        {"NT", "C:\\ws", "a/b.c", "C:\\ws\\a\\b.c"},
        {"Mac", "Disk:ws", "a/b.c", "Disk:ws:a:b.c"},
        {"vms", "DKA0:[ws]", "a/b.c", "DKA0:[ws.a]b.c"},
        // clang-format on
    };
    for (auto &c : cases) {
        auto p = Make(c.os);
        p->SetCanon(StrRef(c.root), StrRef(c.canon));
        EXPECT_EQ(std::string(p->Text()), c.local) << c.os;
        StrBuf rel;
        // The way back must give the very text that went in; on vms that means taking a out of the
        // brackets and b.c from behind them.
        EXPECT_TRUE(p->GetCanon(StrRef(c.root), rel)) << c.os;
        EXPECT_EQ(std::string(rel.Text()), c.canon) << c.os;
    }
}

TEST(PathTest, ContainmentIsAtComponentBoundaries) {
    struct {
        const char *os, *path, *root;
        // Tells the root itself from a path outside it, as rel is empty for both.
        bool under;
        const char *rel;
    } cases[] = {
        // clang-format off
        {"UNIX", "/a/b", "/a/b", true, ""},
        {"UNIX", "/a/b/c/d", "/a/b", true, "c/d"},
        {"UNIX", "/a/bc", "/a/b", false, ""},
        {"UNIX", "/a", "/a/b", false, ""},
        {"UNIX", "/a/b/../c", "/a/b", false, ""},
        {"UNIX", "/A/b", "/a", false, ""},
        {"UNIX", "a/b", "/a", false, ""},
        {"NT", "c:\\Work\\X", "C:\\work", true, "X"},
        {"NT", "C:\\workx", "C:\\work", false, ""},
        // clang-format on
    };
    // /a/bc begins with the text /a/b but not with its components, and /a/b/../c leads to /a/c, so
    // neither is under. NT ignores case when matching, yet rel keeps the path's own X.
    for (auto &c : cases) {
        auto p = Make(c.os);
        p->Set(c.path);
        StrBuf rel;
        EXPECT_EQ(p->GetCanon(StrRef(c.root), rel), c.under) << c.path << " under " << c.root;
        EXPECT_EQ(std::string(rel.Text()), c.rel) << c.path;
        EXPECT_EQ(p->IsUnder(StrRef(c.root)), c.under);
    }
}

TEST(PathTest, ToParentCutsTheLastComponent) {
    struct {
        const char *os, *path, *parent, *last;
        // False when there is nothing to cut: "/" and the empty path stay as they are. A lone "a"
        // still succeeds and leaves an empty path.
        bool ok;
    } cases[] = {
        // clang-format off
        {"UNIX", "/a/b/c", "/a/b", "c", true},
        {"UNIX", "/a", "/", "a", true},
        {"UNIX", "a", "", "a", true},
        {"UNIX", "/", "/", "", false},
        {"UNIX", "", "", "", false},
        {"NT", "C:\\a\\b", "C:\\a", "b", true},
        {"vms", "DKA0:[a.b]c.txt", "DKA0:[a.b]", "c.txt", true},
        // clang-format on
    };
    for (auto &c : cases) {
        auto p = Make(c.os);
        p->Set(c.path);
        StrBuf last;
        EXPECT_EQ(p->ToParent(&last), c.ok) << c.path;
        EXPECT_EQ(std::string(p->Text()), c.parent) << c.path;
        EXPECT_EQ(std::string(last.Text()), c.last) << c.path;
    }
}

TEST(PathTest, FactoryRefusesUnknownSystems) {
    Error e;
    EXPECT_EQ(PathSys::Create(StrRef("OS9"), &e), nullptr);
    EXPECT_EQ(ErrorText(e), "Don't know how to translate paths for OS 'OS9'!");
    Error ok;
    // The tables say "UNIX"; the lower-case name must be accepted too.
    std::unique_ptr<PathSys> p = PathSys::Create(StrRef("unix"), &ok);
    EXPECT_NE(p, nullptr);
    // With no name given, the rules are the host's, so the expected /r/x holds on a host with
    // slash paths.
    std::unique_ptr<PathSys> local = PathSys::Create();
    local->SetLocal(StrRef("/r"), StrRef("x"));
    EXPECT_EQ(std::string(local->Text()), "/r/x");
    EXPECT_TRUE(local->IsAbsolute());
}

}   // namespace
