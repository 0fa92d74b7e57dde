/*
 * Parses path text in UNIX, NT, classic Mac or VMS style into one common form, edits it there and
 * writes it back in the same style. PathGeneric holds the shared operations; the subclasses supply
 * Parse and Format, with the separator, case rule and drive rule. An edit runs Parse, then
 * Resolve, then Put, which formats the components and replaces the object's text. Nothing parsed
 * is kept between calls, so that text is the whole state. The file system is not consulted: ".."
 * is worked out from the text alone.
 */
#include "sys/pathsys.h"

#include <strings.h>

#include <string>
#include <vector>

namespace {

// A path taken apart: the root text (empty for a relative path), the
// components, and for VMS whether the last one is a file name.
struct Parts {
    // Kept with its closing separator where the path has one, as in "/" or "C:\", so Format can
    // add the first component directly.
    std::string root;
    // Straight from Parse this may still hold "", "." and ".."; Resolve removes them, except for
    // leading ".." in a relative path.
    std::vector<std::string> comps;
    bool absolute = false;
    bool lastIsFile = true;
};

std::string S(const StrPtr &p) { return std::string(p.Text(), (size_t)p.Length()); }

// Yields at least one element and keeps empty ones: "a//b" gives "a", "", "b". The Mac parser
// needs the empties, which can mean a climb there; elsewhere Resolve drops them.
std::vector<std::string> Split(const std::string &s, const char *seps) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (strchr(seps, c)) {
            out.push_back(cur);
            cur.clear();
        } else cur += c;
    }
    out.push_back(cur);
    return out;
}

// Relative "a/../../b" becomes "../b": the first ".." cancels "a", the second finds nothing to
// cancel and is kept. In an absolute path the second is dropped, as nothing lies above the root.
void Resolve(Parts &p) {
    std::vector<std::string> out;
    for (auto &c : p.comps) {
        if (c.empty() || c == ".") continue;
        if (c == "..") {
            if (!out.empty() && out.back() != "..") out.pop_back();
            else if (!p.absolute) out.push_back(c);
            continue;
        }
        out.push_back(c);
    }
    p.comps.swap(out);
}

bool Same(const std::string &a, const std::string &b, bool fold) {
    if (!fold) return a == b;
    return a.size() == b.size() && !strncasecmp(a.data(), b.data(), a.size());
}

class PathGeneric : public PathSys {
public:
    // Both arguments are copied into strings before Put, so either may be this object's own text.
    void SetLocal(const StrPtr &dir, const StrPtr &name) override {
        Parts n = Parse(S(name));
        Parts r;
        if (n.absolute) {
            r = n;
            // On NT, "\tmp\x" set against "C:\work" becomes "C:\tmp\x". On UNIX DriveOf gives "",
            // which leaves the root as "/".
            if (n.root == Sep()) {
                // Rooted without a drive: keep the directory's drive.
                Parts d = Parse(S(dir));
                if (d.absolute) r.root = DriveOf(d.root) + Sep();
            }
        } else {
            r = Parse(S(dir));
            for (auto &c : n.comps) r.comps.push_back(c);
            r.lastIsFile = n.lastIsFile;
            if (n.comps.empty()) r.lastIsFile = false;
        }
        Resolve(r);
        Put(r);
    }
    // canon is split at "/" whatever the style of root. Marking the last component as a file
    // places it after the VMS brackets: "dev:[a]" with "b/c.txt" gives "dev:[a.b]c.txt".
    void SetCanon(const StrPtr &root, const StrPtr &canon) override {
        Parts r = Parse(S(root));
        for (auto &c : Split(S(canon), "/")) r.comps.push_back(c);
        r.lastIsFile = true;
        Resolve(r);
        Put(r);
    }
    // Compares whole components, so "/a/bc" is not below "/a/b". Under root "/a/b", "/a/b/c/d"
    // gives "c/d", and the root itself gives true with rel empty. A false result leaves rel empty
    // too.
    bool GetCanon(const StrPtr &rootText, StrBuf &rel) override {
        Parts me = Parse(S(*this)), root = Parse(S(rootText));
        Resolve(me);
        Resolve(root);
        rel.Clear();
        if (me.absolute != root.absolute || !Same(me.root, root.root, Fold())) return false;
        if (root.comps.size() > me.comps.size()) return false;
        for (size_t i = 0; i < root.comps.size(); ++i)
            if (!Same(me.comps[i], root.comps[i], Fold())) return false;
        for (size_t i = root.comps.size(); i < me.comps.size(); ++i) {
            if (i > root.comps.size()) rel << "/";
            rel.Append(me.comps[i].data(), (int)me.comps[i].size());
        }
        return true;
    }
    // With no component left to remove, the path text stays as it is, last is emptied and the
    // result is false, which can end a climbing loop.
    bool ToParent(StrBuf *last) override {
        Parts p = Parse(S(*this));
        Resolve(p);
        if (p.comps.empty()) {
            if (last) last->Clear();
            return false;
        }
        if (last) last->Set(p.comps.back().data(), (int)p.comps.back().size());
        p.comps.pop_back();
        // What remains ends in a directory, so VMS "dev:[a]f" becomes "dev:[a]" and not "dev:[]a".
        p.lastIsFile = false;
        Put(p);
        return true;
    }
    void Normalise() override {
        Parts p = Parse(S(*this));
        Resolve(p);
        Put(p);
    }
    bool IsAbsolute() const override { return Parse(S(*this)).absolute; }

protected:
    virtual Parts Parse(const std::string &s) const = 0;
    virtual std::string Format(const Parts &p) const = 0;
    virtual const char *Sep() const = 0;
    virtual bool Fold() const { return false; }
    virtual std::string DriveOf(const std::string &) const { return ""; }
    void Put(const Parts &p) {
        std::string s = Format(p);
        StrBuf::Set(s.data(), (int)s.size());
    }
};

