/*
 * Works out where per-user files live and keeps small tab-separated tables in such files: tickets
 * keyed by address and user, fingerprints keyed by address. A lookup loads the file again and
 * searches the parsed entries. A change locks the file, reads it afresh, edits one entry and
 * renames a complete new file over the old one.
 */
#include "sys/ticketfile.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sys/enviro.h"

// ---- HomeFiles ----------------------------------------------------------------

void HomeFiles::HomeDirectory(StrBuf *out) {
    out->Clear();
    const char *h = getenv("HOME");
    if (h && *h) {
        out->Set(h);
        return;
    }
    struct passwd pw, *res = nullptr;
    char buf[4096];
    // Without a usable HOME the password database decides, by real user id; if that fails too, out
    // stays empty.
    if (getpwuid_r(getuid(), &pw, buf, sizeof(buf), &res) == 0 && res && res->pw_dir) out->Set(res->pw_dir);
}

void HomeFiles::CurrentDirectory(StrBuf *out) {
    out->Clear();
    const char *pwd = getenv("PWD");
    struct stat a, b;
    // PWD keeps the name the user sees (symbolic links); trust it only
    // while it still names the working directory.
    if (pwd && pwd[0] == '/' && stat(pwd, &a) == 0 && stat(".", &b) == 0 && a.st_dev == b.st_dev &&
        a.st_ino == b.st_ino) {
        out->Set(pwd);
        return;
    }
    char buf[4096];
    if (getcwd(buf, sizeof(buf))) out->Set(buf);
}

// A non-empty variable gives the whole path, not just a directory. Otherwise a home of /home/u and
// the base q9trust give /home/u/.q9trust.
static void HomeFile(StrBuf *out, Enviro *env, const char *var, const char *base) {
    const char *v = env ? env->Get(var) : getenv(var);
    if (v && *v) {
        out->Set(v);
        return;
    }
    StrBuf home;
    HomeFiles::HomeDirectory(&home);
    out->Clear();
    *out << home << "/." << base;
}

// The hidden files carry the base names "q9tickets" and "q9trust".
void HomeFiles::TicketFile(StrBuf *out, Enviro *env) { HomeFile(out, env, "Q9TICKETS", "q9tickets"); }
void HomeFiles::TrustFile(StrBuf *out, Enviro *env) { HomeFile(out, env, "Q9TRUST", "q9trust"); }

// ---- HomeEntryFile -----------------------------------------------------------

void HomeEntryFile::NormalAddress(const StrPtr &in, StrBuf &out) {
    out.Clear();
    // Text without a colon gets the local host in front: 5000 becomes localhost:5000, while
    // host:5000 stays as it is. Lookups and changes both pass through here, so both spellings
    // reach the same entry.
    if (!memchr(in.Text(), ':', (size_t)in.Length())) out << "localhost:";
    out << in;
}

void HomeEntryFile::Parse(const StrPtr &text) {
    entries.clear();
    const char *p = text.Text(), *end = text.End();
    while (p < end) {
        const char *nl = (const char *)memchr(p, '\n', (size_t)(end - p));
        const char *le = nl ? nl : end;
        if (le > p && *p != '#') {
            std::vector<StrBuf> f;
            const char *s = p;
            // The loop includes the line end itself, so the last field is closed there just as
            // others are at a tab. A line of "a", tab, "b" gives two fields, and a trailing tab
            // gives an empty last one.
            for (const char *q = p; q <= le; ++q) {
                if (q == le || *q == '\t') {
                    f.emplace_back(StrRef(s, (int)(q - s)));
                    s = q + 1;
                }
            }
            // Lines with another number of fields are dropped, so every entry kept has exactly
            // that many. Update writes back only what is kept here.
            if ((int)f.size() == fields) entries.push_back(std::move(f));
        }
        p = nl ? nl + 1 : end;
    }
    loaded = true;
}

static bool ReadFd(int fd, StrBuf &out) {
    out.Clear();
    for (;;) {
        char *b = out.Alloc(4096);
        ssize_t n = read(fd, b, 4096);
        if (n < 0 && errno == EINTR) {
            out.SetLength(out.Length() - 4096);
            continue;
        }
        // Alloc has already added 4096 to the length, so it is cut back to what arrived: from 100
        // bytes, a read of 10 goes to 4196 and then to 110.
        out.SetLength(out.Length() - 4096 + (n > 0 ? (int)n : 0));
        if (n < 0) return false;
        if (n == 0) return true;
    }
}

