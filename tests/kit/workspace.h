// A client workspace on disk for the protocol test client: what a client
// does with the server's file requests.
//
//   Deliveries   Open (a handle: a temporary file beside the target, made
//                with O_EXCL), Write (appends; gzip-inflates when the type
//                code's delivery flag is "1"), Close (with commit: checks
//                the digest when one came, converts line ends of text kinds
//                for "win"/"mac" clients, renames into place, applies perms
//                and time; without commit: discards)
//   Delete, Chmod, Move
//   Reading      for uploads: the bytes as the server must get them (line
//                ends made "\n" again, a symlink as its target), with their
//                MD5 digest as 32 upper-case hex digits
//   DetectType   the full type name a client finds for a file: "text",
//                "binary", "symlink", with "x" before text and binary when
//                the file is executable
//
// Paths: an absolute path is used as given; a relative one is taken under
// the root. With confinement on (the default), a path that leads outside
// the root (by "..", an absolute path elsewhere, or a directory on the way
// that is a symbolic link out of the root) is refused, so a faulty server
// cannot write, delete or chmod outside the test's directory. Each
// directory on the way is looked up in full (realpath) once, then only
// checked to be still the same directory.
//
// The client type code is three characters: the kind (hex digit of the
// type bits 16-19, or "G" plus that number for the newer Unicode kinds),
// the line-end form ("0" local, "1" unix, "2" mac, "3" win, "4" share) and
// the compressed-delivery flag ("1": the bytes are gzip).
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace kit {

std::string Md5Hex(std::string_view bytes);   // 32 upper-case hex digits
// The digest a request's "digestType" asks for: "GitText" and "GitBinary"
// the git blob id of the bytes, "sha256" their SHA-256 (both lower-case
// hex); no type (empty) the MD5 of Md5Hex.
std::string DigestHex(std::string_view bytes, const std::string &digestType);
// Digests compare without regard to case.
bool SameDigest(const std::string &a, const std::string &b);

struct ClientType {
    int kind = 0;           // type bits 16-19 (0 text, 1 binary, 4 symlink, 8 unicode ...; bit 1 executable)
    bool newKind = false;   // the "G" form (utf8, utf16)
    char lineEnd = '0';
    bool gzip = false;

    bool Executable() const { return kind & 2; }
    bool Symlink() const { return !newKind && (kind & ~2) == 4; }
    bool Texty() const { return newKind || (kind & ~2) == 0 || (kind & ~2) == 8; }
};
// False for a code that is not three valid characters.
bool ParseClientType(std::string_view code, ClientType *t);

struct DeliveryInfo {
    std::string path;
    std::string perms;        // "rw" or "ro" (empty: leave as created)
    std::string type;         // client type code
    std::string digest;       // expected MD5 of the contents, or empty
    long long modTime = -1;   // -1: leave the time
    bool noClobber = false;
};

class Workspace {
public:
    explicit Workspace(std::string root, bool confine = true);
    ~Workspace();
    Workspace(const Workspace &) = delete;
    Workspace &operator=(const Workspace &) = delete;

    const std::string &Root() const { return root; }
    // The path as the workspace uses it, or empty with the reason.
    std::string Resolve(std::string_view path, std::string *why) const;
    // How many directories Resolve has looked up in full so far.
    int FullLookups() const { return fullLookups; }
    // Anything may have changed the directories since (the client calls it
    // at each command's start).
    void ForgetLookups();

    bool Open(const std::string &handle, const DeliveryInfo &d, std::string *why);
    bool Write(const std::string &handle, std::string_view data, std::string *why);
    bool Close(const std::string &handle, bool commit, std::string *why);
    bool HasHandle(const std::string &handle) const { return open.count(handle) != 0; }

    bool Delete(std::string_view path, bool rmdirs, bool preserveCwd, bool noClobber, std::string *why);
    bool Chmod(std::string_view path, const std::string &perms, const std::string &type, std::string *why);
    // Rewrites a file from one character set to another (the server's
    // names), then sets its permissions ("rw", "ro" or empty: as it was).
    bool Convert(std::string_view path, const std::string &from, const std::string &to, const std::string &perms,
                 std::string *why);
    // A rename within the workspace: the new directories are made, and
    // with rmdirs the directories the move emptied are removed. An
    // existing file at the new path is replaced only with replace.
    bool Move(std::string_view from, std::string_view to, bool rmdirs, bool replace, std::string *why);
    // Upload bytes of a file as the server must receive them.
    bool ReadForUpload(std::string_view path, const std::string &type, std::string *bytes, long long *modTime,
                       std::string *why) const;
    bool DetectType(std::string_view path, long long maxTextSize, long long scanSize, std::string *type,
                    std::string *why) const;

    // Test conveniences: a file under the root (directories made), its bytes.
    bool Put(std::string_view rel, std::string_view bytes, int mode = 0644);
    std::string Get(std::string_view rel) const;
    bool Exists(std::string_view rel) const;

private:
    struct Pending;
    std::string root;
    bool confine;
    std::map<std::string, std::unique_ptr<Pending>> open;
    // Directories found inside the root, by the device and inode their
    // path led to then; forgotten whenever this workspace deletes, moves
    // or makes a link, and at each command's start.
    mutable std::map<std::string, std::pair<dev_t, ino_t>> checkedDirs;
    mutable std::string realRoot;
    mutable bool rootKnown = false;
    mutable int fullLookups = 0;
};

// "YYYY/MM/DD hh:mm:ss" in local time: the date form the server reads.
std::string FormatDate(long long t);

}   // namespace kit
