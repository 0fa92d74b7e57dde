// q9tc: one command through the protocol test client, printed as a client
// shows it, for trying a server by hand:
//
//   q9tc -p 1666 info
//   q9tc -r /tmp/root -u alice -c ws -d ~/ws files //depot/...
//
// Messages are expanded (warnings and errors get a "warning:" or "error:"
// prefix), tagged records print as "... key value" lines with a blank line
// after each, forms and text as they come. The command acts as a real
// client in the directory of -d: files the server delivers are written
// there, files it asks for are read there; a path outside it is refused. A form the server asks for
// ("client-InputData") is read from standard input; a form to edit is
// opened in $EDITOR when standard input is a terminal, else sent back
// unchanged. A prompt (a password) is answered by the next -a option,
// else by a line typed at the terminal (not shown) or of standard input;
// at the end of input the command fails at once. With -w, a workspace the
// server does not know yet is made first (rooted at -d, mapping the whole
// depot) and the command runs again. Where the server leaves it to the
// client, q9tc does what a client does: resolve with no file resolves
// //..., diff compares the revisions the server sends with the workspace
// files itself, and a -r root that is not there yet is made. As a client
// does, it signs in with the ticket login kept for the server's address
// and the user in the ticket file ($Q9TICKETS, else ~/.q9tickets), or with
// the password $Q9PASSWD holds; logout removes the ticket. It names its
// socket buffers in the protocol message, as a client does.
// Exit status 0 when the command ran without errors.
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "diff/filediff.h"
#include "kit/clientmsg.h"
#include "kit/scratch.h"
#include "kit/testclient.h"
#include "support/digest.h"
#include "support/error.h"
#include "support/mangle.h"
#include "support/strbuf.h"
#include "sys/filesys.h"
#include "sys/ticketfile.h"

using namespace kit;