void HomeEntryFile::Load(Error *e) {
    int fd = open(path.Text(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        entries.clear();
        loaded = true;
        // A file that does not exist counts as an empty table, not as an error.
        if (errno != ENOENT) e->Sys("open", path.Text());
        return;
    }
    flock(fd, LOCK_SH);
    StrBuf text;
    bool ok = ReadFd(fd, text);
    close(fd);
    if (!ok) {
        e->Sys("read", path.Text());
        return;
    }
    Parse(text);
}

// Compares the keys with the leading fields and returns the first match. The pointer leads into
// entries, so it is good only until the next Parse.
const std::vector<StrBuf> *HomeEntryFile::Find(const std::vector<StrBuf> &keys) {
    for (auto &ent : entries) {
        bool match = true;
        for (size_t i = 0; i < keys.size() && match; ++i) match = ent[i] == keys[i];
        if (match) return &ent;
    }
    return nullptr;
}

// A null value deletes the entry; otherwise its last field is replaced, or a new entry is added at
// the end.
void HomeEntryFile::Update(const std::vector<StrBuf> &keys, const StrPtr *value, Error *e) {
    // A tab or newline inside a field would read back as an extra field or line, so it is refused
    // before the file is touched.
    for (auto &k : keys)
        if (memchr(k.Text(), '\t', (size_t)k.Length()) || memchr(k.Text(), '\n', (size_t)k.Length())) {
            e->Set(MsgHome::BadField) << k;
            return;
        }
    if (value && (memchr(value->Text(), '\t', (size_t)value->Length()) ||
                  memchr(value->Text(), '\n', (size_t)value->Length()))) {
        e->Set(MsgHome::BadField) << "(value)";
        return;
    }
    // Each retry means another writer finished an update, so this ends.
    for (int tries = 0; tries < 1000000; ++tries) {
        int fd = open(path.Text(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            e->Sys("open", path.Text());
            return;
        }
        flock(fd, LOCK_EX);
        struct stat fs, ps;
        // The lock belongs to the opened file, not to its path. After another writer's rename this
        // descriptor would hold the old file, and its contents would overwrite that writer's
        // change.
        if (fstat(fd, &fs) < 0 || stat(path.Text(), &ps) < 0 || fs.st_ino != ps.st_ino || fs.st_dev != ps.st_dev) {
            close(fd);   // replaced while we waited: lock the new one
            continue;
        }
        StrBuf text;
        if (!ReadFd(fd, text)) {
            e->Sys("read", path.Text());
            close(fd);
            return;
        }
        // Entries loaded earlier may be out of date, so the edit starts from what was read under
        // the lock.
        Parse(text);
        bool found = false;
        for (size_t i = 0; i < entries.size(); ++i) {
            bool match = true;
            for (size_t j = 0; j < keys.size() && match; ++j) match = entries[i][j] == keys[j];
            if (!match) continue;
            if (value) entries[i].back().Set(*value);
            else entries.erase(entries.begin() + (long)i);
            found = true;
            break;
        }
        if (!found && value) {
            std::vector<StrBuf> ent(keys.begin(), keys.end());
            ent.emplace_back(*value);
            entries.push_back(std::move(ent));
        }
        StrBuf out(header);
        for (auto &ent : entries) {
            for (size_t j = 0; j < ent.size(); ++j) {
                if (j) out << "\t";
                out << ent[j];
            }
            out << "\n";
        }
        // The new file lies beside the target because rename cannot cross file systems.
        StrBuf tmp;
        tmp << path << ".tmp." << (int64_t)getpid();
        int t = open(tmp.Text(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (t < 0) {
            e->Sys("open", tmp.Text());
            close(fd);
            return;
        }
        // The mode passed to open counts only when the file is created, so a leftover file would
        // keep its old one.
        fchmod(t, 0600);
        const char *p = out.Text();
        int left = out.Length();
        while (left > 0) {
            ssize_t n = write(t, p, (size_t)left);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                e->Sys("write", tmp.Text());
                break;
            }
            p += n;
            left -= (int)n;
        }
        // Data is synced before the rename, so the path never names a file whose contents were not
        // yet flushed. A failed step skips the rename and leaves the old file in place; e must
        // therefore come in without an error.
        if (!e->Test() && fsync(t) < 0) e->Sys("fsync", tmp.Text());
        close(t);
        if (!e->Test() && rename(tmp.Text(), path.Text()) < 0) e->Sys("rename", tmp.Text());
        if (e->Test()) unlink(tmp.Text());
        // Closing only after the rename makes a waiting writer find a different inode and try
        // again.
        close(fd);
        return;
    }
    e->Sys("flock", path.Text(), EAGAIN);
}

// ---- TicketFile / TrustFile ---------------------------------------------------

const StrPtr *TicketFile::GetTicket(const StrPtr &port, const StrPtr &user) {
    Error e;
    Load(&e);
    StrBuf addr;
    NormalAddress(port, addr);
    const std::vector<StrBuf> *ent = Find({addr, StrBuf(user)});
    // The fields are address, user and ticket, so the ticket has index 2.
    return ent ? &(*ent)[2] : nullptr;
}

void TicketFile::ReplaceTicket(const StrPtr &port, const StrPtr &user, const StrPtr &ticket, Error *e) {
    StrBuf addr;
    NormalAddress(port, addr);
    Update({addr, StrBuf(user)}, &ticket, e);
}

void TicketFile::DeleteTicket(const StrPtr &port, const StrPtr &user, Error *e) {
    StrBuf addr;
    NormalAddress(port, addr);
    Update({addr, StrBuf(user)}, nullptr, e);
}

const StrPtr *TrustFile::GetFingerprint(const StrPtr &port) {
    Error e;
    Load(&e);
    StrBuf addr;
    NormalAddress(port, addr);
    const std::vector<StrBuf> *ent = Find({addr});
    // Here the address alone is the key, which puts the fingerprint at index 1.
    return ent ? &(*ent)[1] : nullptr;
}

void TrustFile::ReplaceFingerprint(const StrPtr &port, const StrPtr &fp, Error *e) {
    StrBuf addr;
    NormalAddress(port, addr);
    Update({addr}, &fp, e);
}

void TrustFile::DeleteFingerprint(const StrPtr &port, Error *e) {
    StrBuf addr;
    NormalAddress(port, addr);
    Update({addr}, nullptr, e);
}
