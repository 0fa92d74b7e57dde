// File delivery to clients: the variables of a delivered or deleted
// workspace file, compressed delivery, fault files for proxies, the audit
// line of every archive access, and the small message services of the
// delivering commands.
#include <iterator>
#include <memory>

#include "db/dbschema.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmservices.h"
#include "dm/remote/dmxfer.h"
#include "lbr/lbr.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabfiletype.h"
#include "schema/vocabserver.h"
#include "server/delivery/msgrhcontent.h"
#include "server/delivery/rhcontent.h"
#include "server/files/userrevert.h"
#include "server/frame/rh.h"
#include "server/frame/rhmonitor.h"
#include "server/frame/rhprogress.h"
#include "server/frame/rhservice.h"
#include "server/frame/serversettings.h"
#include "server/frame/slogrh.h"
#include "server/replica/rhremote.h"
#include "support/charset.h"
#include "support/datetime.h"
#include "support/protolevels.h"
#include "support/strops.h"
#include "support/tunables.h"

namespace {

// KindUtf16 contains the KindUnicode bit, and KindUtf8 and KindUtf16 share 0x1000000, so a kind
// has to be compared as the whole masked value. A test of the single bit 0x80000 would also take
// 0x1080000 for KindUnicode.
constexpr int KindMask = 0x010d0000;
constexpr int KindBinary = 0x10000;
constexpr int KindUnicode = 0x80000;
constexpr int KindUtf8 = 0x1040000;
constexpr int KindUtf16 = 0x1080000;

// Client options.
constexpr int OptModtime = 0x01, OptClobber = 0x02, OptAllwrite = 0x04, OptRmdir = 0x40;

int Kind(int type) { return type & KindMask; }
bool IsUnicodeKind(int type) { return Kind(type) == KindUnicode || Kind(type) == KindUtf8 || Kind(type) == KindUtf16; }

// Without a loaded client the options read as 0, so each setter below behaves as if no option were
// on.
int ClientOptions(Rh *rh) { return rh->caller && rh->caller->HasClient() ? rh->caller->client.DOoptions : 0; }

// Sixteen zero bytes mean that no digest was recorded; one non-zero byte is enough to count as
// set.
bool DigestSet(const unsigned char d[16]) {
    for (int i = 0; i < 16; i++)
        if (d[i]) return true;
    return false;
}

// The audit word of an access kind, or null for kinds without a line.
const char *AccessWord(int access) {
    switch (access) {
    case Rh::ACCESS_BRANCH: return "branch";
    case Rh::ACCESS_ANNOTATE: return "annotate";
    case Rh::ACCESS_DIFF: return "diff";
    case Rh::ACCESS_DELIVER: return "deliver";
    case Rh::ACCESS_MERGE: return "merge";
    case Rh::ACCESS_PRINT: return "print";
    case Rh::ACCESS_RECONCILE: return "reconcile";
    case Rh::ACCESS_REVERT: return "revert";
    case Rh::ACCESS_RESOLVE: return "resolve";
    case Rh::ACCESS_SYNC: return "sync";
    case Rh::ACCESS_GREP: return "grep";
    case Rh::ACCESS_UNSHELVE: return "unshelve";
    case Rh::ACCESS_PUSH: return "push";
    case Rh::ACCESS_FETCH: return "fetch";
    case Rh::ACCESS_ZIP: return "zip";
    case Rh::ACCESS_PACK_OBJECTS: return "pack-objects";
    default: return nullptr;
    }
}

// Goes by apiLevel, while the type downgrades in SetFileType go by clientLevel.
bool CharsetsEnabled(Rh *rh) {
    return Tunables::Get(TN_SERVER_FILECHARSET) && rh->apiLevel >= ClientLevels::FileCharsets;
}

// Index 0 is refused, so a row whose charset bits were never filled in sends no charset.
bool ValidCharset(int cs) { return cs >= 1 && cs <= CharSetApi::Count() - 1; }

// The charset index sits in bits 24 to 30: 0x05000001 gives 5. The mask keeps bit 31 out of the
// result.
int RevCharset(const DmrRev &r) { return (r.REalazy >> 24) & 0x7f; }
int WorkingCharset(const DmrWorking &w) { return (w.WOstatus >> 24) & 0x7f; }

// On a "dvcs-local" server files go only under the server root.
bool LocationAllowed(Rh *rh, const StrPtr &path, Error *e) {
    if (!rh->settings->HasService(SvcDvcsLocal)) return true;
    const StrPtr &root = rh->settings->AbsRoot();
    if (path.Length() >= root.Length() && !StrPtr::SCompareN(root, path)) return true;
    e->Set(MsgRhContent::BadLocation) << path;
    return false;
}

}   // namespace

