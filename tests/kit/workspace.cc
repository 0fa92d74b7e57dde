/*
 * Keeps a directory tree on disk the way a client does under server requests. A delivery runs
 * Open, zero or more Write calls, then Close: Open makes a temporary file beside the target, Write
 * inflates, hashes and converts the bytes into it, and Close checks the digest and renames it into
 * place. The state between those calls is a Pending object held in the open map under the handle,
 * and destroying it discards the transfer. Methods that take a path first pass it through Resolve,
 * which applies the confinement and caches the directories it has checked.
 */
#include "kit/workspace.h"

#include <fcntl.h>
#include <iconv.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace kit {

namespace {

std::string Hex(const unsigned char *p, unsigned n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (unsigned i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Reads errno, so it must run before another library call can overwrite the value.
std::string SysWhy(const char *op, const std::string &path) {
    return std::string(op) + ": " + path + ": " + strerror(errno);
}

// Lexically normal absolute form: no ".", "..", empty components.
std::string Normal(const std::string &abs) {
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= abs.size()) {
        size_t sl = abs.find('/', at);
        if (sl == std::string::npos) sl = abs.size();
        std::string c = abs.substr(at, sl - at);
        if (c == "..") {
            // A ".." at the top is dropped, as the system does at "/": "/a/./b/../c" gives "/a/c"
            // and "/../x" gives "/x".
            if (!parts.empty()) parts.pop_back();
        } else if (!c.empty() && c != ".") {
            parts.push_back(c);
        }
        at = sl + 1;
    }
    std::string out;
    for (const auto &p : parts) out += "/" + p;
    return out.empty() ? "/" : out;
}

// "/a/b" gives "/a", and both "/a" and "/" give "/". Since "/" is its own parent, loops that climb
// with this must test for it.
std::string Parent(const std::string &path) {
    size_t sl = path.rfind('/');
    if (sl == std::string::npos || sl == 0) return "/";
    return path.substr(0, sl);
}

// Climbs by recursion to the nearest existing ancestor, then makes the missing directories on the
// way back down. Because of lstat, a symbolic link found at that ancestor counts as "not a
// directory".
bool MakeDirs(const std::string &dir, std::string *why) {
    struct stat st;
    if (lstat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        *why = dir + " is not a directory";
        return false;
    }
    if (dir != "/" && !MakeDirs(Parent(dir), why)) return false;
    // EEXIST is accepted because another process may have made the directory since the lstat.
    if (mkdir(dir.c_str(), 0755) && errno != EEXIST) {
        *why = SysWhy("mkdir", dir);
        return false;
    }
    return true;
}

// Gives 0444 for "ro" and 0644 for other values; with exec these become 0555 and 0755.
mode_t ModeFor(const std::string &perms, bool exec) {
    mode_t m = perms == "ro" ? 0444 : 0644;
    if (exec) m |= 0111;
    return m;
}

bool WriteAllFd(int fd, const char *p, size_t n) {
    while (n) {
        // write may take only part of the bytes or be interrupted by a signal, so the loop goes on
        // from where it stopped.
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

// "\r\n" (and, for "mac", a lone "\r") back to "\n".
std::string ToUnixLineEnds(std::string_view in, char lineEnd) {
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        // Only a "\r" directly before "\n" is dropped here; a lone one stays unless lineEnd is
        // '2'.
        if (in[i] == '\r' && i + 1 < in.size() && in[i + 1] == '\n' && lineEnd != '2') continue;
        if (in[i] == '\r' && lineEnd == '2') {
            out += '\n';
            continue;
        }
        out += in[i];
    }
    return out;
}

}   // namespace

std::string Md5Hex(std::string_view bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_md5(), nullptr);
    return Hex(md, n);
}

// An empty type means MD5 in upper case. A type other than "sha256" falls to the git blob form, so
// misspelled names are not reported.
std::string DigestHex(std::string_view bytes, const std::string &digestType) {
    if (digestType.empty()) return Md5Hex(bytes);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    std::string lower;
    if (digestType == "sha256") {
        EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
    } else {
        // A git blob: the header "blob <length>" and a NUL before the bytes.
        std::string object = "blob " + std::to_string(bytes.size());
        // Pushed as a character because appending the literal "\0" would add nothing. The bytes
        // "hello" are hashed as "blob 5", a NUL, then "hello".
        object.push_back('\0');
        object.append(bytes);
        EVP_Digest(object.data(), object.size(), md, &n, EVP_sha1(), nullptr);
    }
    for (char ch : Hex(md, n)) lower += (char)tolower((unsigned char)ch);
    return lower;
}

bool SameDigest(const std::string &a, const std::string &b) {
    return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

std::string FormatDate(long long t) {
    time_t tt = (time_t)t;
    struct tm tm;
    localtime_r(&tt, &tm);
    char buf[64];
    snprintf(buf, sizeof(buf), "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// Fills *t as it goes, so a false return can leave it partly changed, and newKind is set but not
// cleared: pass a fresh ClientType. Code "231" gives kind 2, line end '3' and gzip.
bool ParseClientType(std::string_view code, ClientType *t) {
    if (code.size() != 3) return false;
    char k = code[0];
    if (k >= '0' && k <= '9') t->kind = k - '0';
    else if (k >= 'a' && k <= 'f') t->kind = k - 'a' + 10;
    else if (k >= 'A' && k <= 'F') t->kind = k - 'A' + 10;
    else if (k >= 'G' && k <= 'V') {
        // Hex digits end at "F", so "G" to "V" carry the sixteen kinds again: "K" is kind 4 with
        // newKind set.
        t->kind = k - 'G';
        t->newKind = true;
    } else {
        return false;
    }
    if (code[1] < '0' || code[1] > '4') return false;
    t->lineEnd = code[1];
    if (code[2] != '0' && code[2] != '1') return false;
    t->gzip = code[2] == '1';
    return true;
}

// One delivery in progress. It owns the descriptor, the temporary file, the digest context and the
// inflater, so each early return in Open or Close cleans up by letting it go. A non-empty tmp
// means there is still a file to remove.
struct Workspace::Pending {
    DeliveryInfo info;
    ClientType type;
    std::string target;
    std::string tmp;
    int fd = -1;
    std::string linkTarget;   // symlinks collect their target here
    EVP_MD_CTX *md = nullptr;
    z_stream *inflater = nullptr;
    bool inflateDone = false;

    ~Pending() {
        if (fd >= 0) close(fd);
        if (!tmp.empty()) unlink(tmp.c_str());
        if (md) EVP_MD_CTX_free(md);
        if (inflater) {
            inflateEnd(inflater);
            delete inflater;
        }
    }

    // Plain bytes of the file as the server holds them.
    bool Take(std::string_view plain, std::string *why) {
        // The digest covers the bytes before line-end conversion, since the expected digest
        // describes the contents as the server holds them.
        EVP_DigestUpdate(md, plain.data(), plain.size());
        if (type.Symlink()) {
            linkTarget.append(plain);
            return true;
        }
        std::string conv;
        std::string_view out = plain;
        // Each "\n" is converted on its own, so it does not matter where the data was cut into
        // chunks. For '3', "a\nb" is written as "a\r\nb"; for '2', as "a\rb".
        if (type.Texty() && (type.lineEnd == '2' || type.lineEnd == '3')) {
            for (char c : plain) {
                if (c == '\n') conv += type.lineEnd == '3' ? "\r\n" : "\r";
                else conv += c;
            }
            out = conv;
        }
        if (!WriteAllFd(fd, out.data(), out.size())) {
            *why = SysWhy("write", tmp);
            return false;
        }
        return true;
    }

    // Passes plain data straight to Take, or inflates it first in pieces of up to 64 KiB. The
    // inflater keeps its state between calls, so the compressed stream may be split at arbitrary
    // points.
    bool Feed(std::string_view data, std::string *why) {
        if (!inflater) return Take(data, why);
        if (data.empty()) return true;
        if (inflateDone) {
            *why = "data after the end of the compressed stream of " + info.path;
            return false;
        }
        char buf[65536];
        inflater->next_in = (Bytef *)const_cast<char *>(data.data());
        inflater->avail_in = (uInt)data.size();
        // A full output buffer (avail_out 0) means inflate may still hold output although its
        // input is used up, so the loop must run again or those bytes would be late or lost.
        while (inflater->avail_in > 0 || inflater->avail_out == 0) {
            inflater->next_out = (Bytef *)buf;
            inflater->avail_out = sizeof(buf);
            int r = inflate(inflater, Z_NO_FLUSH);
            if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) {
                *why = "bad compressed data for " + info.path;
                return false;
            }
            if (!Take(std::string_view(buf, sizeof(buf) - inflater->avail_out), why)) return false;
            // The stream must end exactly where the data ends; leftover bytes here, or a later
            // non-empty Feed, fail the transfer.
            if (r == Z_STREAM_END) {
                inflateDone = true;
                if (inflater->avail_in) {
                    *why = "data after the end of the compressed stream of " + info.path;
                    return false;
                }
                break;
            }
            // No progress was possible without more input, which is normal between chunks. Close
            // finds out whether the stream really ended.
            if (r == Z_BUF_ERROR) break;
        }
        return true;
    }
};

// Normal treats the root as absolute: "/t/ws/" becomes "/t/ws", while a relative "ws" becomes
// "/ws" and is not taken from the current directory.
Workspace::Workspace(std::string r, bool c) : root(Normal(r)), confine(c) {}

// Defined here, where Pending is complete, because the map's unique_ptr must be able to delete it.
// Deliveries still open are discarded with their temporary files.
Workspace::~Workspace() = default;

// Checks confinement twice: first on the text of the normalised path, then on where its nearest
// existing directory really leads. The last component is not followed, so a link itself can be
// deleted or replaced even if it points elsewhere.
std::string Workspace::Resolve(std::string_view path, std::string *why) const {
    if (path.empty()) {
        *why = "empty path";
        return "";
    }
    std::string p(path);
    std::string abs = Normal(p[0] == '/' ? p : root + "/" + p);
    if (!confine || abs == root) return abs;
    // The slash after the root matters: without it "/t/ws2/f" would pass for the root "/t/ws". The
    // root "/" is a special case because no normal path starts with "//".
    if (abs.rfind(root == "/" ? "/" : root + "/", 0) != 0) {
        *why = p + " is outside the workspace " + root;
        return "";
    }
    // A directory on the way may be a symbolic link the server delivered
    // earlier: the nearest existing directory must really lie in the root.
    // Each directory is looked up in full once; after that it passes while
    // its path still leads to the same directory, not a link (a link put
    // on the way leads elsewhere).
    std::string dir = Parent(abs);
    // The path lies under the root, so the climb meets the root before "/". When it stops at
    // another directory, st describes that directory, and the cache test and insertion below rely
    // on this.
    struct stat st;
    while (dir != root && dir != "/" && lstat(dir.c_str(), &st) != 0) dir = Parent(dir);
    if (dir == root) return abs;
    auto seen = checkedDirs.find(dir);
    // st comes from lstat, so a symbolic link fails S_ISDIR and gets the full lookup each time,
    // even one that stays inside the root.
    if (seen != checkedDirs.end() && S_ISDIR(st.st_mode) && seen->second.first == st.st_dev &&
        seen->second.second == st.st_ino)
        return abs;
    // The root's own path may run through a link, so real paths must be compared with its real
    // path. That is found once and kept, also across ForgetLookups.
    if (!rootKnown) {
        char rr[PATH_MAX];
        if (!realpath(root.c_str(), rr)) return abs;
        realRoot = rr;
        rootKnown = true;
    }
    char real[PATH_MAX];
    ++fullLookups;
    // A dangling link passes the lstat above but fails here, so a path through it is refused.
    if (!realpath(dir.c_str(), real)) {
        *why = SysWhy("realpath", dir);
        return "";
    }
    const std::string r = real;
    if (r != realRoot && r.rfind(realRoot == "/" ? "/" : realRoot + "/", 0) != 0) {
        *why = p + " is outside the workspace " + root + " (through " + dir + ")";
        return "";
    }
    checkedDirs[dir] = {st.st_dev, st.st_ino};
    return abs;
}

void Workspace::ForgetLookups() { checkedDirs.clear(); }

bool Workspace::Open(const std::string &handle, const DeliveryInfo &d, std::string *why) {
    // Opening a handle again discards the delivery it held, temporary file included, even if the
    // new Open then fails.
    open.erase(handle);
    auto pd = std::make_unique<Pending>();
    pd->info = d;
    // An empty type counts as "010": kind 0, line end '1', not compressed.
    if (!ParseClientType(d.type.empty() ? "010" : d.type, &pd->type)) {
        *why = "bad client type '" + d.type + "' for " + d.path;
        return false;
    }
    pd->target = Resolve(d.path, why);
    if (pd->target.empty()) return false;
    struct stat st;
    if (lstat(pd->target.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            *why = pd->target + " is a directory";
            return false;
        }
        // Only a regular file with the owner's write bit blocks the delivery; a read-only file or
        // a symbolic link is replaced.
        if (d.noClobber && S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR)) {
            *why = "Can't clobber writable file " + pd->target;
            return false;
        }
    }
    if (!MakeDirs(Parent(pd->target), why)) return false;
    // Made in the target's directory so that the final rename stays on one filesystem. mkstemp
    // needs the six trailing X's and writes the chosen name back into tmp.
    pd->tmp = Parent(pd->target) + "/.q9tmp.XXXXXX";
    pd->fd = mkstemp(pd->tmp.data());
    if (pd->fd < 0) {
        *why = SysWhy("mkstemp", pd->tmp);
        // No file was made, so the destructor must not try to unlink the name.
        pd->tmp.clear();
        return false;
    }
    pd->md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(pd->md, EVP_md5(), nullptr);
    if (pd->type.gzip) {
        pd->inflater = new z_stream{};
        // 15 is the largest window, and adding 32 makes zlib detect a gzip or zlib header by
        // itself.
        if (inflateInit2(pd->inflater, 15 + 32) != Z_OK) {
            *why = "inflateInit2 failed";
            return false;
        }
    }
    // The handle is registered only after the steps above succeed; until then a return destroys pd
    // and removes the temporary file.
    open[handle] = std::move(pd);
    return true;
}

bool Workspace::Write(const std::string &handle, std::string_view data, std::string *why) {
    auto it = open.find(handle);
    if (it == open.end()) {
        *why = "write to a handle not open: " + handle;
        return false;
    }
    if (!it->second->Feed(data, why)) {
        // A failed Write ends the delivery, so a later Write or Close on this handle reports that
        // it is not open.
        open.erase(it);
        return false;
    }
    return true;
}

bool Workspace::Close(const std::string &handle, bool commit, std::string *why) {
    auto it = open.find(handle);
    if (it == open.end()) {
        *why = "close of a handle not open: " + handle;
        return false;
    }
    // Taken out of the map first, so the handle is gone whatever the result, and an early return
    // discards the temporary file through the destructor.
    std::unique_ptr<Pending> pd = std::move(it->second);
    open.erase(it);
    if (!commit) return true;
    // Also catches a compressed delivery that received no data at all.
    if (pd->inflater && !pd->inflateDone) {
        *why = "compressed data of " + pd->info.path + " cut short";
        return false;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(pd->md, md, &n);
    std::string got = Hex(md, n);
    if (!pd->info.digest.empty() && strcasecmp(got.c_str(), pd->info.digest.c_str()) != 0) {
        *why = pd->info.path + " corrupted during transfer " + got + " vs " + pd->info.digest;
        return false;
    }
    // close can report a delayed write error, so it is checked before the file goes into place. fd
    // becomes -1 either way, because closing it again could hit a reused number.
    if (close(pd->fd)) {
        pd->fd = -1;
        *why = SysWhy("close", pd->tmp);
        return false;
    }
    pd->fd = -1;
    // A symbolic link takes over the temporary name, since symlink cannot replace an existing
    // file. Other files get their mode before the rename; with empty perms they keep the 0600 of
    // mkstemp.
    if (pd->type.Symlink()) {
        // The new link may change where a checked path leads.
        checkedDirs.clear();
        std::string target = pd->linkTarget;
        // One trailing newline is not part of the target: "dir/f\n" links to "dir/f".
        if (!target.empty() && target.back() == '\n') target.pop_back();
        unlink(pd->tmp.c_str());
        if (symlink(target.c_str(), pd->tmp.c_str())) {
            *why = SysWhy("symlink", pd->tmp);
            return false;
        }
    } else if (!pd->info.perms.empty() && chmod(pd->tmp.c_str(), ModeFor(pd->info.perms, pd->type.Executable()))) {
        *why = SysWhy("chmod", pd->tmp);
        return false;
    }
    // Replaces an existing target in one step, so a reader sees the old file or the new one, not a
    // partial one.
    if (rename(pd->tmp.c_str(), pd->target.c_str())) {
        *why = SysWhy("rename", pd->target);
        return false;
    }
    // The temporary name no longer exists, so the destructor has nothing to unlink.
    pd->tmp.clear();
    if (pd->info.modTime >= 0) {
        struct timespec ts[2];
        ts[0].tv_sec = ts[1].tv_sec = (time_t)pd->info.modTime;
        ts[0].tv_nsec = ts[1].tv_nsec = 0;
        // Sets the time of a link itself, not of what it points to. A failure here returns false
        // with the new file already in place.
        if (utimensat(AT_FDCWD, pd->target.c_str(), ts, AT_SYMLINK_NOFOLLOW)) {
            *why = SysWhy("utimensat", pd->target);
            return false;
        }
    }
    return true;
}

bool Workspace::Delete(std::string_view path, bool rmdirs, bool preserveCwd, bool noClobber, std::string *why) {
    std::string p = Resolve(path, why);
    if (p.empty()) return false;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) return true;   // already gone
    if (S_ISDIR(st.st_mode)) {
        *why = p + " is a directory";
        return false;
    }
    if (noClobber && S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR)) {
        *why = "Can't clobber writable file " + p;
        return false;
    }
    if (unlink(p.c_str())) {
        *why = SysWhy("unlink", p);
        return false;
    }
    checkedDirs.clear();
    if (rmdirs) {
        char cwd[4096];
        // Without preserveCwd, keep is empty and matches no directory.
        std::string keep = preserveCwd && getcwd(cwd, sizeof(cwd)) ? Normal(cwd) : "";
        // Climbs until rmdir fails, normally because a directory is not empty. With root "/r",
        // deleting "/r/a/b/f" tries "/r/a/b", then "/r/a", and stops at "/r".
        for (std::string d = Parent(p); d != root && d != "/" && d != keep; d = Parent(d))
            if (rmdir(d.c_str())) break;
    }
    return true;
}

bool Workspace::Move(std::string_view from, std::string_view to, bool rmdirs, bool replace, std::string *why) {
    std::string f = Resolve(from, why);
    if (f.empty()) return false;
    std::string t = Resolve(to, why);
    if (t.empty()) return false;
    struct stat st;
    if (lstat(f.c_str(), &st) != 0) {
        *why = SysWhy("stat", f);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        *why = f + " is a directory";
        return false;
    }
    // A client moves a file over one it already has only when told to.
    if (!replace && f != t && lstat(t.c_str(), &st) == 0) {
        *why = t + " already exists";
        return false;
    }
    if (!MakeDirs(Parent(t), why)) return false;
    // rename keeps the bytes and the mode bits, the execute bit among them.
    if (rename(f.c_str(), t.c_str())) {
        *why = SysWhy("rename", f);
        return false;
    }
    checkedDirs.clear();
    // Removes emptied parents as Delete does, but without sparing the current directory.
    if (rmdirs)
        for (std::string d = Parent(f); d != root && d != "/"; d = Parent(d))
            if (rmdir(d.c_str())) break;
    return true;
}

bool Workspace::Chmod(std::string_view path, const std::string &perms, const std::string &type, std::string *why) {
    std::string p = Resolve(path, why);
    if (p.empty()) return false;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) {
        *why = SysWhy("stat", p);
        return false;
    }
    // chmod would follow the link and change its target, so a link is left alone and counts as
    // done.
    if (S_ISLNK(st.st_mode)) return true;
    ClientType t;
    // If the type does not parse, the file's present owner execute bit decides.
    bool exec = ParseClientType(type, &t) ? t.Executable() : (st.st_mode & S_IXUSR) != 0;
    if (chmod(p.c_str(), ModeFor(perms, exec))) {
        *why = SysWhy("chmod", p);
        return false;
    }
    return true;
}

