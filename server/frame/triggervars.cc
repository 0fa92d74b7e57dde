// Trigger variables: the runner's own, then the handler's command-level
// ones; the command line's expansion and the triggers.io 1 variable text.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <vector>

#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmkeywords.h"
#include "dm/dmservices.h"
#include "dm/ident/msgdmident.h"
#include "lbr/lbr.h"
#include "lbr/lbrkeyed.h"
#include "net/nettransport.h"
#include "server/frame/rh.h"
#include "server/frame/rhtrigger.h"
#include "server/frame/rhtriggermsgs.h"
#include "server/frame/serversettings.h"
#include "support/strops.h"
#include "support/versions.h"
#include "sys/childcmd.h"

// Supplies the variables of a trigger line and turns the line into the words of a command. Lookups
// try the runner's own dictionary first, then the handler's triggerCommandVars, which
// SetCommandVars builds once and later triggers of the same handler share. SetRunVars then adds
// what differs from trigger to trigger. ExpandCommand reads both sets through VGetVar, and
// BuildVarText writes both out as text, so the variables have to be set before either runs.
StrPtr *RhTrigger::VGetVar(const StrPtr &name) {
    if (StrPtr *v = StrBufDict::VGetVar(name)) return v;
    if (rh && rh->triggerCommandVars) return rh->triggerCommandVars->GetVar(name);
    return nullptr;
}

// Removes an earlier entry first, so a runner used for several triggers keeps one entry per name,
// holding the latest value.
void RhTrigger::ReplaceVar(const char *name, const StrPtr &value) {
    RemoveVar(name);
    SetVar(name, value);
}