// Flattens the server settings into the structure the dm services are configured from. Each MIN_
// slot pairs with the SM_ minimum of the same resource, and RhRemoteConfig adds the remote part to
// the same structure.
void RhServicesConfig(ServerSettings &s, DmServicesConfig &out) {
    out.journal.Set(s.Journal());
    out.log.Set(s.Log());
    out.journalPrefix.Set(s.Text(ST_JOURNAL_PREFIX));
    out.depotRoot.Set(s.Text(ST_DEPOT_ROOT));
    out.authServer.Set(s.Auth());
    out.serverId.Set(s.ServerId());
    out.unicode = s.Unicode();
    out.minimums[DmServicesConfig::MIN_ROOT] = s.Minimum(SM_ROOT);
    out.minimums[DmServicesConfig::MIN_JOURNAL] = s.Minimum(SM_JOURNAL);
    out.minimums[DmServicesConfig::MIN_LOG] = s.Minimum(SM_LOG);
    out.minimums[DmServicesConfig::MIN_TEMP] = s.Minimum(SM_TEMP);
    out.minimums[DmServicesConfig::MIN_DEPOT] = s.Minimum(SM_DEPOT);
    RhRemoteConfig(s, out);
}

// --- The variables of a delivered file ---------------------------------

void Rh::SetFileType(int type, int a, int b) {
    // Types an older client does not know are lowered before the code is made. A utf16 type
    // becomes KindUnicode and keeps just the bits in 0x720000, so 0x1180000 turns into 0x180000
    // and low bits such as 0x30 are dropped. A utf8 type loses its kind bits and keeps all others.
    int t = type;
    if (clientLevel < ClientLevels::Utf16Files && Kind(t) == KindUtf16) t = KindUnicode | (t & 0x720000);
    if (clientLevel < ClientLevels::Utf8Files && Kind(t) == KindUtf8) t &= ~KindMask;
    SetVar("type", DmvFileType::ClientCode(t, ClientOptions(this), a != 0, b != 0));
}

// A file is writable when the caller forces it, the client has allwrite, or the type carries
// 0x100000. SetNoClobber tests the same type bit.
void Rh::SetPerms(int type, int force) {
    const bool rw = force || (ClientOptions(this) & OptAllwrite) || (type & 0x100000);
    SetVar("perms", rw ? "rw" : "ro");
}

// Same rule as SetPerms under a separate variable, so one message can carry both permissions.
void Rh::SetMergePerms(int type, int force) {
    const bool rw = force || (ClientOptions(this) & OptAllwrite) || (type & 0x100000);
    SetVar("mergePerms", rw ? "rw" : "ro");
}

// The variable is left out unless the client's modtime option or type bit 0x200000 asks for it. A
// null var means "time".
void Rh::SetModTime(const DmrRev &rev, const char *var) {
    if ((ClientOptions(this) & OptModtime) || (rev.REtype & 0x200000)) SetVar(var ? var : "time", rev.REmodtime);
}

// Files that are normally writable, through allwrite or type bit 0x100000, go without the flag,
// because being writable says nothing there about a local edit.
void Rh::SetNoClobber(int type, int clobberOk) {
    const int opts = ClientOptions(this);
    if (clobberOk || (opts & (OptClobber | OptAllwrite))) return;
    if (type != 0xffff && (type & 0x100000)) return;
    SetVar("noclobber");
}

