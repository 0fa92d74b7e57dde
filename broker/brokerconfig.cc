/*
 * Loads the broker's policy file into memory, checks it, looks up altservers and prints the result
 * as a dump. LoadFrom names the file and calls Load, which reads the whole text under a lock,
 * hands it to ConfigReader to parse into the same object, and runs Validate only if the parse gave
 * no fatal error or warning. The stamps fileTime and fileSize, kept from the last load, let Load
 * skip an unchanged file and let Changed answer without opening it. A failed load can leave the
 * object partly filled, so a reload should go into a fresh object that is copied over the live one
 * on success.
 */
#include "broker/brokerconfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "broker/configreader.h"
#include "broker/msgbroker.h"
#include "support/debug.h"
#include "support/errorlog.h"
#include "support/random.h"
#include "support/regex.h"
#include "sys/filesys.h"

namespace {

// Indexed by BrokerActionCode, so the order must follow the enum: 2 gives "REDIRECT".
const char *const kActionNames[BA_COUNT] = {"PASS",    "REJECT",  "REDIRECT", "FILTER",
                                            "RESPOND", "REWRITE", "ROUTE",    "CONTINUE"};

void Line(StrBuf &out, const char *label, const StrPtr &value) {
    out.Append(label);
    out.Append(value);
    out.Extend('\n');
}
void Line(StrBuf &out, const char *text) {
    out.Append(text);
    out.Extend('\n');
}

}   // namespace

const char *BrokerActionName(int code) { return code >= 0 && code < BA_COUNT ? kActionNames[code] : "UNKNOWN"; }

// ---- altservers ----

int AltServer::Check(Error *e) const {
    // The name is reserved because Choose treats it as a request for a random draw before it
    // compares names.
    if (name == "random") e->Set(MsgBroker::AltServerRandom);
    if (target.IsEmpty()) e->Set(MsgBroker::AltServerNoTarget) << name;
    return !e->Test();
}

// The result points into the list's vector, so it is good only until the list is changed or
// destroyed.
const AltServer *AltServerList::Find(const StrPtr &name) const {
    for (const AltServer &a : list)
        if (a.name == name) return &a;
    return nullptr;
}

const AltServer *AltServerList::Choose(const StrPtr &name) const {
    if (list.empty()) return nullptr;
    // With three servers the bounds are 0 and 2; the empty check above keeps the upper bound from
    // becoming -1.
    if (name == "random") return &list[(size_t)RandomInRange(0, Count() - 1)];
    return Find(name);
}

void AltServerList::Add(const StrPtr &name, const StrPtr &target) {
    AltServer a;
    a.name.Set(name);
    a.target.Set(target);
    list.push_back(std::move(a));
}

// ---- handlers ----

void CommandHandler::AddFlag(const StrPtr &flag) {
    for (const StrBuf &f : flags)
        if (f == flag) return;
    flags.emplace_back(flag);
}

int CommandHandler::CheckRequired(bool routerFlag, Error *e) const {
    RegexMatcher rx;
    // A bare "*" is not a usable regular expression, so it is tried as ".*". The compiled matchers
    // are thrown away; the point is to find bad expressions at load time.
    rx.Compile(pattern == "*" ? StrRef(".*") : StrRef(pattern), e);
    for (const StrBuf *c : {&prog, &version, &workspace, &user, &args}) {
        // An empty expression means the handler sets no such condition, so there is nothing to
        // compile.
        if (c->IsEmpty()) continue;
        RegexMatcher m;
        m.Compile(*c, e);
    }
    bool failed = e->Test();
    const char *missing = nullptr;
    switch (action) {
    case BA_REDIRECT:
        // A router may leave the destination out, since Broker::Redirect then uses the configured
        // target.
        if (destination.IsEmpty() && !routerFlag) missing = "destination";
        break;
    case BA_REJECT:
    case BA_RESPOND:
        if (message.IsEmpty()) missing = "message";
        break;
    case BA_FILTER:
        if (execute.IsEmpty()) missing = "exe";
        break;
    default: break;
    }
    if (missing) e->Set(MsgBroker::MissingHandlerParm) << missing << pattern;
    return !failed && !missing && !e->Test();
}