// Does nothing when the handler already has its command variables, so values are those of the
// first call. The set is built aside and handed over by the last statement; until then VGetVar
// sees no command-level variable.
void RhTrigger::SetCommandVars() {
    if (!rh || rh->triggerCommandVars) return;
    auto cmd = std::make_unique<StrBufDict>();
    auto setIf = [&](const char *name, StrPtr *v) {
        if (v) cmd->SetVar(name, *v);
    };

    int argc = rh->GetArgc();
    StrBuf args, quoted;
    for (int i = 0; i < argc; ++i) {
        StrPtr *a = rh->GetArgv(i);
        if (!a) continue;
        if (i) {
            args << " ";
            quoted << ",";
        }
        // Two forms are built side by side: args joins with spaces as typed, argsQuoted joins with
        // commas after encoding. For the arguments "-m" and "a,b", args is "-m a,b", while in
        // argsQuoted the comma inside the second argument is encoded and only the separator stays
        // a plain comma.
        args << *a;
        StrBuf enc;
        StrOps::EncodeChars(*a, enc, ":%,\"'");
        quoted << enc;
    }
    // A password change may carry the passwords as arguments: they would
    // show in the program's argument list and in the trigger log entries.
    StrPtr *f0 = rh->GetVar("func");
    if (f0 && (*f0 == "user-passwd" || *f0 == "user-password" || *f0 == "dm-Passwd")) {
        args.Set("(hidden)");
        quoted.Set("(hidden)");
    }
    // The count stays the real one even when the argument text has been hidden.
    cmd->SetVar("argc", StrBuf() << argc);
    cmd->SetVar("args", args);
    cmd->SetVar("argsQuoted", quoted);
    // The caller's client name wins; the client-sent variable is used only when there is no caller
    // or its name is empty.
    if (rh->caller && !rh->caller->ClientName().IsEmpty()) cmd->SetVar("client", rh->caller->ClientName());
    else setIf("client", rh->GetVar("client"));
    cmd->SetVar("clientcwd", rh->cwd);
    // True only when both addresses are known and differ. If they are equal or either is empty,
    // clientip falls back to the peer address.
    bool intermediate = !rh->clientAddress.IsEmpty() && !rh->peerAddress.IsEmpty() &&
                        StrPtr::SCompare(rh->clientAddress, rh->peerAddress);
    cmd->SetVar("clientip", intermediate ? rh->clientAddress : rh->peerAddress);
    cmd->SetVar("clientprog", rh->clientProgram);
    cmd->SetVar("clientversion", rh->clientVersion);
    StrPtr *f = rh->GetVar("func");
    StrBuf func(f ? *f : StrRef(""));
    // Internal function names are reported under the user command they belong to, so a submit that
    // arrives as "dm-CommitSubmit" still shows "user-submit" to the trigger.
    if (func == "dm-CommitSubmit") func.Set("user-submit");
    else if (func == "dm-Login") func.Set("user-login");
    else if (func == "dm-Passwd") func.Set("user-passwd");
    cmd->SetVar("command", func);
    StrBuf groups;
    if (rh->caller && rh->caller->groups) {
        for (int i = 0; i < rh->caller->groups->Count(); ++i) {
            const DmrGroup *g = (const DmrGroup *)rh->caller->groups->Get(i);
            if (!groups.IsEmpty()) groups << " ";
            groups << g->GRgroup;
        }
    }
    cmd->SetVar("groups", groups);
    cmd->SetVar("intermediateService", StrRef(intermediate ? "1" : "0"));
    setIf("maxLockTime", rh->GetVar("maxLockTime"));
    setIf("maxResults", rh->GetVar("maxResults"));
    setIf("maxScanRows", rh->GetVar("maxScanRows"));
    cmd->SetVar("peerip", rh->peerAddress);
    // Lets a trigger line produce a double quote with %quote%. ExpandCommand splits the line
    // before it expands, so this quote ends up inside a word and does not group words.
    cmd->SetVar("quote", StrRef("\""));
    StrBuf local, localHost, localPort;
    rh->GetAddress(NAF_RESOLVE, localHost);
    cmd->SetVar("serverhost", localHost);
    if (rh->settings) cmd->SetVar("serverid", rh->settings->ServerId());
    rh->GetAddress(NAF_NUMERIC, local);
    cmd->SetVar("serverip", local);
    if (rh->settings) cmd->SetVar("servername", rh->settings->Name());
    cmd->SetVar("serverpid", StrBuf() << (int64_t)getpid());
    StrBuf tls;
    rh->GetEncryptionType(tls);
    bool v6 = rh->IsSockIPv6();
    // A plain IPv4 connection gets no prefix. With port 1666 the results are "1666" for plain
    // IPv4, "tcp6:1666" for plain IPv6, "ssl:1666" for encrypted IPv4 and "ssl6:1666" for
    // encrypted IPv6.
    if (!tls.IsEmpty() || v6) localPort << (tls.IsEmpty() ? "tcp" : "ssl") << (v6 ? "6" : "") << ":";
    StrBuf withPort;
    rh->GetAddress(NAF_PORT, withPort);
    // A background handler reports the configured port, if there is one, in place of the one read
    // from its connection.
    if (rh->IsBackground() && rh->settings && !rh->settings->Port().IsEmpty()) withPort.Set(rh->settings->Port());
    localPort << withPort;
    cmd->SetVar("serverport", localPort);
    if (rh->settings) cmd->SetVar("serverroot", rh->settings->Root());
    StrBuf version;
    version << "Q9D/" << VersionInfo::Platform() << "/" << VersionInfo::Release() << "/" << VersionInfo::Change()
            << " (" << VersionInfo::Date() << ")";
    cmd->SetVar("serverVersion", version);
    if (rh->caller && !rh->caller->user.USuser.IsEmpty()) cmd->SetVar("user", rh->caller->user.USuser);
    else setIf("user", rh->GetVar("user"));
    StrPtr *lang = rh->GetVar("language");
    cmd->SetVar("language", lang ? *lang : StrRef("unset"));
    rh->triggerCommandVars = std::move(cmd);
}