bool Workspace::ReadForUpload(std::string_view path, const std::string &type, std::string *bytes, long long *modTime,
                              std::string *why) const {
    std::string p = Resolve(path, why);
    if (p.empty()) return false;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) {
        *why = SysWhy("stat", p);
        return false;
    }
    *modTime = (long long)st.st_mtime;
    bytes->clear();
    if (S_ISLNK(st.st_mode)) {
        // readlink adds no NUL and cuts off silently at the buffer's size, so there is room beyond
        // st_size and the returned length is used.
        std::vector<char> buf((size_t)st.st_size + 256);
        ssize_t n = readlink(p.c_str(), buf.data(), buf.size());
        if (n < 0) {
            *why = SysWhy("readlink", p);
            return false;
        }
        bytes->assign(buf.data(), (size_t)n);
        return true;
    }
    if (!S_ISREG(st.st_mode)) {
        *why = p + " is not a regular file";
        return false;
    }
    FILE *f = fopen(p.c_str(), "rb");
    if (!f) {
        *why = SysWhy("open", p);
        return false;
    }
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) bytes->append(buf, n);
    bool bad = ferror(f);
    fclose(f);
    if (bad) {
        *why = SysWhy("read", p);
        return false;
    }
    ClientType t;
    // Only '2', '3' and '4' need conversion; an unreadable type code sends the bytes unchanged.
    // With '3', "a\r\nb" goes up as "a\nb".
    if (ParseClientType(type, &t) && t.Texty() && t.lineEnd != '0' && t.lineEnd != '1')
        *bytes = ToUnixLineEnds(*bytes, t.lineEnd);
    return true;
}