// Conditions that are not set are left out, but the action is printed in every block as number and
// name, such as "2 (REDIRECT)".
void CommandHandler::Print(StrBuf &out) const {
    Line(out, "Command: ", pattern);
    if (hasFlags && !flags.empty()) {
        StrBuf f;
        for (const StrBuf &x : flags) {
            f.Append(x);
            f.Extend(' ');
        }
        Line(out, "\tFlags:          ", f);
    }
    if (!args.IsEmpty()) Line(out, "\tArguments:      ", args);
    if (!workspace.IsEmpty()) Line(out, "\tClient:         ", workspace);
    if (!user.IsEmpty()) Line(out, "\tUser:           ", user);
    if (!prog.IsEmpty()) Line(out, "\tClient Program: ", prog);
    if (!version.IsEmpty()) Line(out, "\tClient Version: ", version);
    if (!execute.IsEmpty()) Line(out, "\tExecute:        ", execute);
    if (!message.IsEmpty()) Line(out, "\tMessage:        ", message);
    out.Append("\tAction:         ");
    out.Append((int64_t)action);
    out.Append(" (");
    out.Append(BrokerActionName(action));
    out.Append(")\n");
    if (!destination.IsEmpty()) Line(out, "\tDestination:    ", destination);
    out.Extend('\n');
}

// ---- loading ----

int BrokerConfig::LoadFrom(const StrPtr &file, Error *e) {
    // Zeroed stamps keep Load from taking a different file for the one already read, should its
    // size match and its time be no later.
    if (configFile.IsEmpty() || configFile != file) {
        configFile.Set(file);
        fileTime = 0;
        fileSize = 0;
    }
    defaultDestination.Set("random");
    return Load(e);
}