namespace {

void Usage() {
    fprintf(stderr,
            "usage: q9tc [-p [localhost:]PORT | -r ROOT [-x q9d]] [-u user] [-c client] [-d dir] [-w]\n"
            "            [-H host] [-l level] [-t] [-v] [-a answer]... [-D var=value]... [-P var=value]...\n"
            "            command [args...]\n"
            "  -p PORT      a server listening on this loopback port\n"
            "  -r ROOT      run \"q9d -r ROOT -i\" for this one command instead (-x: the program);\n"
            "               a root that does not exist yet is made\n"
            "  -u, -c, -H   user, client (workspace) and host names sent with the command\n"
            "  -d dir       the workspace directory (default: the current one); nothing\n"
            "               outside it is written, deleted or changed\n"
            "  -w           make the workspace (client) when the server does not know it\n"
            "  -l level     the client protocol level (default 83)\n"
            "  -t           tagged output\n"
            "  -v           show every message sent and received on standard error\n"
            "  -a answer    the answer to the next prompt (a password), in order; then the\n"
            "               terminal, or a line of standard input when that is not one\n"
            "  -D var=val   one more command variable; -P var=val one more protocol variable\n"
            "               (sndbuf and rcvbuf name the socket's own buffers unless given)\n"
            "Environment, as a client has it:\n"
            "  Q9PASSWD     the user's password: it answers the server's challenge, and the\n"
            "               password prompt of login (and passwd's old password) when no -a is left\n"
            "  Q9TICKETS    the ticket file (default ~/.q9tickets, mode 0600): login keeps the\n"
            "               ticket the server gives for its address and the user there (login -p\n"
            "               prints it instead), later commands sign in with it, logout removes it;\n"
            "               login -s tells how long the ticket has left\n"
            "A command without the \"user-\" prefix gets it. The commands most used\n"
            "(\"help COMMAND\" asks the server for the rest):\n"
            "  info                  the server and this client as the server sees them\n"
            "  client [-o]           edit the workspace's form (-o: print it; -i: read it)\n"
            "  add FILE...           open new files for add\n"
            "  edit FILE...          open files for edit\n"
            "  delete FILE...        open files for delete\n"
            "  move FROM TO          move (rename) an opened file\n"
            "  opened                list the opened files\n"
            "  diff [FILE...]        show how the opened files differ from their revisions\n"
            "  revert FILE...        discard the changes to opened files\n"
            "  submit -d TEXT        submit the default change with this description\n"
            "  sync [FILE[REV]...]   bring the workspace to the head (or the revisions named)\n"
            "  resolve -aX [FILE]    resolve files scheduled by sync or integrate (default //...),\n"
            "                        X one of: m merge where there are no conflicts (a file\n"
            "                        with conflicts is skipped), s only files changed on one\n"
            "                        side, f the merge with its conflict markers, t take\n"
            "                        theirs, y keep yours; also -n\n"
            "                        (preview), -A, -c, -d, -f, -o, -t, -v. Without -a the\n"
            "                        server asks the client to choose for each file, which q9tc\n"
            "                        cannot do: it runs each command without a dialogue, so it\n"
            "                        answers \"resolve skipped\" for every file\n"
            "  integrate FROM TO     schedule changes of one branch for another\n"
            "  shelve, unshelve      keep opened files on the server, bring them back\n"
            "  changes, describe N   list the submitted changes, show one of them\n"
            "  files, dirs, print    list the depot's files and folders, print a file\n"
            "  filelog, fstat        the history and the state of files\n"
            "  login, logout, passwd sign in and out, change the password\n"
            "  user, users, group    a user's form, the users, a group's form\n"
            "  depot, depots         a depot's form, the depots\n"
            "  ping                  time the round trip to the server\n");
}

std::string Shown(const std::string &v) {
    std::string s;
    for (unsigned char c : v.substr(0, 60)) {
        if (c >= 32 && c < 127) s += (char)c;
        else {
            char b[8];
            snprintf(b, sizeof(b), "\\x%02x", c);
            s += b;
        }
    }
    if (v.size() > 60) s += "...(" + std::to_string(v.size()) + " bytes)";
    return s;
}

void Trace(bool out, const WireMsg &m) {
    fprintf(stderr, "%s %s", out ? "->" : "<-", m.func.c_str());
    for (const auto &[n, v] : m.vars)
        if (n != "func") fprintf(stderr, " %s=%s", n.empty() ? "<arg>" : n.c_str(), Shown(v).c_str());
    fprintf(stderr, "\n");
}

bool MakeDirs(const std::string &path) {
    for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
        const std::string part = path.substr(0, at);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
        if (at == std::string::npos) return true;
    }
}

bool SplitVar(const char *arg, std::string *name, std::string *value) {
    const char *eq = strchr(arg, '=');
    if (!eq || eq == arg) return false;
    *name = std::string(arg, (size_t)(eq - arg));
    *value = eq + 1;
    return true;
}

// What a password's answer to a challenge is made of: its MD5 digest (or
// the text itself when it is one already) scrambled under the user name as
// the server stores it, and scrambled once more as the server's proof is.
std::string PasswordSecret(const std::string &password, const std::string &user) {
    bool hex = password.size() == 32;
    for (char ch : password) hex = hex && isxdigit((unsigned char)ch);
    StrBuf stored, secret;
    Error e;
    Mangle().DoIt(StrRef((hex ? password : Md5Hex(password)).c_str()), StrRef(user.c_str()), stored, 0, true, &e);
    Mangle().DoIt(stored, StrRef(user.c_str()), secret, 0, true, &e);
    return e.Test() ? std::string() : std::string(secret.Text(), (size_t)secret.Length());
}

void PrintRecord(const WireVars &vars) {
    for (const auto &[n, v] : vars) printf("... %s %s\n", n.c_str(), v.c_str());
    printf("\n");
}

// Resolve's options that take a value; anything else that is not an
// option names files.
bool NamesNoFile(const std::vector<std::string> &args) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (a == "--") return i + 1 == args.size();
        if (a.size() < 2 || a[0] != '-') return false;
        if (a == "-c" || a == "-m" || a == "--parallel") ++i;
    }
    return true;
}

