/*
 * Stores the database rows of one client, label or stream in a journal file in the unload depot
 * and reads them back. Names come first, either built from type and name or taken from a stored
 * revision row by SetArchive. Open then starts the journal; a writer calls WriteRecord and Close,
 * after which FillRev can describe the file, and a reader calls AddTable before looping over
 * ReadRecord. The two functions at the end use the class to remove an unload file with its row and
 * to collect the rows of an unloaded label.
 */
#include "dm/dmunloadarchive.h"

#include <cstring>

#include "db/dbschema.h"
#include "db/journalfile.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmservices.h"
#include "dm/forms/dmdomainmgrmsg.h"
#include "lbr/lbr.h"
#include "schema/dmrrows.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabfiletype.h"
#include "schema/vocabnames.h"
#include "support/datetime.h"
#include "support/digest.h"
#include "support/strops.h"
#include "support/tunables.h"
#include "sys/filesys.h"

namespace {

constexpr int kOpenNote = 13;
constexpr int kCloseNote = 14;
// Escaped names from this length on are shortened.
constexpr int kLongName = 100;
// A name of 300 escaped characters becomes 75 + 1 + 32 = 108: the prefix, an underscore and the
// MD5 in hex, which keeps long names with a common prefix apart.
constexpr int kKeptPrefix = 75;

const char *KindPart(char type) {
    switch (type) {
    case 'c':
    case 'C': return "/client/";
    case 'l':
    case 'L': return "/label/";
    case 's':
    case 'S': return "/stream/";
    default: return "";
    }
}

StrBuf EscapedName(const StrPtr &name) {
    // Slashes are escaped so that the name stays a single path component, and the percent sign so
    // that an escaped slash differs from one typed in that form.
    StrBuf out;
    StrOps::EncodeChars(name, out, "%/");
    return out;
}

}   // namespace

// Digests every block the journal writes, before it reaches the file.
class UnloadArchive::Digester : public DbJournalDigest {
public:
    void Update(const char *p, int n) override { md5.Update(p, n); }
    MD5 md5;
};

UnloadArchive::UnloadArchive(int n) : capacity(n < 0 ? 0 : n) {
    tables.reserve((size_t)capacity);
    records.reserve((size_t)capacity);
}

UnloadArchive::~UnloadArchive() {
    // The journal's last flush still feeds the digester and the
    // temporary file: it goes first.
    journal.reset();
    temp.reset();
}

int UnloadArchive::TypeFor(int compress) {
    int t = 0;
    Error ignored;
    DmvFileType::ParseFull(t, StrRef(compress ? "text+C" : "text+F"), &ignored);
    return t;
}

void UnloadArchive::SetDepotFile(DmServices &services, char type, const StrPtr &name, DmrRev *row, Error *e) {
    const StrPtr &depot = services.UnloadDepot();
    if (depot.IsEmpty()) {
        e->Set(MsgDomainMgr::NoUnloadDepot);
        return;
    }
    depotFile.Set("//");
    depotFile << depot << KindPart(type) << EscapedName(name) << ".ckp";
    // A row passed in becomes the lookup key for GetRevUx: lowest values everywhere except the
    // file name and revision 0.
    if (!row) return;
    GetSchemas().rev->SetLowest(row);
    row->REdfile.Set(depotFile);
    row->RErev = 0;
    lbrRev.Set("1.0");
}

void UnloadArchive::SetArchiveFile(DmServices &services, char type, const StrPtr &name, int typeCode, Error *e) {
    const StrPtr &depot = services.UnloadDepot();
    if (depot.IsEmpty()) {
        e->Set(MsgDomainMgr::NoUnloadDepot);
        return;
    }
    lbrType = typeCode;
    StrBuf shortName = EscapedName(name);
    if (shortName.Length() >= kLongName) {
        MD5 md5;
        md5.Update(shortName);
        StrBuf hex;
        md5.Final(hex);
        shortName.SetLength(kKeptPrefix);
        shortName << "_" << hex;
    }
    lbrFile.Set("//");
    lbrFile << depot << KindPart(type);
    if (const int buckets = Tunables::Get(TN_SPEC_HASHBUCKETS)) {
        // The characters count as signed on each platform, so that a name lands in the same bucket
        // everywhere. "ab" sums to 97 + 98 = 195, and 64 buckets give 195 % 64 = 3 and the
        // directory "3,d/". A shortened name is summed in its shortened form.
        int sum = 0;
        for (int i = 0; i < shortName.Length(); i++) sum += (signed char)shortName.Text()[i];
        // The remainder keeps the sum's sign: a negative sum gives "-5,d/".
        lbrFile << sum % buckets << ",d/";
    }
    lbrFile << shortName << ".ckp";
    DmvValidateName(lbrFile, VN_ALLOW_SLASH | VN_NO_PATH_CHECK | VN_ALLOW_DASH_NUMERIC, e);
    if (e->Test()) return;
    lbrRev.Set("1.0");
    SetArchivePath(services, e);
}