// Sets the values that can change between two triggers of one command. The host names need
// SetCommandVars to have run, since they are stored in its dictionary; the rest go into the
// runner's own.
void RhTrigger::SetRunVars(const DmrTrigger &t) {
    if (rh && rh->triggerCommandVars) {
        StrBufDict &cv = *rh->triggerCommandVars;
        // Host names only for lines that ask for them (a lookup may be slow).
        if (t.TRaction.Contains(StrRef("%peerhost%")) && !cv.GetVar("peerhost")) {
            StrBuf peer;
            rh->GetPeerAddress(NAF_RESOLVE, peer);
            // Kept with the command's variables, so the next trigger that asks for the name finds
            // it and the lookup is not repeated.
            cv.SetVar("peerhost", peer);
        }
        if (t.TRaction.Contains(StrRef("%clienthost%")) && !cv.GetVar("clienthost")) {
            StrBuf peer;
            if (cv.GetVar("peerhost")) peer.Set(rh->host);
            else rh->GetPeerAddress(NAF_RESOLVE, peer);
            cv.SetVar("clienthost", peer);
        }
    }
    ReplaceVar("terminated", StrBuf() << (rh ? rh->terminateCount : 0));
    ReplaceVar("termReason", StrRef(rh && rh->caller ? rh->caller->KillReasonName() : "Alive"));
    const Error *worst = rh ? &rh->worstError : nullptr;
    // Test is asked first, so a failure gives "error" before the warning and info cases are tried;
    // no handler or no message leaves "empty".
    const char *sev = "empty";
    if (worst && worst->Test()) sev = "error";
    else if (worst && worst->GetSeverity() == E_WARN) sev = "warning";
    else if (worst && worst->GetSeverity() == E_INFO) sev = "info";
    ReplaceVar("maxErrorSeverity", StrRef(sev));
    StrBuf text;
    if (worst) worst->Fmt(text, 8);
    ReplaceVar("maxErrorText", text);
    ReplaceVar("triggerMeta_name", t.TRname);
    ReplaceVar("triggerMeta_depotFile", t.TRdfile);
    ReplaceVar("triggerMeta_trigger", StrRef(RhTriggerTypeName(t.TRtrigger)));
    ReplaceVar("triggerMeta_action", t.TRaction);
}

// Splits first and expands each word afterwards, so a value with spaces stays in one word: "run
// %user%" gives two words even when the user is "a b". Paths of fetched depot files are appended
// to temps, which is not cleared here.
void RhTrigger::ExpandCommand(const DmrTrigger &t, std::vector<StrBuf> &words, std::vector<std::string> &temps,
                              Error *e) {
    words.clear();
    StrBuf split;
    std::vector<char *> raw(ChildCommand::MaxWords);
    int n = StrOps::Words(split, t.TRaction, raw.data(), ChildCommand::MaxWords);
    for (int i = 0; i < n; ++i) {
        StrBuf out;
        StrBufDict unknown;
        StrOps::Expand(out, StrRef(raw[(size_t)i]), *this, &unknown);
        // Expand collects the names it could not resolve. Those that start with "//" are depot
        // files: "%//depot/check.sh%" is fetched and its placeholder replaced by the path of the
        // local copy. Other unknown names are skipped.
        for (int k = 0; k < unknown.GetCount(); ++k) {
            const StrBuf &name = unknown.NameAt(k);
            if (!name.StartsWith("//", 2)) continue;
            std::string copy = FetchDepotFile(t, name, e);
            // On failure words holds only the words finished so far, while temps still lists the
            // copies already made.
            if (e->Test()) return;
            temps.push_back(copy);
            StrBuf placeholder("%"), replaced;
            placeholder << name << "%";
            StrOps::Replace(replaced, out, placeholder, StrRef(copy.c_str()));
            out.Set(replaced);
        }
        words.push_back(out);
    }
}