// A low mark of 0 turns this off, and a negative size counts as unknown. With a mark of 1000, a
// size of 1000 is sent and 999 is not. Unicode kinds are left out since conversion to the client's
// charset can change the byte count.
void Rh::SetFileSize(const DmrRev &rev) {
    const int64_t low = Tunables::Get(TN_FILESYS_EXTENDLOWMARK);
    if (rev.REsize >= 0 && low && rev.REsize >= low && !IsUnicodeKind(rev.REtype)) SetVar("fileSize", rev.REsize);
}

// Sends the charset's number, where SetIndexedCharset sends its name. False means that no variable
// was set.
bool Rh::SetCharset(const DmrRev &rev) {
    const int cs = RevCharset(rev);
    if (!CharsetsEnabled(this) || !ValidCharset(cs)) return false;
    SetVar("charset", cs);
    return true;
}

bool Rh::SetCharset(const DmrWorking &w) {
    const int cs = WorkingCharset(w);
    if (!CharsetsEnabled(this) || !ValidCharset(cs)) return false;
    SetVar("charset", cs);
    return true;
}

// force overrides the tunable and the API level, but an index outside the charset table is still
// refused.
bool Rh::SetIndexedCharset(int index, int cs, int force) {
    if ((!CharsetsEnabled(this) && !force) || !ValidCharset(cs)) return false;
    SetVar("charset", index, StrRef(CharSetApi::Name(cs)));
    return true;
}

void Rh::EchoCharset() {
    if (StrPtr *cs = GetVar("charset")) SetVar("charset", *cs);
}

// Changes the caller's row in place, so it has to run before the row is handed to SendFile or
// SetFaultFile, which read the altered types. Both the client and a proxy in between must know
// compressed delivery; a direct connection needs only the client's level.
void Rh::SetDeliveryLbrType(DmrRev &rev) {
    if (clientLevel < ClientLevels::CompressedDelivery ||
        (proxyLevel != LevelNone && proxyLevel < ProxyLevels::CompressedDelivery))
        return;
    // Limited to the binary kind with archive storage 3 and none of the 0x30 bits; other rows keep
    // their types and are delivered as before.
    if ((rev.REtype & KindMask) != KindBinary || (rev.REatype & 0xf) != 3 || (rev.REatype & 0x30)) return;
    if (services && services->DepotType(rev.REdfile) == 1) return;
    // The client receives the gzip bytes and expands them itself.
    rev.REtype |= 0x400000;
    // Only the low four bits are replaced: 0x10003 becomes 0x10007.
    rev.REatype = (rev.REatype & ~0xf) | 7;
}

// --- Delivery ----------------------------------------------------------------

Xfer *Rh::GetXfer(Error *) {
    // Null means that the caller must send the file itself. Failures stay in local errors and
    // never reach the command, and a connection that works is reused for later files.
    if (transferConnection) return transferConnection;
    XferMaster *master = service->TransferMaster();
    if (!master || !master->Registered()) return nullptr;
    if (!transferService) {
        Error se;
        transferService = new XferService(master, &se);
        if (se.Test()) return nullptr;
    }
    // A service that cannot be reached leaves files to be sent here.
    Error ce;
    Xfer *x = new Xfer(transferService, &ce);
    if (ce.Test()) {
        delete x;
        return nullptr;
    }
    // Stored only once it has connected, so after a failure the next file tries to connect again.
    transferConnection = x;
    return x;
}