void UnloadArchive::SetArchivePath(DmServices &services, Error *e) {
    // Where the librarian keeps revision 1.0 (folded as it folds it), so
    // that the journal writer, the reader and the librarian's removal all
    // find the same file.
    std::unique_ptr<Lbr> lbr(services.MakeLbr(lbrFile, StrRef("1.0"), lbrType, e));
    if (!lbr) return;
    archivePath.Set(lbr->FileName() ? lbr->FileName() : "");
}

// Takes the names from the stored row instead of building them, so the file is found even if the
// bucket count or compression choice has changed since it was written. Call it before Open, whose
// Names step then leaves them alone.
void UnloadArchive::SetArchive(DmServices &services, const DmrRev &row, Error *e) {
    depotFile.Set(row.REdfile);
    lbrFile.Set(row.REafile);
    lbrRev.Set(row.REarev);
    lbrType = row.REatype;
    SetArchivePath(services, e);
}

bool UnloadArchive::Names(DmServices &services, char type, const StrPtr &name, int compress, Error *e) {
    if (!lbrFile.IsEmpty()) return true;
    SetDepotFile(services, type, name, nullptr, e);
    if (!e->Test()) SetArchiveFile(services, type, name, TypeFor(compress), e);
    return !e->Test();
}

void UnloadArchive::WriteAside(DmServices &services, char type, const StrPtr &name, int compress, const StrPtr &suffix,
                               Error *e) {
    if (!Names(services, type, name, compress, e)) return;
    // The path without the suffix is kept for the opening note, so a file written aside still
    // names its regular place. Call this before Open and once per object, as each call appends the
    // suffix.
    notedPath.Set(archivePath);
    lbrFile << suffix;
    SetArchivePath(services, e);
}

int UnloadArchive::Open(DmServices &services, char type, const StrPtr &name, int how, int compress, Error *e) {
    mode = how ? WRITE : READ;
    if (!Names(services, type, name, compress, e)) return 0;
    journal = std::make_unique<DbJournalFile>(Compressed() ? DbJournalFile::Gzip : DbJournalFile::Append);
    journal->SetName(archivePath);
    if (mode == WRITE) {
        // Only the notes and rows: the file is no transaction log.
        journal->SetMarkers(false);
        auto dir = FileSys::Create(FST_BINARY);
        dir->Set(archivePath);
        dir->MkDir(e);
        if (e->Test()) return 0;
        // Written beside and renamed into place at Close: for an
        // autoreload label the file is the only copy of its contents,
        // which a failed rewrite must not lose, nor a reader see half.
        temp = FileSys::Create(FST_BINARY);
        temp->MakeLocalTemp(archivePath);
        journal->SetName(*temp->Path());
        // Attached before the journal opens so that the opening note is part of the digest.
        digester = std::make_unique<Digester>();
        journal->SetDigest(digester.get());
    }
    journal->Open(mode, e);
    if (e->Test()) return 0;
    if (mode == WRITE) {
        DbJournalNote n;
        n.type = kOpenNote;
        n.time = DateTime::Now();
        n.n[0] = (unsigned char)type;
        n.s[0].Set(name);
        n.s[1].Set(notedPath.IsEmpty() ? archivePath : notedPath);
        journal->WriteNote(n, e);
        if (e->Test()) return 0;
    }
    return 1;
}

void UnloadArchive::WriteRecord(const StrPtr &table, const DbRecord &layout, const void *row, Error *e) {
    if (!journal) return;
    journal->WriteRecord(table, layout, JNL_PV, row, e);
}