class PathUNIX : public PathGeneric {
protected:
    const char *Sep() const override { return "/"; }
    Parts Parse(const std::string &s) const override {
        Parts p;
        if (!s.empty() && s[0] == '/') {
            p.root.assign(1, '/');   // not = "/": g++ 12 at -O3 sees a false overflow
            p.absolute = true;
        }
        p.comps = Split(p.absolute ? s.substr(1) : s, "/");
        return p;
    }
    std::string Format(const Parts &p) const override {
        std::string s = p.root;
        for (size_t i = 0; i < p.comps.size(); ++i) {
            if (i) s += "/";
            s += p.comps[i];
        }
        return s;
    }
};

class PathNT : public PathGeneric {
protected:
    const char *Sep() const override { return "\\"; }
    bool Fold() const override { return true; }
    // Returned without the closing backslash, because SetLocal adds one: "C:\" gives "C:" and
    // "\\host\share\" gives "\\host\share". A bare "\" has no drive and gives "".
    std::string DriveOf(const std::string &root) const override {
        if (root.size() >= 2 && root[1] == ':') return root.substr(0, 2);
        if (root.size() > 2 && root[0] == '\\' && root[1] == '\\') return root.substr(0, root.size() - 1);
        return "";
    }
    Parts Parse(const std::string &in) const override {
        std::string s = in;
        for (char &c : s)
            if (c == '/') c = '\\';
        Parts p;
        size_t start = 0;
        if (s.size() >= 2 && s[0] == '\\' && s[1] == '\\') {
            // \\host\share is the root of a share.
            size_t h = s.find('\\', 2);
            // For "\\host\share" no further backslash is found, so the whole text plus "\" becomes
            // the root and start lands at the end, leaving nothing to split.
            size_t e = h == std::string::npos ? std::string::npos : s.find('\\', h + 1);
            p.root = (e == std::string::npos ? s : s.substr(0, e)) + "\\";
            start = e == std::string::npos ? s.size() : e + 1;
            p.absolute = true;
        } else if (s.size() >= 2 && isalpha((unsigned char)s[0]) && s[1] == ':') {
            // "C:foo" keeps the root "C:" without a backslash, so it is written back as "C:foo"
            // and not as "C:\foo".
            p.root = s.substr(0, 2);
            start = 2;
            if (s.size() > 2 && s[2] == '\\') {
                p.root += "\\";
                start = 3;
            }
            p.absolute = true;
        } else if (!s.empty() && s[0] == '\\') {
            p.root.assign(1, '\\');
            start = 1;
            p.absolute = true;
        }
        p.comps = Split(s.substr(start), "\\");
        return p;
    }
    std::string Format(const Parts &p) const override {
        std::string s = p.root;
        for (size_t i = 0; i < p.comps.size(); ++i) {
            if (i) s += "\\";
            s += p.comps[i];
        }
        // Takes off the backslash that Parse added to a share root, so "\\host\share" comes back
        // unchanged.
        if (p.comps.empty() && s.size() > 2 && s[0] == '\\' && s[1] == '\\') s.pop_back();
        return s;
    }
};