// Delivers one revision, either as a token for the transfer service or as contents through
// SendLbrFile. The archive is opened and the location checked before the first variable is set, so
// an early return leaves none of them behind for the next message. The unnamed Lbr argument is
// ignored.
void Rh::SendFile(int clobberOk, int forceWritable, const StrPtr &clientPath, const StrPtr &handle, DmrRev &rev,
                  int checkType, int access, Error *e, Lbr *, const char *xferFunc, StrDict *keywords) {
    std::unique_ptr<Lbr> lbr(OpenLbrFile(rev, KEYWORDS_FULL, access, e, keywords));
    if (!lbr) return;
    if (!LocationAllowed(this, clientPath, e)) return;

    SetVar("path", clientPath);
    SetPerms(rev.REtype, forceWritable);
    SetFileType(rev.REtype, 0, 0);
    SetModTime(rev);
    // Judged by checkType, which may differ from the type being delivered; permissions and file
    // type above follow the revision.
    SetNoClobber(checkType, clobberOk);
    SetFileSize(rev);
    SetCharset(rev);

    StrBuf digest;
    if (DigestSet(rev.REdigest)) StrOps::OtoX(rev.REdigest, 16, digest);
    // The variable is withheld where the delivered bytes may differ from those the digest covers:
    // with 0x30 bits, or for a utf8 file that SetFileType lowers for an older client. Storage type
    // 8 needs its own tunable as well.
    bool sendDigest = Tunables::Get(TN_LBR_VERIFY_OUT) && !digest.IsEmpty() && !(rev.REtype & 0x30);
    if ((rev.REtype & 0xf) == 8 && !Tunables::Get(TN_LBR_VERIFY_SCRIPT_OUT)) sendDigest = false;
    if (Kind(rev.REtype) == KindUtf8 && clientLevel < ClientLevels::Utf8Files) sendDigest = false;
    if (sendDigest) SetVar("digest", digest);

    const char *archivePath = lbr->FileName();
    // The size must exceed the minimum; a file of exactly that size goes the ordinary way.
    if (xferFunc && archivePath && rev.REsize > Tunables::Get(TN_NET_X3_MINSIZE)) {
        if (Xfer *x = GetXfer(e)) {
            StrBuf path;
            // A relative archive name is placed under the server root: root "/srv/data" and
            // "depot/a" give "/srv/data/depot/a".
            if (archivePath[0] != '/' && settings->AbsRoot().Length()) {
                path.Set(settings->AbsRoot());
                path.Append("/");
            }
            path.Append(archivePath);
            Error te;
            StrBuf token = x->GetToken(path, &te);
            // Without a token, control falls through to SendLbrFile below with the variables
            // already set, and the token error is dropped.
            if (!te.Test() && !token.IsEmpty()) {
                SetVar("token", token);
                SetVar("size", rev.REsize);
                InvokeFlowControlled(xferFunc);
                // Waits for the acknowledgements before returning, since the return also destroys
                // the archive object.
                WaitFlowAcks();
                return;
            }
        }
    }
    // Gets the digest even when the "digest" variable was withheld; null stands for a revision
    // without one.
    SendLbrFile(&handle, lbr.get(), digest.IsEmpty() ? nullptr : &digest, rev.REsize, rev.REtype & 0x30,
                "client-OpenFile", "client-WriteFile", "client-CloseFile", e);
}

void Rh::SendDeleteFile(int clobberOk, const StrPtr &clientPath, const StrPtr &handle, int type, Error *e) {
    if (!LocationAllowed(this, clientPath, e)) return;
    SetVar("path", clientPath);
    SetVar("handle", handle);
    if (ClientOptions(this) & OptRmdir) {
        if (settings->HasService(SvcDvcsLocal)) SetVar("rmdir", "preserveCWD");
        else SetVar("rmdir");
    }
    // Older clients are not sent the flag, whatever their options.
    if (clientLevel >= ClientLevels::NoClobber) SetNoClobber(type, clobberOk);
    // 0xffff marks a file whose type is not known, so no type is sent.
    if (type != 0xffff) SetFileType(type, 0, 0);
    Invoke("client-DeleteFile");
}