void UnloadArchive::Close(Error *e) {
    if (!journal) return;
    if (mode == WRITE) {
        DbJournalNote n;
        n.type = kCloseNote;
        n.time = DateTime::Now();
        journal->WriteNote(n, e);
        journal->Flush(e);
    }
    journal->Close(e);
    if (mode == WRITE && temp) {
        auto target = FileSys::Create(FST_BINARY);
        target->Set(archivePath);
        // After an error the rename is skipped, and a file already at archivePath stays as it was.
        if (!e->Test()) temp->Rename(target.get(), e);
        // Removes the temporary file when it was not renamed.
        temp.reset();
        size = target->GetSize();
    }
    // Finished only after the journal is closed, because closing may still send blocks through the
    // digester.
    if (digester && !e->Test()) digester->md5.Final(digest);
    journal.reset();
}

void UnloadArchive::FillRev(DmrRev &row) const {
    GetSchemas().rev->SetLowest(&row);
    row.REdfile.Set(depotFile);
    row.RErev = 0;
    row.REtype = lbrType;
    row.REaction = ActEdit;
    row.REchange = 0;
    row.REdate = row.REmodtime = (int32_t)DateTime::Now();
    row.REafile.Set(lbrFile);
    MakeLbrRev(row.REarev, 0);
    row.REatype = lbrType;
    // Digest and size are known once Close has run on a written file, so call this afterwards. A
    // file opened for reading gets a zero digest and size -1 instead.
    if (mode == WRITE) {
        memcpy(row.REdigest, digest, sizeof digest);
        row.REsize = size;
    } else {
        memset(row.REdigest, 0, sizeof row.REdigest);
        row.REsize = -1;
    }
}

// A table beyond the capacity is dropped without an error, and its rows then make ReadRecord
// return BAD. The caller keeps ownership of row, which must live as long as records are read.
void UnloadArchive::AddTable(DbTable *table, void *row) {
    if ((int)tables.size() >= capacity) return;
    tables.push_back(table);
    records.push_back(row);
}

DbTable *UnloadArchive::FindTable(const StrPtr &table) const {
    for (DbTable *t : tables)
        if (t->Name() == table) return t;
    return nullptr;
}

void *UnloadArchive::FindRecord(const StrPtr &table) const {
    for (size_t i = 0; i < tables.size(); i++)
        if (tables[i]->Name() == table) return records[i];
    return nullptr;
}

// Skips notes and markers until it meets a row, and decodes that into the record registered for
// its table, so row points at the caller's own buffer and the next row of that table overwrites
// it. END is also returned when the next operation cannot be read or an error is already set, so
// the caller has to test e as well.
int UnloadArchive::ReadRecord(StrBuf &table, void *&row, Error *e) {
    if (!journal) return END;
    while (!e->Test()) {
        journal->BeginRead();
        int op = -1;
        if (!journal->ReadOp(op, e)) return END;
        switch (op) {
        case JNL_NX: {
            DbJournalNote n;
            if (!journal->ReadNote(n, e) || !journal->EndRead(e)) return BAD;
            continue;
        }
        case JNL_MX:
        case JNL_EX: {
            DbJournalMarker m;
            if (!journal->ReadMarker(m, e) || !journal->EndRead(e)) return BAD;
            continue;
        }
        case JNL_PV: {
            int version = 0;
            if (!journal->ReadTable(version, table, e)) return BAD;
            DbTable *t = FindTable(table);
            if (!t) return BAD;
            row = FindRecord(table);
            // The file may have been written under another layout version of the table, so the row
            // is read with the version recorded beside it.
            const DbSchema *v = DbSchema::FindVersion(t->Layout(), version);
            if (!v) {
                journal->SkipRecord(e);
                return BAD;
            }
            if (!v->ReadJournal(*journal, row, e) || !journal->EndRead(e)) return BAD;
            return ROW;
        }
        default: journal->SkipRecord(e); return BAD;
        }
    }
    return END;
}

void UnloadArchive::Digest(DmServices &services, StrBuf &out, Error *e) {
    std::unique_ptr<Lbr> lbr(services.MakeLbr(lbrFile, lbrRev, lbrType, e));
    if (!lbr) return;
    out.Clear();
    Lbr::Digest(lbr.get(), &out, nullptr, nullptr, e);
}

