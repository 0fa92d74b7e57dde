// Spec depot archive and form triggers.
#include "server/forms/rhspecform.h"

#include "dm/forms/dmjob.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmservices.h"
#include "dm/forms/dmspec.h"
#include "dm/forms/dmspecrev.h"
#include "lbr/lbr.h"
#include "map/viewmap.h"
#include "schema/dmrrows.h"
#include "schema/vocabfiletype.h"
#include "server/forms/rhspec.h"
#include "server/forms/rhspecmsgs.h"
#include "server/frame/rh.h"
#include "server/frame/rhtrigger.h"
#include "server/frame/serverlocks.h"
#include "server/frame/serversettings.h"
#include "support/digest.h"
#include "support/strops.h"
#include "support/tunables.h"

namespace {

bool Stop(const Error *e) { return e->GetSeverity() >= E_WARN; }

const StrRef defaultSuffix(".q9s");

// The name as the spec depot files it: no leading "/", no trailing "/...".
void StripName(const StrPtr &name, StrBuf &out) {
    const char *p = name.Text(), *end = name.End();
    while (p < end && *p == '/') ++p;
    if (end - p >= 4 && !memcmp(end - 4, "/...", 4)) end -= 4;
    out.Set(p, (int)(end - p));
}

// --- Form trigger files ------------------------------------------------------

// A private file holding a form text for the triggers: created with an
// unpredictable name and mode 0600 in TEMP (or TMP, else /tmp), removed
// when this goes.
class FormFile {
public:
    ~FormFile() {
        if (!path.empty()) unlink(path.c_str());
    }
    bool Write(const StrPtr &text, Error *e) {
        const char *d = getenv("TEMP");
        if (!d || !*d) d = getenv("TMP");
        if (!d || !*d) d = "/tmp";
        std::string tmpl = std::string(d) + (d[strlen(d) - 1] == '/' ? "" : "/") + "q9form.XXXXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back(0);
        int fd = mkstemp(buf.data());
        if (fd < 0) return Fail(tmpl, e);
        path = buf.data();
        fchmod(fd, 0600);
        const char *p = text.Text();
        int64_t left = text.Length();
        while (left > 0) {
            ssize_t n = write(fd, p, (size_t)left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                close(fd);
                return Fail(path, e);
            }
            p += n;
            left -= n;
        }
        if (close(fd) < 0) return Fail(path, e);
        return true;
    }
    bool Read(StrBuf &out, Error *e) {
        int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0) return Fail(path, e);
        out.Clear();
        char buf[8192];
        for (;;) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                close(fd);
                return Fail(path, e);
            }
            if (n == 0) break;
            out.Append(buf, (int)n);
        }
        close(fd);
        return true;
    }
    const std::string &Path() const { return path; }

private:
    bool Fail(const std::string &what, Error *e) {
        StrBuf why(what.c_str());
        why << ": " << strerror(errno);
        e->Set(MsgRhSpec::FormFileFailed) << why;
        return false;
    }
    std::string path;
};

// The value of a field in a form text: the span after "Tag:" on the
// field's first line (empty when the field is not there).
bool FieldSpan(const StrPtr &text, const StrPtr &tag, int &begin, int &end) {
    const char *t = text.Text();
    int n = text.Length();
    for (int i = 0; i < n;) {
        int eol = i;
        while (eol < n && t[eol] != '\n') ++eol;
        int len = eol - i;
        if (len > tag.Length() && !strncasecmp(t + i, tag.Text(), (size_t)tag.Length()) && t[i + tag.Length()] == ':') {
            begin = i + tag.Length() + 1;
            while (begin < eol && (t[begin] == ' ' || t[begin] == '\t')) ++begin;
            end = eol;
            while (end > begin && (t[end - 1] == ' ' || t[end - 1] == '\t' || t[end - 1] == '\r')) --end;
            return true;
        }
        i = eol + 1;
    }
    return false;
}

void ReplaceSpan(StrBuf &text, int begin, int end, const StrPtr &with) {
    StrBuf out;
    out.Append(text.Text(), begin);
    out.Append(with);
    out.Append(text.Text() + end, text.Length() - end);
    text.Set(out);
}

const StrRef masked("******");

// The user form's password field: what a trigger sees of it is masked.
const StrPtr *PasswordTag(DmSpecMgr *mgr) {
    if (strcmp(mgr->SpecName(), "user") || !mgr->GetSpec()) return nullptr;
    SpecElem *el = mgr->GetSpec()->Find(657);
    return el ? &el->tag : nullptr;
}

// --- Running form triggers ---------------------------------------------------