bool Workspace::DetectType(std::string_view path, long long maxTextSize, long long scanSize, std::string *type,
                           std::string *why) const {
    std::string p = Resolve(path, why);
    if (p.empty()) return false;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) {
        *why = p + " - file(s) not found.";
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        *type = "symlink";
        return true;
    }
    if (!S_ISREG(st.st_mode)) {
        *why = p + " is not a regular file";
        return false;
    }
    FILE *f = fopen(p.c_str(), "rb");
    if (!f) {
        *why = SysWhy("open", p);
        return false;
    }
    size_t want = scanSize > 0 ? (size_t)scanSize : 65536;
    std::string head(want, '\0');
    size_t n = fread(head.data(), 1, want, f);
    fclose(f);
    // Cut to the bytes really read, or the NUL padding would make a short file look binary.
    head.resize(n);
    bool binary = maxTextSize > 0 && (long long)st.st_size > maxTextSize;
    // The unsigned type keeps bytes from 128 up out of the control range, so UTF-8 text stays
    // text. An empty file is text as well.
    for (unsigned char c : head)
        if (c == 0 || (c < 32 && c != '\n' && c != '\r' && c != '\t' && c != '\f' && c != '\b' && c != 27)) {
            binary = true;
            break;
        }
    *type = std::string(st.st_mode & S_IXUSR ? "x" : "") + (binary ? "binary" : "text");
    return true;
}