int64_t UnloadArchive::Size(DmServices &services, Error *e) {
    // A gzip copy is measured as stored, not uncompressed.
    int type = lbrType;
    // The low four bits change from 3 to 7 and 0x400000 is added, with the other bits kept:
    // 0x10003 becomes 0x410007.
    if ((type & 0xf) == 3) type = (type & ~0xf) | 7 | 0x400000;
    std::unique_ptr<Lbr> lbr(services.MakeLbr(lbrFile, lbrRev, type, e));
    return lbr ? Lbr::Size(lbr.get(), e) : 0;
}

int UnloadArchive::Exists(DmServices &services, char type, const StrPtr &name, int compress, int64_t &seconds,
                          int64_t &nanos, Error *e) {
    seconds = nanos = 0;
    if (!Names(services, type, name, compress, e)) return 0;
    auto fs = FileSys::Create(FST_BINARY);
    fs->Set(archivePath);
    if (!(fs->Stat() & FSF_EXISTS)) return 0;
    const int64_t ns = fs->StatModTimeNs();
    seconds = ns / 1000000000;
    nanos = ns % 1000000000;
    return 1;
}

void UnloadArchive::Unlink(Dm &dm, DmServices &services, Error *e) {
    if (DbJournal *j = dm.Journal()) {
        DbJournalArchiveNote n;
        n.kind = JNL_DL;
        n.name.Set(lbrFile);
        n.rev.Set(lbrRev);
        n.type = lbrType;
        n.source.Set("unload_unlink");
        // Written out with the caller's next commit, which removes the
        // db.revux row: a flush here would end the caller's transaction.
        j->WriteArchiveNote(n, e);
        // If the note cannot be written the archive file stays, so that no deletion goes
        // unrecorded.
        if (e->Test()) return;
    }
    std::unique_ptr<Lbr> lbr(services.MakeLbr(lbrFile, lbrRev, lbrType, e));
    if (!lbr) return;
    // The note still goes out: a replica may keep a copy this server lost.
    if (lbr->Exists()) lbr->Delete(e);
}

int DmRemoveUnloadFile(Dm &dm, DmServices &services, char type, const StrPtr &name, Error *e) {
    UnloadArchive file(0);
    DmrRev rev;
    file.SetDepotFile(services, type, name, &rev, e);
    // A missing row returns 0 without an error. Otherwise the file goes first and the row after
    // it, so that a failed removal leaves the row still naming the file.
    if (e->Test() || !dm.GetRevUx(rev, e)) return 0;
    file.SetArchive(services, rev, e);
    if (!e->Test()) file.Unlink(dm, services, e);
    if (!e->Test()) dm.DelRevUx(rev, e);
    return e->Test() ? 0 : 1;
}

bool DmReadUnloadedLabel(Dm &dm, DmServices &services, const StrPtr &name, std::vector<DmrLabel> &out, Error *e) {
    UnloadArchive file(3);
    DmrRev rev;
    file.SetDepotFile(services, 'l', name, &rev, e);
    if (e->Test()) return false;
    // Without a stored row no names are set here, and Open builds them for the uncompressed form.
    if (dm.GetRevUx(rev, e)) file.SetArchive(services, rev, e);
    if (e->Test()) return false;
    // Handles only: their names and layouts pick the rows out.
    DbLockSet ls(dm.Env());
    DmrDomain domain;
    DmrLabel label;
    DmrView view;
    file.AddTable(ls.GetDb(TBL_DOMAIN, DbLockSet::READ), &domain);
    file.AddTable(ls.GetDb(TBL_LABEL, DbLockSet::READ), &label);
    file.AddTable(ls.GetDb(TBL_VIEW, DbLockSet::READ), &view);
    if (!file.Open(services, 'l', name, UnloadArchive::READ, 0, e)) return false;
    StrBuf table;
    void *row = nullptr;
    while (file.ReadRecord(table, row, e) == UnloadArchive::ROW && !e->Test()) {
        // Domain and view rows have to be registered because ReadRecord rejects unknown tables,
        // but they are just read past.
        if (row != &label) continue;
        out.push_back(label);
        // Reset so that no value of this row carries over into the next.
        label = DmrLabel();
    }
    file.Close(e);
    return !e->Test();
}