// The variables of a trigger's command line: the form's, then a few of
// the command's.
class TriggerVars : public StrBufDict {
public:
    explicit TriggerVars(Rh *r) : rh(r) {}
    StrPtr *VGetVar(const StrPtr &name) override {
        if (StrPtr *v = StrBufDict::VGetVar(name)) return v;
        if (name == "quote") return &quote;
        if (name == "user" || name == "client") {
            if (StrPtr *v = rh->GetVar(name)) {
                scratch.Set(*v);
                return &scratch;
            }
        }
        if (name == "serverroot" && rh->settings) {
            scratch.Set(rh->settings->Root());
            return &scratch;
        }
        return nullptr;
    }

private:
    Rh *rh;
    StrBuf scratch;
    StrBuf quote = StrBuf("\"");
};

}   // namespace

// --- Paths ---------------------------------------------------------------------

void RhSpecForm::DepotPath(const StrPtr &depot, const StrPtr &type, const StrPtr &formName, const StrPtr &suffix,
                           StrBuf &out) {
    StrBuf stripped;
    StripName(formName, stripped);
    out.Set("//");
    out << depot << "/" << type;
    if (!stripped.IsEmpty()) out << "/" << stripped;
    out << suffix;
}

void RhSpecForm::ArchivePath(const StrPtr &depot, const StrPtr &type, const StrPtr &formName, const StrPtr &suffix,
                             int buckets, StrBuf &out) {
    StrBuf stripped, encoded;
    StripName(formName, stripped);
    StrOps::EncodeChars(stripped, encoded, "%/");
    out.Set("//");
    out << depot << "/" << type;
    if (!encoded.IsEmpty()) {
        if (buckets > 0) out << "/" << (int64_t)StrPtr::Hash(encoded, buckets) << ",d";
        out << "/" << encoded;
    }
    out << suffix;
}

// --- Form triggers -------------------------------------------------------------

bool RhSpecForm::HasFormTrigger(int type, Error *e) {
    RhTrigger trig(rh, StrRef(mgr->SpecName()), e);
    return !e->Test() && trig.FindType(type);
}

void RhSpecForm::RunFormTrigger(int type, const StrPtr *formName, const StrPtr *action, StrBuf *text, Error *e) {
    // The command's own temporary client is no form to guard.
    const StrPtr *temporary = RhSpecTemporaryClient(rh);
    if (type == RST_FORM_DELETE && formName && temporary && !temporary->IsEmpty() &&
        !StrPtr::SCompare(*formName, *temporary))
        return;

    RhTrigger trig(rh, StrRef(mgr->SpecName()), e);
    if (e->Test() || !trig.FindType(type)) return;

    // What the triggers see of a new password is its mask.
    StrBuf shown(text ? StrRef(*text) : StrRef(""));
    StrBuf password;
    int pb = 0, pe = 0;
    const StrPtr *pwTag = PasswordTag(mgr);
    bool hasPassword = pwTag && FieldSpan(shown, *pwTag, pb, pe) && pe > pb;
    if (hasPassword) {
        password.Set(shown.Text() + pb, pe - pb);
        ReplaceSpan(shown, pb, pe, masked);
    }

    FormFile file;
    if (!file.Write(shown, e)) return;

    trig.SetVar("formfile", file.Path().c_str());
    trig.SetVar("formtype", mgr->SpecName());
    if (const StrPtr *def = mgr->SpecText()) trig.SetVar("specdef", *def);
    trig.SetVar("formname", formName && !formName->IsEmpty() ? *formName : StrRef("new"));
    if (action) trig.SetVar("action", *action);
    trig.RunType(type, e);
    if (e->Test()) return;

    if ((type == RST_FORM_IN || type == RST_FORM_OUT) && text) {
        StrBuf back;
        if (!file.Read(back, e)) return;
        // A mask left as it was keeps the password the client sent.
        if (hasPassword && FieldSpan(back, *pwTag, pb, pe) && StrRef(back.Text() + pb, pe - pb) == masked)
            ReplaceSpan(back, pb, pe, password);
        text->Set(back);
    }
}

// --- Archive ---------------------------------------------------------------