// Copies one depot file into a temporary file and returns its path, or an empty string on failure.
// The caller owns the returned file and has to remove it.
std::string RhTrigger::FetchDepotFile(const DmrTrigger &t, const StrPtr &depotPath, Error *e) {
    if (!rh || !rh->dm || !rh->services) {
        e->Set(MsgDmIdent::TriggerDepotFile) << depotPath << t.TRname;
        return {};
    }
    DmFileArgs args(rh->dm, rh->services, rh->caller, DmFileArgs::NamesOnly, e);
    if (e->Test()) return {};
    args.SetArg(&depotPath, 6, e);
    if (e->Test()) return {};
    DmrRev rev;
    if (!rh->dm->CheckTriggerDepotFile(rev, args, t.TRname, e)) return {};
    std::unique_ptr<Lbr> lbr(rh->services->OpenRevArchive(rev, e));
    if (!lbr || e->Test()) return {};
    // The wrapper takes over the archive through release, and lbr then owns the wrapper, so the
    // open, read and close below work the same with or without keyword expansion.
    if (rev.REtype & 0x30)
        lbr.reset(
            new LbrKeyed(lbr.release(), new PxKeywords(rev.REtype & 0x20, &rev, rh->dm, GetVar("Author"),
                                                       GetVar("tzoffset"), rh->services->DepotType(rev.REdfile))));
    // A replica fetches an archive it lacks from its master first.
    if (!rh->OpenLbrOrFetch(lbr.get(), 0, 1, nullptr, 0, e)) {
        if (!e->Test()) e->Set(MsgDmIdent::TriggerDepotFile) << depotPath << t.TRname;
        return {};
    }

    // The extension of the last component stays: some programs need it.
    std::string ext;
    const char *slash = strrchr(depotPath.Text(), '/');
    // The dot is sought only after the last slash: "//depot/v1.2/run" has no extension,
    // "//depot/run.sh" has ".sh", and a name that ends in a dot has none.
    const char *dot = slash ? strrchr(slash, '.') : nullptr;
    if (dot && dot[1]) ext = dot;
    const char *d = getenv("TEMP");
    // An empty variable counts as unset, so d has at least one character when its last one is
    // checked for a slash below.
    if (!d || !*d) d = getenv("TMP");
    if (!d || !*d) d = "/tmp";
    std::string tmpl = std::string(d) + (d[strlen(d) - 1] == '/' ? "" : "/") + "q9trig.XXXXXXXX" + ext;
    // mkstemps writes the chosen name over the X characters, so it needs a writable,
    // null-terminated copy. It is also given the length of the extension, which it leaves alone.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    int fd = mkstemps(buf.data(), (int)ext.size());
    if (fd < 0) {
        e->Sys("open", tmpl.c_str());
        return {};
    }
    std::string path = buf.data();
    char chunk[8192];
    for (;;) {
        int r = lbr->Read(chunk, sizeof chunk, e);
        if (e->Test() || r <= 0) break;
        // A write may take only part of the chunk, so the loop advances by what was taken, and it
        // retries when a signal interrupts the call.
        for (int off = 0; off < r;) {
            ssize_t w = write(fd, chunk + off, (size_t)(r - off));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                e->Sys("write", path.c_str());
                break;
            }
            off += (int)w;
        }
        if (e->Test()) break;
    }
    Error ce;
    lbr->Close(&ce);
    // Read and execute for the owner only.
    if (!e->Test() && fchmod(fd, 0500) < 0) e->Sys("chmod", path.c_str());
    // The descriptor is closed even after an error, but a close failure is reported only when
    // nothing failed earlier.
    if (close(fd) < 0 && !e->Test()) e->Sys("close", path.c_str());
    // A partly written copy is deleted, so a failed fetch leaves no file behind.
    if (e->Test()) {
        unlink(path.c_str());
        return {};
    }
    return path;
}

// Rebuilds input from scratch as one "name:value" line per variable, the runner's own first.
// Values are encoded so that a line feed inside one cannot start another line. A name present in
// both dictionaries is written twice.
void RhTrigger::BuildVarText() {
    input.Clear();
    auto add = [&](const StrPtr &name, const StrPtr &value) {
        StrBuf enc;
        StrOps::EncodeNonPrint(value, enc);
        input << name << ":" << enc << "\n";
    };
    for (int i = 0; i < GetCount(); ++i) add(NameAt(i), ValueAt(i));
    if (rh && rh->triggerCommandVars)
        for (int i = 0; i < rh->triggerCommandVars->GetCount(); ++i)
            add(rh->triggerCommandVars->NameAt(i), rh->triggerCommandVars->ValueAt(i));
}