// A password typed at the terminal is not shown. Echo goes off before the
// prompt appears, so nothing typed after the prompt is echoed or flushed.
std::optional<std::string> ReadTerminalLine(const std::string &prompt) {
    termios was{};
    const bool tty = tcgetattr(0, &was) == 0;
    if (tty) {
        termios quiet = was;
        quiet.c_lflag &= ~(tcflag_t)ECHO;
        quiet.c_lflag |= ECHONL;
        tcsetattr(0, TCSAFLUSH, &quiet);
    }
    fprintf(stderr, "%s", prompt.c_str());
    fflush(stderr);
    std::string line;
    const bool got = (bool)std::getline(std::cin, line);
    if (tty) tcsetattr(0, TCSADRAIN, &was);
    if (!got) {
        fprintf(stderr, "\n");
        return std::nullopt;
    }
    return line;
}

// The client's own diff: the revision the server streams lands in a
// temporary file, then is compared with the workspace file it names, in
// the form the server's "diffFlags" ask for.
class DiffPrinter {
public:
    bool Open(TestClient &c, const WireMsg &m) {
        path = Value(m, "path");
        flags = Value(m, "diffFlags");
        std::string why;
        path = c.Ws() ? c.Ws()->Resolve(path, &why) : std::string();
        if (path.empty()) {
            c.ClientError("no diff: " + why);
            return true;
        }
        revision = dir.Path("revision");
        out = fopen(revision.c_str(), "wb");
        if (!out) c.ClientError("cannot write " + revision);
        return true;
    }
    bool Write(TestClient &, const WireMsg &m) {
        const std::string *data = m.Get("data");
        if (out && data) fwrite(data->data(), 1, data->size(), out);
        return true;
    }
    // Prints the difference after whatever waits in the printer (the
    // header line).
    bool Close(TestClient &c, const WireMsg &m, const std::function<void()> &flushBefore) {
        Write(c, m);
        if (!out) return true;
        const bool written = fclose(out) == 0;
        out = nullptr;
        if (!written) {
            c.ClientError("cannot write " + revision);
            return true;
        }
        flushBefore();
        fflush(stdout);
        std::unique_ptr<FileSys> theirs(FileSys::Create(FST_BINARY)), yours(FileSys::Create(FST_BINARY));
        theirs->Set(StrRef(revision.c_str()));
        yours->Set(StrRef(path.c_str()));
        const DiffOptions opts(flags.c_str());
        FileDiff diff(stdout);
        Error e;
        diff.Diff(theirs.get(), yours.get(), opts, &e);
        if (!e.Test()) diff.Write(opts);
        diff.Close(&e);
        fflush(stdout);
        if (e.Test()) {
            StrBuf text;
            e.Fmt(&text);
            c.ClientError(std::string(text.Text()));
        }
        unlink(revision.c_str());
        return true;
    }

private:
    static std::string Value(const WireMsg &m, const char *name) {
        const std::string *v = m.Get(name);
        return v ? *v : std::string();
    }
    ScratchDir dir{"q9tcdiff"};
    std::string path, flags, revision;
    FILE *out = nullptr;
};

std::optional<std::string> EditInEditor(const std::string &form) {
    const char *editor = getenv("EDITOR");
    if (!editor || !*editor || !isatty(0)) return form;
    ScratchDir dir("q9tc");
    std::string path = dir.Write("form.txt", form);
    if (RunShell(std::string(editor) + " '" + path + "' </dev/tty >/dev/tty") != 0) return std::nullopt;
    return dir.Read("form.txt");
}