bool Workspace::Put(std::string_view rel, std::string_view bytes, int mode) {
    std::string why;
    std::string p = Resolve(rel, &why);
    if (p.empty() || !MakeDirs(Parent(p), &why)) return false;
    // Removing the old entry first lets Put replace a read-only file, and keeps it from writing
    // through a symbolic link.
    unlink(p.c_str());
    // The "::" is needed because the member map named open hides the system call.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = WriteAllFd(fd, bytes.data(), bytes.size());
    // close stands first in the expression so that it runs even after a failed write.
    ok = close(fd) == 0 && ok;
    return ok && chmod(p.c_str(), (mode_t)mode) == 0;
}

// Returns an empty string for a refused, missing or unreadable file as well as for an empty one;
// Exists tells some of these apart.
std::string Workspace::Get(std::string_view rel) const {
    std::string why;
    std::string p = Resolve(rel, &why);
    std::string out;
    FILE *f = p.empty() ? nullptr : fopen(p.c_str(), "rb");
    if (!f) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

bool Workspace::Exists(std::string_view rel) const {
    std::string why;
    std::string p = Resolve(rel, &why);
    struct stat st;
    return !p.empty() && lstat(p.c_str(), &st) == 0;
}

}   // namespace kit

namespace kit {

namespace {

// The C library's name of a server character-set name.
std::string IconvName(const std::string &name) {
    static const std::pair<const char *, const char *> names[] = {
        {"utf8", "UTF-8"},           {"utf8-bom", "UTF-8"},         {"utf8unchecked", "UTF-8"},
        {"iso8859-1", "ISO-8859-1"}, {"iso8859-15", "ISO-8859-15"}, {"iso8859-5", "ISO-8859-5"},
        {"iso8859-7", "ISO-8859-7"}, {"iso8859-2", "ISO-8859-2"},   {"shiftjis", "SHIFT_JIS"},
        {"eucjp", "EUC-JP"},         {"winansi", "CP1252"},         {"macosroman", "MACINTOSH"},
        {"koi8-r", "KOI8-R"},        {"utf16le", "UTF-16LE"},       {"utf16be", "UTF-16BE"},
        {"utf16", "UTF-16"},         {"utf32le", "UTF-32LE"},       {"utf32be", "UTF-32BE"},
    };
    for (const auto &[server, lib] : names)
        if (name == server) return lib;
    // Names not in the table go to iconv in upper case, "cp1251" as "CP1251", and iconv_open
    // decides whether they are known.
    std::string up;
    for (char ch : name) up += (char)toupper((unsigned char)ch);
    return up;
}

}   // namespace

bool Workspace::Convert(std::string_view path, const std::string &from, const std::string &to, const std::string &perms,
                        std::string *why) {
    std::string p = Resolve(path, why);
    if (p.empty()) return false;
    FILE *in = fopen(p.c_str(), "rb");
    if (!in) {
        *why = "cannot read " + p + ": " + strerror(errno);
        return false;
    }
    std::string bytes;
    char buf[8192];
    // The file is read whole so that one iconv call sees it and no multi-byte character is split
    // between calls.
    for (size_t n; (n = fread(buf, 1, sizeof buf, in)) > 0;) bytes.append(buf, n);
    fclose(in);
    iconv_t cd = iconv_open(IconvName(to).c_str(), IconvName(from).c_str());
    if (cd == (iconv_t)-1) {
        *why = "no conversion from " + from + " to " + to;
        return false;
    }
    // Four bytes out for each byte in covers single-byte text going to UTF-32, with 16 more for a
    // byte order mark: 10 bytes get 56.
    std::string out(bytes.size() * 4 + 16, '\0');
    char *src = bytes.data(), *dst = out.data();
    size_t left = bytes.size(), room = out.size();
    const size_t r = iconv(cd, &src, &left, &dst, &room);
    iconv_close(cd);
    // Bad or incomplete input and lack of room end here, before the file has been touched.
    if (r == (size_t)-1) {
        *why = "cannot convert " + p + " from " + from + " to " + to;
        return false;
    }
    out.resize(out.size() - room);
    struct stat st;
    const mode_t mode = stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    // The owner's write bit is added so that a read-only file can be opened for writing: 0444
    // becomes 0644 for the moment.
    chmod(p.c_str(), mode | 0200);
    FILE *o = fopen(p.c_str(), "wb");
    if (!o || fwrite(out.data(), 1, out.size(), o) != out.size()) {
        if (o) fclose(o);
        *why = "cannot write " + p;
        return false;
    }
    fclose(o);
    // Starts from the mode before that change, so empty perms restore it. "ro" clears the three
    // write bits, 0755 to 0555; "rw" adds only the owner's.
    mode_t want = mode;
    if (perms == "rw") want = mode | 0200;
    else if (perms == "ro") want = mode & ~0222;
    chmod(p.c_str(), want);
    return true;
}

}   // namespace kit