void Rh::SendConvertFile(const DmrWorking &from, const DmrWorking &to, Error *e) {
    // A conversion applies only between two unicode kinds; in other cases nothing is sent and no
    // error is set.
    if (clientLevel < ClientLevels::ConvertFile || !IsUnicodeKind(from.WOtype) || !IsUnicodeKind(to.WOtype)) return;
    if (!caller) return;
    const StrPtr *local = caller->ClientToLocal(to.WOcfile, e);
    if (!local || e->Test()) {
        // Reported here, so a bad path skips this file and the caller need not handle it.
        ReportIfError(e);
        return;
    }
    SetVar("path", *local);
    const DmAction a = to.WOaction;
    SetPerms(to.WOtype, a == 0 || a == 1 || a == 8);
    // The type comes from the old row, while path and permissions come from the new one. Charset 1
    // is likewise the old and charset 2 the new, and either is left out when its index is not
    // valid.
    SetFileType(from.WOtype, 0, 0);
    SetIndexedCharset(1, WorkingCharset(from), 0);
    SetIndexedCharset(2, WorkingCharset(to), 0);
    Invoke("client-ConvertFile");
}

void Rh::SendFstatPartial() {
    if (clientLevel >= ClientLevels::FstatPartial) Invoke("client-FstatPartial");
}

// --- Fault files through a proxy ------------------------------------------------

StrBuf RhFaultName(const std::function<const StrPtr *(const char *)> &get) {
    // clang-format off
    static const char *const bound[] = {"revRec",  "path",   "index",   "haveRec",
                                        "action",  "confirm", "workRec", "workRec2",
                                        "integRec", "integRec2", "revGRec"};
    // clang-format on
    const StrPtr *parts[std::size(bound)];
    // A variable that get does not find keeps its slot as null, so the positions of the others
    // never shift.
    for (size_t i = 0; i < std::size(bound); i++) parts[i] = get(bound[i]);
    return RhBoundName("dm-FaultFile", parts, (int)std::size(bound));
}

bool Rh::UseFaultFile(const DmrRev &rev) {
    if (Kind(rev.REtype) == KindUtf8 && clientLevel < ClientLevels::Utf8Files) return false;
    const bool script = (rev.REatype & 0xf) == 8;
    // With proxyFileSize 1000, a size of 1001 or the unknown size -1 is faulted and 1000 is sent
    // directly. A proxy at exactly LibrarianFaults gets no size test for files with 0x30 bits;
    // those fall to the replica rule below.
    if (proxyLevel != LevelNone && !(proxyLevel == ProxyLevels::LibrarianFaults && (rev.REtype & 0x30)))
        return (rev.REsize == -1 || rev.REsize > proxyFileSize) && !script;
    return replicaLevel != LevelNone && !script;
}

// The token is computed last, from the variables sent so far. A bound variable such as "path" or
// "haveRec" must therefore be set before this call, or the token will not cover its value.
void Rh::SetFaultFile(const DmrRev &rev, Error *) {
    SetModTime(rev);
    SetCharset(rev);
    // The row is exported in the layout selected by revLayout, or in the current one when that
    // version is not found.
    const DbSchema *layout = DbSchema::FindVersion(GetSchemas().rev, revLayout);
    if (!layout) layout = GetSchemas().rev;
    StrBuf words;
    layout->ExportFields(&rev, words);
    SetVar("revRec", words);
    if (proxyLevel == ProxyLevels::LibrarianFaults) {
        SetVar("lbrFile", rev.REafile);
        SetVar("lbrRev", rev.REarev);
        SetVar("lbrType", rev.REatype);
        SetVar("revtime", rev.REmodtime);
    } else if (rev.REatype & 0x20) {
        DmrChange c;
        Error ignored;
        // A failed change lookup only leaves "Author" out; the delivery goes on.
        if (dm && dm->GetChange(rev.REchange, c, 0, &ignored) && !ignored.Test()) SetVar("Author", c.CHuser);
        SetVar("tzoffset", DateTime::TzOffset(rev.REmodtime));
    }
    if (const DmrDepot *d = services ? services->FindDepot(rev.REdfile) : nullptr) SetVar("depotName", d->DPname);
    if (StrPtr *v = GetVar("client")) SetVar("client", *v);
    if (StrPtr *v = GetVar("user")) SetVar("user", *v);
    // The proxy echoes the delivery back; the token holds it to what was sent.
    SetFunc2(RhFaultName([this](const char *name) { return SentVar(name); }).Text());
}