// Prints a command's output as a client shows it, message by message as
// it comes, so that a long output is never held. While holding, messages
// wait (a run whose output may be replaced by the one after it); Release
// prints what waits.
class Printer {
public:
    void Take(const WireMsg &m) {
        if (holding) held.push_back(m);
        else Show(m);
    }
    void Release() {
        holding = false;
        for (const WireMsg &m : held) Show(m);
        held.clear();
    }
    void Drop() {
        held.clear();
        holding = false;
    }
    void Hold() { holding = true; }
    // The end of one command's output.
    void End(const RunResult &r) {
        Release();
        if (!partial.empty()) PrintRecord(partial);
        partial.clear();
        fflush(stdout);
        for (const auto &e : r.clientErrors) fprintf(stderr, "q9tc: %s\n", e.c_str());
        for (const auto &u : r.unhandled) fprintf(stderr, "q9tc: no answer for %s\n", u.c_str());
        if (!r.Released()) fprintf(stderr, "q9tc: %s\n", r.Describe().c_str());
    }

private:
    void Show(const WireMsg &m) {
        ClientMessage cm;
        const std::string *data = m.Get("data");
        if (DecodeOutput(m, &cm)) {
            std::string text = cm.Text();
            const char *prefix = cm.severity >= 3 ? "error: " : cm.severity == 2 ? "warning: " : "";
            size_t at = 0;
            while (true) {
                size_t nl = text.find('\n', at);
                fputs(prefix, stdout);
                fwrite(text.data() + at, 1, (nl == std::string::npos ? text.size() : nl) - at, stdout);
                fputc('\n', stdout);
                if (nl == std::string::npos) break;
                at = nl + 1;
            }
        } else if (m.func == "client-FstatPartial" || m.func == "client-FstatInfo") {
            for (const auto &v : TestClient::Echo(m, {"func"})) partial.push_back(v);
            if (m.func == "client-FstatInfo") {
                PrintRecord(partial);
                partial.clear();
            }
        } else if ((m.func == "client-OutputText" || m.func == "client-OutputData" || m.func == "client-OutputBinary" ||
                    (m.func == "client-EditData" && !m.Get("confirm"))) &&
                   data) {
            fwrite(data->data(), 1, data->size(), stdout);
        }
    }

    bool holding = false;
    std::vector<WireMsg> held;
    WireVars partial;
};

}   // namespace