int BrokerConfig::Load(Error *e) {
    fatalStatus = 0;
    fatalText.Clear();
    int fd = open(configFile.Text(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        e->Sys("open", configFile.Text());
        return 0;
    }
    fd = FileSys::AvoidStdFd(fd);
    struct stat st;
    if (fstat(fd, &st) < 0) {
        e->Sys("fstat", configFile.Text());
        close(fd);
        return 0;
    }
    // Both tests must hold to skip the file: with stamps 1000 and 500 bytes, a file of time 1000
    // and 501 bytes is read again. The 0 comes with e unset, so callers can tell this from a
    // failure.
    if ((int)st.st_mtime <= fileTime && (int64_t)st.st_size == fileSize) {
        close(fd);
        return 0;
    }
    // Writers that lock the file while they rewrite it are waited for.
    FileSys::LockFd(fd, LOCKF_EX);
    // These values were taken before the wait for the lock. If a writer finished in the meantime,
    // its newer time or other size makes Changed report the file again.
    fileTime = (int)st.st_mtime;
    fileSize = (int64_t)st.st_size;

    // From here on the stream owns the descriptor and fclose closes it; only the failure path
    // closes it by hand.
    FILE *in = fdopen(fd, "r");
    if (!in) {
        e->Sys("fdopen", configFile.Text());
        FileSys::LockFd(fd, LOCKF_UN);
        close(fd);
        return 0;
    }
    StrBuf text;
    bool readFailed = false;
    for (;;) {
        // Alloc may move the buffer, so the length is worked out from the returned position. A
        // file of 10000 bytes gives 8192, then 1808, and the short read ends the loop; one of
        // exactly 8192 bytes takes a further read of 0.
        char *at = text.Alloc(8192);
        size_t got = fread(at, 1, 8192, in);
        text.SetLength((int)(at - text.Text()) + (int)got);
        if (got < 8192) {
            // A short read means either end of file or an error, and only ferror tells them apart.
            readFailed = ferror(in) != 0;
            break;
        }
    }

    ConfigReader reader(*this, configFile, text, diagnostics);
    if (readFailed) {
        // The scanner ends the same way when its input fails.
        fatalText.Set("input in flex scanner failed\n");
        if (diagnostics) diagnostics->Append(fatalText);
        else fputs(fatalText.Text(), stderr);
        e->Set(MsgBroker::ConfigReadFailed);
        fatalStatus = 2;
    } else {
        fatalStatus = reader.Parse(e, fatalText);
    }
    // The lock is given up before fclose, because the descriptor is gone afterwards.
    FileSys::LockFd(fd, LOCKF_UN);
    fclose(in);
    if (fatalStatus) return 0;

    // Warnings alone are enough to refuse the file, and validation is then not run.
    if (reader.Warnings()) {
        e->Set(MsgBroker::SyntaxErrors) << configFile << reader.Warnings();
        return 0;
    }
    Validate(e);
    if (e->Test()) {
        e->Set(MsgBroker::ConfigErrors);
        return 0;
    }
    return 1;
}

// A file that cannot be examined counts as unchanged, so removing it does not set off a reload. An
// older time counts only if the size differs too.
int BrokerConfig::Changed() const {
    struct stat st;
    if (configFile.IsEmpty() || stat(configFile.Text(), &st) < 0) return 0;
    if ((int)st.st_mtime > fileTime) return 1;
    return (int64_t)st.st_size != fileSize;
}

void BrokerConfig::Validate(Error *e) const {
    if (directory.IsEmpty()) e->Set(MsgBroker::MissingDirectory);
    if (target.IsEmpty()) e->Set(MsgBroker::MissingTarget);
    if (listen.IsEmpty()) e->Set(MsgBroker::MissingListen);
    if (adminName.IsEmpty()) e->Set(MsgBroker::MissingAdminName);
    if (adminPhone.IsEmpty()) e->Set(MsgBroker::MissingAdminPhone);
    if (adminEmail.IsEmpty()) e->Set(MsgBroker::MissingAdminEmail);
    // The cast folds both limits into one test: -1 becomes a huge unsigned number and fails like
    // 101 does.
    if ((unsigned)himarkAdjustment > 100u) e->Set(MsgBroker::OutOfRange) << "himark-adjustment" << 0 << 100;
    // A broker whose target is its own listen address would forward commands to itself. The texts
    // are compared, so two spellings of one address are not matched.
    if (target == listen) e->Set(MsgBroker::SameAsListen);
    for (const CommandHandler &h : handlers) {
        if (!h.CheckRequired(router, e)) continue;
        // Only a redirect with a destination needs the lookup below; an empty one gets past
        // CheckRequired only on a router.
        if (h.action != BA_REDIRECT || h.destination.IsEmpty()) continue;
        // "random" need not be the name of an altserver, but it needs at least one to draw from.
        bool found = altservers.Find(h.destination) || (h.destination == "random" && altservers.Count() > 0);
        if (!found) e->Set(MsgBroker::NoSuchAltServer) << h.destination;
    }
    for (int i = 0; i < altservers.Count(); i++)
        if (listen == altservers.Get(i)->target) e->Set(MsgBroker::SameAsListen);
    for (int i = 0; i < altservers.Count(); i++) altservers.Get(i)->Check(e);
}

// ---- the dump ----

void BrokerConfig::Dump(StrBuf &out) const {
    Line(out, "\t\t\tBroker Configuration Dump");
    Line(out, "\t\t\t=========================");
    Line(out, "");
    Line(out, "Global Settings");
    Line(out, "---------------");
    Line(out, "");
    Line(out, "Home Directory: ", directory);
    Line(out, "Listen address: ", listen);
    Line(out, "Target address: ", target);
    Line(out, "Admin Name: ", adminName);
    Line(out, "Admin Phone: ", adminPhone);
    Line(out, "Admin Email: ", adminEmail);
    Line(out, "Log File: ", logFile);
    Line(out, "Service User: ", serviceUser);
    Line(out, "Ticket file: ", ticketFile);
    // Any value other than 1 is shown as selective.
    Line(out, "Redirection: ", StrRef(redirection == 1 ? "pedantic" : "selective"));
    Line(out, "DebugLevel: ", debugLevel);
    Line(out, "Router: ", StrRef(router ? "yes" : "no"));
    Line(out, "");
    Line(out, "Alternate Server Definitions");
    Line(out, "----------------------------");
    Line(out, "");
    for (int i = 0; i < altservers.Count(); i++) {
        Line(out, "AltServer: ", altservers.Get(i)->name);
        Line(out, "\tTarget: ", altservers.Get(i)->target);
    }
    Line(out, "");
    Line(out, "Command Handler Definitions");
    Line(out, "---------------------------");
    Line(out, "");
    for (const CommandHandler &h : handlers) h.Print(out);
}

void ExitOnConfigFatal(const BrokerConfig &cfg, const Error &e, ErrorLog &log) {
    switch (cfg.FatalStatus()) {
    case 0: return;
    case -1: log.Abort(&e); break;
    default: break;
    }
    // Also reached for -1 if Abort returns; the parent process then sees status 255.
    exit(cfg.FatalStatus());
}