// --- Audit ---------------------------------------------------------------------

void Rh::AuditFile(const DmrRev &rev, int access, int viaProxy) {
    StrPtr *user = GetVar("user");
    StrPtr *client = GetVar("client");
    // A replica's delivery that names neither user nor client is left out of both the structured
    // log and the audit file.
    if (!user && !client && access == ACCESS_DELIVER && settings->GetReplicaFlags()) return;
    // Runs before the checks below, so accesses without a word, or with the audit file off, are
    // still passed on.
    RhLogAudit(this, nullptr, rev, access, viaProxy);
    const char *word = AccessWord(access);
    if (!word || !settings->AuditOn()) return;

    StrBuf line;
    char date[DateTime::DateTimeBufSize];
    DateTime::Fmt(DateTime::Now(), date);
    line << date << " ";
    if (user) line << *user;
    else if (caller && caller->user.USuser.Length()) line << caller->user.USuser;
    else line << "unknown";
    line << "@";
    if (client && client->Length()) line << *client;
    else if (caller && caller->ClientName().Length()) line << caller->ClientName();
    else line << "unknown";
    line << " ";
    // The origin is the first one available: background, peer address, the "host" variable, then
    // "unknown".
    if (IsBackground()) line << "background";
    else if (peerAddress.Length()) line << peerAddress;
    else if (StrPtr *h = GetVar("host")) line << *h;
    else line << "unknown";
    // Adds what follows the first dash, so a display address "left-right" contributes "/right".
    const char *dash = strchr(displayAddress.Text(), '-');
    if (dash) line << "/" << (dash + 1);
    // A sync of revision 3 ends in "sync //depot/a#3", or "sync-proxy //depot/a#3" through a
    // proxy; revision 0 is written as "#none".
    line << " " << word << (viaProxy ? "-proxy " : " ") << rev.REdfile;
    if (rev.RErev) line << "#" << StrNum(rev.RErev);
    else line << "#none";
    line << "\n";
    settings->GetAuditLog().LogWrite(line);
}

// --- Records, echoes, errors and polls -----------------------------------------

void Rh::PutRecord(const char *var, const DbRecord &layout, const void *row) {
    // The counterpart of GetRecord; both sides must use the same layout, as the packed text is
    // read back field by field.
    StrBuf packed;
    layout.Pack(row, packed);
    SetVar(var, packed);
}

bool Rh::GetRecord(const StrPtr &packed, const DbRecord &layout, void *row, Error *e) {
    // An error already in e also makes this false, even when the row unpacks.
    return layout.Unpack(row, packed, 0, layout.Count(), e) && !e->Test();
}

void Rh::EchoClientVars() {
    // Variables the client did not send are skipped rather than sent empty.
    for (const char *name : {"client", "cwd", "initroot", "os", "user", "unicode", "language"})
        if (StrPtr *v = GetVar(name)) SetVar(name, *v);
}

void Rh::SendErrorVar(const char *var, Error *e) {
    // For an older client nothing is sent and e stays set; otherwise e comes back cleared, because
    // the message has been handed over.
    if (clientLevel < ClientLevels::ClientMessage) return;
    // The client's translations travel as "lfmt" arguments of the error.
    RhLocalizeError(this, e);
    // Must follow the localizing above, since only what the error holds at this point is
    // marshalled.
    StrBuf out;
    e->Marshall2(out);
    SetVar(var, out);
    e->Clear();
}

void Rh::SendMessageVar(const char *var, const ErrorId &id) {
    Error msg;
    msg.Set(id);
    SendErrorVar(var, &msg);
}

void Rh::WaitWhilePaused(Error *e) {
    // Without a monitor row there is nothing to pause on, and the call returns at once.
    if (monitorRow) monitorRow->WaitWhilePaused(e);
}