// Classic Mac: "Disk:dir:file"; a leading ":" is relative; "::" climbs.
class PathMac : public PathGeneric {
protected:
    const char *Sep() const override { return ":"; }
    bool Fold() const override { return true; }
    Parts Parse(const std::string &s) const override {
        Parts p;
        std::vector<std::string> parts = Split(s, ":");
        size_t i = 0;
        // Text before the first colon is the disk. A bare "file" has no colon, so it counts as
        // relative and Format writes it as ":file".
        if (s.find(':') != std::string::npos && s[0] != ':') {
            p.root = parts[0] + ":";
            p.absolute = true;
            i = 1;
        } else if (!s.empty() && s[0] == ':') {
            i = 1;
        }
        for (; i < parts.size(); ++i) {
            // An empty component between two colons is the parent.
            if (parts[i].empty()) {
                // The final empty piece only marks a closing colon, as in "Disk:dir:", and is no
                // climb. "Disk:a::b" gives "a", "..", "b" and resolves to "Disk:b".
                if (i + 1 < parts.size()) p.comps.push_back("..");
            } else {
                p.comps.push_back(parts[i]);
            }
        }
        return p;
    }
    std::string Format(const Parts &p) const override {
        std::string s = p.absolute ? p.root : (p.comps.empty() ? "" : ":");
        for (size_t i = 0; i < p.comps.size(); ++i) {
            if (i) s += ":";
            // Writing nothing for ".." makes two colons meet, which Parse reads as a climb: "..",
            // "a" becomes "::a".
            s += p.comps[i] == ".." ? "" : p.comps[i];
        }
        return s;
    }
};

// VMS: "dev:[dir.sub]file"; "[.sub]" is relative.
class PathVMS : public PathGeneric {
protected:
    const char *Sep() const override { return ":"; }
    bool Fold() const override { return true; }
    Parts Parse(const std::string &s) const override {
        Parts p;
        size_t lb = s.find('['), rb = s.find(']');
        size_t colon = s.find(':');
        std::string dirs, file;
        if (colon != std::string::npos && (lb == std::string::npos || colon < lb)) {
            p.root = s.substr(0, colon + 1);
            p.absolute = true;
        }
        size_t after = colon == std::string::npos || (lb != std::string::npos && colon > lb) ? 0 : colon + 1;
        if (lb != std::string::npos && rb != std::string::npos && rb > lb) {
            dirs = s.substr(lb + 1, rb - lb - 1);
            file = s.substr(rb + 1);
            // A leading dot marks a relative directory and is stripped. Without a device, "[a]" is
            // absolute, while "[-.a]" and "[]" stay relative.
            if (!dirs.empty() && dirs[0] == '.') dirs = dirs.substr(1);
            else if (!p.absolute) p.absolute = !dirs.empty() && dirs[0] != '-';
            // Stands in for the missing device, so "[a]" and "dev:[a]" have different roots in
            // GetCanon. Format leaves it out again.
            if (p.absolute && p.root.empty()) p.root.assign(1, '[');
        } else {
            // No brackets: a relative name, "/" separated parts allowed.
            for (auto &c : Split(s.substr(after), "/")) p.comps.push_back(c);
            p.lastIsFile = true;
            return p;
        }
        for (auto &c : Split(dirs, ".")) p.comps.push_back(c == "-" ? ".." : c);
        if (!file.empty()) p.comps.push_back(file);
        p.lastIsFile = !file.empty();
        return p;
    }
    // The relative name "a/b/f" comes out as "[.a.b]f": two directories inside the brackets, the
    // file after them. With lastIsFile false all three would go inside.
    std::string Format(const Parts &p) const override {
        size_t ndir = p.comps.size() - (p.lastIsFile && !p.comps.empty() ? 1 : 0);
        std::string s = p.root == "[" ? "" : p.root;
        if (ndir || p.absolute) {
            s += p.absolute ? "[" : "[.";
            for (size_t i = 0; i < ndir; ++i) {
                if (i) s += ".";
                s += p.comps[i] == ".." ? "-" : p.comps[i];
            }
            s += "]";
        }
        if (ndir < p.comps.size()) s += p.comps.back();
        return s;
    }
};

}   // namespace

std::unique_ptr<PathSys> PathSys::Create() { return std::make_unique<PathUNIX>(); }

// Names match whole but without regard to case, so "LINUX" is found. An unknown name sets the
// Error and returns null, which the caller must check before use.
std::unique_ptr<PathSys> PathSys::Create(const StrPtr &os, Error *e) {
    static const struct {
        const char *name;
        int kind;
    } table[] = {
        // clang-format off
        {"UNIX", 0}, {"Linux", 0}, {"Darwin", 0}, {"MACOSX", 0}, {"Cygwin", 0},
        {"NT", 1}, {"NT386", 1}, {"NTX64", 1}, {"Windows", 1},
        {"Mac", 2}, {"MACOS", 2},
        {"vms", 3},
        // clang-format on
    };
    for (auto &t : table) {
        if (strcasecmp(t.name, S(os).c_str())) continue;
        switch (t.kind) {
        case 0: return std::make_unique<PathUNIX>();
        case 1: return std::make_unique<PathNT>();
        case 2: return std::make_unique<PathMac>();
        default: return std::make_unique<PathVMS>();
        }
    }
    e->Set(MsgPath::UnknownOs) << os;
    return nullptr;
}