int RhSpecForm::ArchiveSpec(const StrPtr &formName, const StrPtr *text, Error *e) {
    DmServices *services = rh->services;
    const DmrDepot *depot = services ? services->SpecDepot() : nullptr;
    if (!depot) {
        Error le;
        if (services) services->LoadDepotMaps(&le);
        depot = services ? services->SpecDepot() : nullptr;
        if (!depot) return 0;
    }
    int buckets = Tunables::Get(TN_SPEC_HASHBUCKETS);

    ServerSettings *s = rh->settings;
    if (s && s->GetReplicaFlags() && !s->HasService(ServerSettings::SVC_LOCAL_OPENS) &&
        !(s->GetReplicaFlags() & ServerSettings::RF_META_WRITE))
        return 0;

    StrRef type(mgr->SpecName());
    const StrPtr &suffix = depot->DPextra.IsEmpty() ? (const StrPtr &)defaultSuffix : depot->DPextra;
    StrBuf dfile, afile;
    DepotPath(depot->DPname, type, formName, suffix, dfile);
    ArchivePath(depot->DPname, type, formName, suffix, buckets, afile);

    ViewMap *specMap = services->SpecDepotView();
    if (specMap && specMap->Count() && !specMap->Check(LHS, dfile)) return 0;

    StrBuf archived;
    unsigned char digest[MD5::Size] = {};
    int64_t size = -1;
    if (text) {
        archived.Set("# The form data below was edited by ");
        if (rh->IsBackground()) archived << "an internal process";
        else if (rh->caller && !rh->caller->user.USuser.IsEmpty()) archived << rh->caller->user.USuser;
        else if (StrPtr *u = rh->GetVar("user")) archived << *u;
        archived << "\n" << *text;
        MD5 md5;
        md5.Update(archived);
        md5.Final(digest);
        size = archived.Length();
    }

    DmrRev rev;
    rh->dm->PutSpecRev(text ? ActEdit : ActDelete, dfile, afile, rev, text ? digest : nullptr, size, e);
    if (Stop(e) || !rev.RErev) return 0;

    // Revisions of a shared RCS file are written one command at a time.
    StrBuf lockName(formName.IsEmpty() ? StrRef("all") : StrRef(formName));
    bool lock = (rev.REatype & DmvFileType::StorageMask) == 0 && rh->locks;

    if (!text) {
        if (lock) {
            rh->locks->Lock(type, lockName, 1, e);
            if (!Stop(e)) rh->locks->Unlock(type, lockName, 0, e);
        }
        return 0;
    }

    std::unique_ptr<Lbr> lbr(services->MakeLbr(rev.REafile, rev.REarev, rev.REatype & DmvFileType::StorageMask, e));
    if (!Stop(e) && lock) rh->locks->Lock(type, lockName, 1, e);
    // Archives kept by a site program get it handed over.
    if (lbr && !Stop(e) && (rev.REatype & DmvFileType::StorageMask) == 8)
        rh->AttachArchiveTrigger(lbr.get(), rev.REafile, rev.REatype, e);
    if (!lbr || Stop(e)) {
        // No revision without content.
        Error pe;
        rh->dm->PurgeSpecRev(rev, &pe);
        rh->ReportIfError(&pe);
        e->Set(MsgRhSpec::ArchiveFailed) << afile;
        return 0;
    }
    lbr->Open(1, e);
    if (!Stop(e)) lbr->Write(archived.Text(), archived.Length(), e);
    if (!Stop(e)) lbr->Close(e);
    if (!Stop(e)) lbr->Checkin(e);
    if (lock) {
        Error ue;
        rh->locks->Unlock(type, lockName, 0, &ue);
    }
    lbr.reset();
    if (Stop(e)) {
        e->Set(MsgRhSpec::ArchiveFailed) << afile;
        Error pe;
        rh->dm->PurgeSpecRev(rev, &pe);
        rh->ReportIfError(&pe);
        return 1;
    }
    PurgeSpecRevs(rev, e);
    return 1;
}

void RhSpecForm::PurgeSpecRevs(const DmrRev &newRev, Error *e) {
    // The rows are marked purged first; their content goes after.
    std::vector<DmrRev> purge = DmMarkSpecRevsPurged(rh->dm, newRev, e);
    if (e->Test()) return;
    for (const DmrRev &r : purge) {
        Error le;
        std::unique_ptr<Lbr> lbr(rh->services->MakeLbr(r.REafile, r.REarev, r.REatype & DmvFileType::StorageMask, &le));
        if (lbr && !le.Test()) lbr->Delete(&le);
        // A content that cannot be deleted stays; the row says purged.
    }
}

void RhSpecForm::ArchiveJobs(JobMgr *jobs, Error *e) {
    if (!jobs) return;
    while (const JobTouch *t = jobs->NextTouched()) {
        ArchiveSpec(t->job, &t->formText, e);
        if (e->Test()) return;
        StrBuf text(t->formText);
        RunFormTrigger(RST_FORM_COMMIT, &t->job, &t->actionText, &text, e);
        if (e->Test()) return;
    }
}