int main(int argc, char **argv) {
    int port = 0;
    std::string root, program, user, client, host, dir;
    int level = 83;
    bool tagged = false, verbose = false, makeWorkspace = false;
    WireVars extraCmd, extraProto;
    std::vector<std::string> answers;
    int i = 1;
    for (; i < argc && argv[i][0] == '-' && argv[i][1]; ++i) {
        std::string o = argv[i];
        auto value = [&]() -> const char * {
            if (i + 1 >= argc) {
                Usage();
                exit(2);
            }
            return argv[++i];
        };
        std::string n, v;
        if (o == "-p") {
            std::string p = value();
            size_t colon = p.rfind(':');
            if (colon != std::string::npos) {
                std::string h = p.substr(0, colon);
                if (h != "localhost" && h != "127.0.0.1") {
                    fprintf(stderr, "q9tc: only loopback servers (localhost:PORT)\n");
                    return 2;
                }
                p = p.substr(colon + 1);
            }
            port = atoi(p.c_str());
        } else if (o == "-r") root = value();
        else if (o == "-x") program = value();
        else if (o == "-u") user = value();
        else if (o == "-c") client = value();
        else if (o == "-H") host = value();
        else if (o == "-d") dir = value();
        else if (o == "-l") level = atoi(value());
        else if (o == "-t") tagged = true;
        else if (o == "-w") makeWorkspace = true;
        else if (o == "-v") verbose = true;
        else if (o == "-a") answers.emplace_back(value());
        else if (o == "-D" && SplitVar(value(), &n, &v)) extraCmd.emplace_back(n, v);
        else if (o == "-P" && SplitVar(value(), &n, &v)) extraProto.emplace_back(n, v);
        else {
            Usage();
            return 2;
        }
    }
    if (i >= argc || (port <= 0 && root.empty())) {
        Usage();
        return 2;
    }
    std::string func = argv[i++];
    if (func.rfind("user-", 0) != 0) func = "user-" + func;
    std::vector<std::string> args(argv + i, argv + argc);
    // As a client does: resolve with no file names the whole workspace.
    if (func == "user-resolve" && NamesNoFile(args)) args.emplace_back("//...");

    char cwd[4096];
    std::string here = getcwd(cwd, sizeof(cwd)) ? cwd : ".";
    if (dir.empty()) dir = here;
    else if (dir[0] != '/') dir = here + "/" + dir;
    TestClient c;
    c.SetTimeout(600000);
    c.SetLevel(level);
    if (tagged) c.ProtocolVars().emplace_back("tag", "");
    for (const auto &v : extraProto) TestClient::Put(c.ProtocolVars(), v.first, v.second);
    c.SetWorkspace(dir);
    const char *envUser = getenv("USER");
    c.SetVar("user", !user.empty() ? user : envUser && *envUser ? envUser : "tester");
    char hn[256] = "localhost";
    gethostname(hn, sizeof(hn) - 1);
    const std::string clientName = !client.empty() ? client : hn;
    c.SetVar("client", clientName);
    c.SetVar("host", !host.empty() ? host : hn);
    c.SetVar("prog", "q9tc");
    for (const auto &v : extraCmd) c.SetVar(v.first, v.second);
    if (verbose) c.trace = Trace;
    Printer printer;
    bool formRead = false;
    std::string stdinForm, workspaceForm;
    c.SetHandler("client-InputData", [&](TestClient &cl, const WireMsg &m) {
        if (!workspaceForm.empty()) return cl.Answer(m, true, {{"data", workspaceForm}});
        if (!formRead) {
            stdinForm.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
            formRead = true;
        }
        return cl.Answer(m, true, {{"data", stdinForm}});
    });
    c.editor = EditInEditor;
    size_t answered = 0;
    std::string lastTyped;
    // Set while the prompt asks for the password the user has now.
    bool asksPassword = false;
    c.typed = [&](const std::string &prompt) -> std::optional<std::string> {
        const char *env = getenv("Q9PASSWD");
        std::optional<std::string> typed = answered < answers.size() ? std::optional<std::string>(answers[answered++])
                                           : asksPassword && env && *env ? std::optional<std::string>(env)
                                                                         : ReadTerminalLine(prompt);
        if (typed) lastTyped = *typed;
        return typed;
    };
    c.SetHandler("client-Prompt", [&](TestClient &cl, const WireMsg &m) {
        const std::string *confirm = m.Get("confirm"), *state = m.Get("state");
        asksPassword =
            confirm && (*confirm == "dm-Login" || (*confirm == "dm-Passwd" && state && (atoi(state->c_str()) & 0x02)));
        const bool ok = TestClient::DefaultHandler("client-Prompt")(cl, m);
        asksPassword = false;
        return ok;
    });
    // A login's ticket goes into the ticket file, under the server's
    // address and the user: later commands sign in with it, and so does a
    // server that signs in as this user (a replica's service user).
    StrBuf ticketPath;
    HomeFiles::TicketFile(&ticketPath);
    const std::string ticketFile = ticketPath.Text();
    c.SetHandler("client-SetPassword", [&](TestClient &, const WireMsg &m) {
        const std::string *data = m.Get("data"), *digest = m.Get("digest"), *addr = m.Get("serverAddress"),
                          *named = m.Get("user"), *what = m.Get("data2");
        // A password change hands back no ticket.
        if (!what || !addr || !named) return true;
        TicketFile tickets{StrRef(ticketFile.c_str())};
        Error e;
        if (*what == "logout") {
            if (access(ticketFile.c_str(), F_OK) != 0) return true;
            tickets.DeleteTicket(StrRef(addr->c_str()), StrRef(named->c_str()), &e);
            if (e.Test()) fprintf(stderr, "q9tc: the ticket was not removed from %s\n", ticketFile.c_str());
            return true;
        }
        if (*what != "login" || !data) return true;
        StrBuf ticket(StrRef(data->c_str()));
        if (digest) {
            MD5 md5;
            md5.Update(StrRef(lastTyped.c_str()));
            StrBuf key, mask;
            md5.Final(key);
            Mangle mg;
            mg.DoIt(StrRef(digest->c_str()), key, mask, 0, true, &e);
            Mangle::Xor(ticket, mask, &e);
        }
        if (m.Get("output")) {
            printer.Release();
            if (!e.Test()) printf("%s\n", ticket.Text());
            return true;
        }
        if (!e.Test()) tickets.ReplaceTicket(StrRef(addr->c_str()), StrRef(named->c_str()), ticket, &e);
        if (e.Test()) fprintf(stderr, "q9tc: the ticket was not kept in %s\n", ticketFile.c_str());
        return true;
    });
    // The challenge of a user with a password: the proof of the ticket kept
    // for this server and user, else of Q9PASSWD; with both, the password's
    // goes second.
    const char *envPassword = getenv("Q9PASSWD");
    const std::string password = envPassword ? envPassword : "";
    c.SetHandler("client-Crypto", [&](TestClient &cl, const WireMsg &m) {
        const std::string *token = m.Get("token"), *addr = m.Get("serverAddress"), *named = m.Get("user");
        const std::string challenge = token ? *token : "";
        std::vector<std::string> proofs;
        if (addr && named) {
            TicketFile tickets{StrRef(ticketFile.c_str())};
            if (const StrPtr *t = tickets.GetTicket(StrRef(addr->c_str()), StrRef(named->c_str())))
                proofs.push_back(Md5Hex(challenge + t->Text()));
        }
        if (!password.empty() && named) proofs.push_back(Md5Hex(challenge + PasswordSecret(password, *named)));
        WireVars answer{{"token", proofs.empty() ? "" : proofs[0]}};
        if (proofs.size() > 1) answer.emplace_back("token2", proofs[1]);
        const std::string *confirm = m.Get("confirm");
        return cl.Send(confirm && !confirm->empty() ? *confirm : "crypto", answer);
    });
    DiffPrinter differ;
    c.SetHandler("client-OpenDiff", [&](TestClient &cl, const WireMsg &m) { return differ.Open(cl, m); });
    c.SetHandler("client-WriteDiff", [&](TestClient &cl, const WireMsg &m) { return differ.Write(cl, m); });
    c.SetHandler("client-CloseDiff",
                 [&](TestClient &cl, const WireMsg &m) { return differ.Close(cl, m, [&] { printer.Release(); }); });

    // As "q9d -r" does for a server, a root that is not there yet is made.
    if (!root.empty() && !MakeDirs(root)) {
        fprintf(stderr, "q9tc: cannot make the root %s: %s\n", root.c_str(), strerror(errno));
        return 1;
    }
    bool connected = root.empty() ? c.Connect(port) : c.SpawnServer(root, {}, {}, "", program);
    if (!connected) {
        fprintf(stderr, "q9tc: cannot reach the server\n");
        return 1;
    }
    c.DeclareSocketBuffers();
    // With -w the output of a command refused for an unknown workspace is
    // replaced by the run after the workspace is made: it waits while it is
    // only errors.
    if (makeWorkspace) printer.Hold();
    c.sink = [&](const WireMsg &m) {
        static const std::set<std::string> flow = {"protocol", "flush1", "flush2", "compress1", "compress2"};
        ClientMessage cm;
        if (!flow.count(m.func) && (!DecodeOutput(m, &cm) || cm.severity < 3)) printer.Release();
        printer.Take(m);
    };
    RunResult r = c.Run(func, {}, args);

    const std::string unknown = "Client '" + clientName + "' unknown - use 'client' command to create it.";
    if (makeWorkspace && r.Released() && r.HasMessage(unknown)) {
        printer.Drop();
        workspaceForm =
            "Client: " + clientName + "\nRoot: " + dir + "\nView:\n\t//depot/... //" + clientName + "/...\n";
        RunResult made = c.Run("user-client", {}, {"-i"});
        workspaceForm.clear();
        printer.End(made);
        if (!made.Released() || made.WorstSeverity() >= 3) {
            c.End();
            return 1;
        }
        r = c.Run(func, {}, args);
    }
    c.End();
    printer.End(r);
    return r.Released() && r.WorstSeverity() < 3 && r.clientErrors.empty() ? 0 : 1;
}
