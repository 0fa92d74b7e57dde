#include "broker/configreader.h"

#include <cstdio>
#include <cstring>

#include "broker/brokerconfig.h"
#include "broker/msgbroker.h"
#include "support/strops.h"

namespace {

enum Tok {
    T_EOF,
    T_WORD,
    T_STRING,
    T_OPEN_STRING,
    T_FLAG,
    T_BAD_FLAG,
    T_COLON,
    T_EQUALS,
    T_SEMI,
    T_LBRACE,
    T_RBRACE,
    // Keywords, in the scanner's rule order.
    K_ALTSERVER,
    K_COMMAND,
    K_ADMIN_NAME,
    K_ADMIN_PHONE,
    K_ADMIN_EMAIL,
    K_HIMARK,
    K_COMPRESS,
    K_SERVICE_USER,
    K_TICKET_FILE,
    K_DEBUG_LEVEL,
    K_DIRECTORY,
    K_REDIRECTION,
    K_SELECTIVE,
    K_PEDANTIC,
    K_FALSE,   // "false" and "no"
    K_FLAGS,
    K_ARGS,
    K_LISTEN,
    K_LOGFILE,
    K_TARGET,
    K_TRUE,   // "true" and "yes"
    K_ROUTER,
    K_ZK_HOSTS,
    K_UTILS_DIR,
    K_CLUSTER_ID,
    K_ZK_TIMEOUT,
    K_ACTION,
    K_WORKSPACE,
    K_DESTINATION,
    K_EXECUTE,
    K_CHECKAUTH,
    K_FILTER,
    K_MESSAGE,
    K_PASS,
    K_PROG,
    K_REDIRECT,
    K_REJECT,
    K_RESPOND,
    K_ROUTE,
    K_USER,
    K_VERSION,
};

struct Keyword {
    const char *text;
    Tok tok;
};

const Keyword kKeywords[] = {
    {"altserver", K_ALTSERVER},
    {"command", K_COMMAND},
    {"admin-name", K_ADMIN_NAME},
    {"admin-phone", K_ADMIN_PHONE},
    {"admin-email", K_ADMIN_EMAIL},
    {"himark-adjustment", K_HIMARK},
    {"compress", K_COMPRESS},
    {"service-user", K_SERVICE_USER},
    {"ticket-file", K_TICKET_FILE},
    {"debug-level", K_DEBUG_LEVEL},
    {"directory", K_DIRECTORY},
    {"redirection", K_REDIRECTION},
    {"selective", K_SELECTIVE},
    {"pedantic", K_PEDANTIC},
    {"false", K_FALSE},
    {"flags", K_FLAGS},
    {"args", K_ARGS},
    {"listen", K_LISTEN},
    {"logfile", K_LOGFILE},
    {"no", K_FALSE},
    {"target", K_TARGET},
    {"true", K_TRUE},
    {"yes", K_TRUE},
    {"router", K_ROUTER},
    {"zk.host.port.pairs", K_ZK_HOSTS},
    {"q9.utils.dir", K_UTILS_DIR},
    {"cluster.id", K_CLUSTER_ID},
    {"zk.connect.timeout", K_ZK_TIMEOUT},
    {"action", K_ACTION},
    {"workspace", K_WORKSPACE},
    {"destination", K_DESTINATION},
    {"execute", K_EXECUTE},
    {"checkauth", K_CHECKAUTH},
    {"filter", K_FILTER},
    {"message", K_MESSAGE},
    {"pass", K_PASS},
    {"prog", K_PROG},
    {"redirect", K_REDIRECT},
    {"reject", K_REJECT},
    {"respond", K_RESPOND},
    {"route", K_ROUTE},
    {"user", K_USER},
    {"version", K_VERSION},
};

bool IsWordChar(unsigned char c) {
    return c != ' ' && c != '\t' && c != '\n' && c != ':' && c != ';' && c != '=' && c != '{' && c != '}';
}
bool IsLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Ends the parse; caught in Parse, never leaves this file.
struct Fatal {
    int status;
};

// Handler item codes, as the block collects them.
enum Item {
    IT_ACTION = 0,
    IT_WORKSPACE = 1,
    IT_DESTINATION = 2,
    IT_EXECUTE = 3,
    IT_FLAGS = 4,
    IT_ARGS = 5,
    IT_MESSAGE = 6,
    IT_PROG = 7,
    IT_TARGET = 8,
    IT_USER = 9,
    IT_UTILS_DIR = 10,
    IT_VERSION = 11,
    IT_ZK_HOSTS = 12,
    IT_CLUSTER_ID = 13,
    IT_ZK_TIMEOUT = 14,
    IT_CHECKAUTH = 15,
};

struct ItemEntry {
    int code;
    StrBuf text;
    int number = 0;
};

// "\n", "\t" and "\\" resolved; a backslash before anything else is
// dropped and the character kept; a trailing lone backslash is dropped.
void ResolveEscapes(const StrPtr &in, StrBuf &out) {
    out.Clear();
    for (int i = 0; i < in.Length(); i++) {
        char c = in.Text()[i];
        if (c != '\\') {
            out.Extend(c);
            continue;
        }
        if (++i >= in.Length()) break;
        char d = in.Text()[i];
        out.Extend(d == 'n' ? '\n' : d == 't' ? '\t' : d);
    }
}

}   // namespace

class ConfigReader::Impl {
public:
    Impl(BrokerConfig &c, const StrPtr &f, const StrPtr &t, StrBuf *d) : cfg(c), diag(d) {
        file.Set(f);
        text.Set(t);
    }

    BrokerConfig &cfg;
    StrBuf file;
    StrBuf text;
    StrBuf *diag;
    int pos = 0;
    int line = 1;
    int warnings = 0;
    Error *err = nullptr;
    StrBuf *fatalOut = nullptr;

    bool havePeek = false;
    Tok peekTok = T_EOF;
    StrBuf peekText;
    StrBuf tokText;   // text of the token last taken

    void Write(const StrPtr &s) {
        if (diag) diag->Append(s);
        else {
            fwrite(s.Text(), 1, (size_t)s.Length(), stderr);
            fflush(stderr);
        }
    }

    void Warn(const char *fmt, const StrPtr *arg = nullptr) {
        StrBuf msg;
        msg.Append("Syntax error: ");
        msg.Append((int64_t)line);
        msg.Append(": ");
        // Formats hold at most one "%s".
        const char *s = strstr(fmt, "%s");
        if (s && arg) {
            msg.Append(fmt, (int)(s - fmt));
            msg.Append(*arg);
            msg.Append(s + 2);
        } else {
            msg.Append(fmt);
        }
        Write(msg);
        warnings++;
    }

    [[noreturn]] void SyntaxError() {
        StrBuf msg;
        msg.Append("syntax error on line ");
        msg.Append((int64_t)line);
        msg.Append(" of configuration file '");
        msg.Append(file);
        msg.Append("'.\nAborting...\n");
        Write(msg);
        fatalOut->Set(msg);
        StrNum n(line);
        err->Set(MsgBroker::ConfigFatal) << "syntax error" << n << file;
        throw Fatal{1};
    }

    [[noreturn]] void ScannerFatal(const ErrorId &id) {
        StrBuf msg;
        msg.Append(id.fmt);
        msg.Append("\n");
        Write(msg);
        fatalOut->Set(msg);
        err->Set(id);
        throw Fatal{2};
    }

    // ---- scanner ----

    // Scans the next token at pos, skipping blanks, newlines and comments.
    Tok Scan(StrBuf &out) {
        const char *s = text.Text();
        int n = text.Length();
        for (;;) {
            out.Clear();
            if (pos >= n) return T_EOF;
            unsigned char c = (unsigned char)s[pos];
            int len;
            if (c == ' ' || c == '\t') {
                len = 1;
                while (pos + len < n && (s[pos + len] == ' ' || s[pos + len] == '\t')) len++;
                Check(len);
                pos += len;
                continue;
            }
            if (c == '\n') {
                pos++;
                line++;
                continue;
            }
            if (!IsWordChar(c)) {
                pos++;
                switch (c) {
                case ':': return T_COLON;
                case ';': return T_SEMI;
                case '=': return T_EQUALS;
                case '{': return T_LBRACE;
                default: return T_RBRACE;
                }
            }
            // The word match; every other rule starting here matches no
            // more than it, except strings, which may hold blanks.
            int word = 1;
            while (pos + word < n && IsWordChar((unsigned char)s[pos + word])) word++;
            if (c == '#') {
                // A comment is never shorter than the word: it wins.
                len = 1;
                while (pos + len < n && s[pos + len] != '\n') len++;
                Check(len);
                pos += len;
                continue;
            }
            if (c == '"') {
                int j = pos + 1;
                while (j < n && s[j] != '"' && s[j] != '\n') j++;
                if (j < n && s[j] == '"' && j + 1 - pos >= word) {
                    Check(j + 1 - pos);
                    out.Set(s + pos + 1, j - pos - 1);
                    pos = j + 1;
                    return T_STRING;
                }
                // An open string needs the newline after it.
                if (j < n && s[j] == '\n' && j - pos >= word) {
                    Check(j - pos);
                    out.Set(s + pos + 1, j - pos - 1);
                    pos = j;
                    return T_OPEN_STRING;
                }
            }
            Check(word);
            StrRef w(s + pos, word);
            out.Set(w);
            pos += word;
            for (const Keyword &k : kKeywords)
                if (w == k.text) return k.tok;
            if (c == '-' && word >= 2) {
                unsigned char d = (unsigned char)s[pos - word + 1];
                if (word == 2 && (IsLetter(d) || d == '-')) return T_FLAG;
                bool letters = true, longFlag = d == '-';
                for (int i = 1; i < word; i++) {
                    unsigned char x = (unsigned char)w.Text()[i];
                    if (!IsLetter(x)) letters = false;
                    if (i >= 2 && !IsLetter(x) && x != '-') longFlag = false;
                }
                if (longFlag) return T_FLAG;
                if (letters) return T_BAD_FLAG;
            }
            return T_WORD;
        }
    }

    void Check(int len) {
        if (len > ConfigReader::MaxToken) ScannerFatal(MsgBroker::TokenTooLarge);
    }

    Tok Peek() {
        if (!havePeek) {
            peekTok = Scan(peekText);
            havePeek = true;
        }
        return peekTok;
    }

    Tok Next() {
        Tok t = Peek();
        havePeek = false;
        tokText.Set(peekText);
        return t;
    }

    void Expect(Tok t) {
        if (Peek() != t) SyntaxError();
        Next();
    }

    // ---- values ----

    static bool IsPiece(Tok t) {
        return t == T_STRING || t == T_WORD || t == T_EQUALS || t == T_COLON || t == T_OPEN_STRING;
    }

    // Takes one piece already peeked and adds its text.
    void TakePiece(StrBuf &out) {
        Tok t = Next();
        if (t == T_EQUALS) out.Extend('=');
        else if (t == T_COLON) out.Extend(':');
        else out.Append(tokText);
        if (t == T_OPEN_STRING) Warn("Unterminated string\n");
    }

    // One or more adjacent pieces, joined.
    void Value(StrBuf &out) {
        out.Clear();
        if (!IsPiece(Peek())) SyntaxError();
        MorePieces(out);
    }
    void MorePieces(StrBuf &out) {
        while (IsPiece(Peek())) TakePiece(out);
    }

    void Name(StrBuf &out) {
        Tok t = Peek();
        if (t == K_USER || t == K_WORKSPACE) {
            Next();
            out.Set(tokText);
            return;
        }
        Value(out);
    }

    // After "destination": "=" name, "target", or the warned form
    // "=" word ":" word.
    void Destination(StrBuf &out) {
        Tok t = Peek();
        if (t == K_TARGET) {
            Next();
            out.Clear();
            return;
        }
        Expect(T_EQUALS);
        if (Peek() != T_WORD) {
            Name(out);
            return;
        }
        Next();
        out.Set(tokText);
        if (Peek() == T_COLON) {
            Next();
            if (Peek() != T_WORD) SyntaxError();
            Next();
            Warn("Invalid destination. Destination should be the name of an altserver.\n");
            return;
        }
        MorePieces(out);
    }

    // 1 for "true"/"yes", 0 for "false"/"no", -1 for a value (read).
    int Boolean() {
        Tok t = Peek();
        if (t == K_TRUE || t == K_FALSE) {
            Next();
            return t == K_TRUE;
        }
        StrBuf ignored;
        Value(ignored);
        return -1;
    }

    // ";" after a statement, or the warning.
    void EndStatement() {
        if (Peek() == T_SEMI) Next();
        else Warn("Missing semi-colon\n");
    }

    // ---- global settings ----

    static bool IsRouterSetting(Tok t) {
        return t == K_ZK_HOSTS || t == K_UTILS_DIR || t == K_CLUSTER_ID || t == K_ZK_TIMEOUT;
    }

    static bool IsSetting(Tok t) {
        switch (t) {
        case K_TARGET:
        case K_LISTEN:
        case K_DIRECTORY:
        case K_LOGFILE:
        case K_DEBUG_LEVEL:
        case K_ADMIN_NAME:
        case K_ADMIN_PHONE:
        case K_ADMIN_EMAIL:
        case K_HIMARK:
        case K_COMPRESS:
        case K_SERVICE_USER:
        case K_TICKET_FILE:
        case K_REDIRECTION:
        case K_DESTINATION: return true;
        default: return IsRouterSetting(t);
        }
    }

    void RouterSetting() {
        Next();
        Expect(T_EQUALS);
        StrBuf ignored;
        Value(ignored);
    }

    void Setting() {
        Tok t = Peek();
        if (IsRouterSetting(t)) {
            RouterSetting();
            return;
        }
        Next();
        if (t == K_DESTINATION) {
            Destination(cfg.defaultDestination);
            return;
        }
        Expect(T_EQUALS);
        StrBuf v;
        switch (t) {
        case K_COMPRESS: {
            int b = Boolean();
            if (b < 0) Warn("compress must be either 'true' or 'false'\n");
            else cfg.compress = b;
            return;
        }
        case K_REDIRECTION: {
            Tok m = Peek();
            if (m == K_SELECTIVE || m == K_PEDANTIC) {
                Next();
                cfg.redirection = m == K_PEDANTIC;
                return;
            }
            Value(v);
            Warn("redirection must be either 'selective', or 'pedantic'\n");
            return;
        }
        default: break;
        }
        Value(v);
        switch (t) {
        case K_TARGET: cfg.target.Set(v); break;
        case K_LISTEN: cfg.listen.Set(v); break;
        case K_DIRECTORY: cfg.directory.Set(v); break;
        case K_LOGFILE: cfg.logFile.Set(v); break;
        case K_DEBUG_LEVEL: cfg.debugLevel.Set(v); break;
        case K_ADMIN_NAME: cfg.adminName.Set(v); break;
        case K_ADMIN_PHONE: cfg.adminPhone.Set(v); break;
        case K_ADMIN_EMAIL: cfg.adminEmail.Set(v); break;
        case K_SERVICE_USER: cfg.serviceUser.Set(v); break;
        case K_TICKET_FILE: cfg.ticketFile.Set(v); break;
        case K_HIMARK: {
            // Beyond 32 bits a number is no number: it must not wrap into
            // the valid range.
            int64_t x = v.Atoi64();
            bool ok = v.IsNumeric() && v.Length() <= 12 && x >= INT32_MIN && x <= INT32_MAX;
            cfg.himarkAdjustment = ok ? (int)x : -1;
            break;
        }
        default: break;
        }
    }

    // ---- blocks ----

    static bool IsCommandItem(Tok t) {
        switch (t) {
        case K_ACTION:
        case K_WORKSPACE:
        case K_DESTINATION:
        case K_EXECUTE:
        case K_FLAGS:
        case K_ARGS:
        case K_MESSAGE:
        case K_PROG:
        case K_VERSION:
        case K_USER:
        case K_CHECKAUTH:
        case T_WORD: return true;
        default: return false;
        }
    }

    // Adds an item of a text.
    static void Add(std::vector<ItemEntry> &items, int code, const StrPtr &t, int number = 0) {
        ItemEntry e;
        e.code = code;
        e.text.Set(t);
        e.number = number;
        items.push_back(std::move(e));
    }

    void UnknownKeyword() {
        StrBuf word(tokText);
        Expect(T_EQUALS);
        StrBuf ignored;
        Value(ignored);
        Warn("Unrecognized keyword '%s'\n", &word);
    }

    void FlagList(StrBuf &out) {
        out.Clear();
        Tok t = Peek();
        if (t != T_FLAG && t != T_BAD_FLAG && t != T_WORD) SyntaxError();
        while (t == T_FLAG || t == T_BAD_FLAG || t == T_WORD) {
            Next();
            if (t == T_FLAG) {
                if (!out.IsEmpty()) out.Extend(' ');
                out.Append(tokText);
            } else if (t == T_BAD_FLAG) {
                Warn("'%s': only single-character flags are allowed here.\n", &tokText);
            } else {
                Warn("'%s': is not a valid flag\n", &tokText);
            }
            t = Peek();
        }
    }

    void CommandItem(std::vector<ItemEntry> &items) {
        Tok t = Next();
        StrBuf v;
        switch (t) {
        case T_WORD: UnknownKeyword(); return;
        case K_DESTINATION:
            Destination(v);
            Add(items, IT_DESTINATION, v);
            return;
        default: break;
        }
        Expect(T_EQUALS);
        switch (t) {
        case K_ACTION: {
            Tok a = Next();
            int code;
            switch (a) {
            case K_PASS: code = BA_PASS; break;
            case K_REJECT: code = BA_REJECT; break;
            case K_REDIRECT: code = BA_REDIRECT; break;
            case K_FILTER: code = BA_FILTER; break;
            case K_RESPOND: code = BA_RESPOND; break;
            case K_ROUTE: code = BA_ROUTE; break;
            default: SyntaxError();
            }
            Add(items, IT_ACTION, StrRef(""), code);
            return;
        }
        case K_FLAGS:
            FlagList(v);
            Add(items, IT_FLAGS, v);
            return;
        case K_CHECKAUTH: {
            int b = Boolean();
            if (b < 0) Warn("checkauth must be either 'true' or 'false'\n");
            else Add(items, IT_CHECKAUTH, StrRef(""), b);
            return;
        }
        default: break;
        }
        Value(v);
        int code = t == K_WORKSPACE ? IT_WORKSPACE
                   : t == K_EXECUTE ? IT_EXECUTE
                   : t == K_ARGS    ? IT_ARGS
                   : t == K_MESSAGE ? IT_MESSAGE
                   : t == K_PROG    ? IT_PROG
                   : t == K_VERSION ? IT_VERSION
                                    : IT_USER;
        Add(items, code, v);
    }

    void AltServerItem(std::vector<ItemEntry> &items) {
        Tok t = Next();
        if (t == T_WORD) {
            UnknownKeyword();
            return;
        }
        Expect(T_EQUALS);
        StrBuf v;
        Value(v);
        Add(items, IT_TARGET, v);
    }

    void RouterItem(std::vector<ItemEntry> &) { RouterSetting(); }

    // "{" items "}" with the items' ";" and the missing "}" warned.
    template <class IsItem, class ItemFn>
    void Block(std::vector<ItemEntry> &items, IsItem isItem, ItemFn item) {
        Expect(T_LBRACE);
        if (!isItem(Peek())) SyntaxError();
        for (;;) {
            item(items);
            EndStatement();
            Tok t = Peek();
            if (t == T_RBRACE) {
                Next();
                return;
            }
            if (!isItem(t)) {
                Warn("Missing '}'\n");
                return;
            }
        }
    }

    void CommandBlock() {
        Next();
        Expect(T_COLON);
        StrBuf name;
        Name(name);
        std::vector<ItemEntry> items;
        Block(items, IsCommandItem, [this](std::vector<ItemEntry> &i) { CommandItem(i); });
        CommandHandler h(name);
        for (const ItemEntry &it : items) {
            switch (it.code) {
            case IT_ACTION: h.action = it.number; break;
            case IT_WORKSPACE: h.workspace.Set(it.text); break;
            case IT_DESTINATION: h.destination.Set(it.text); break;
            case IT_EXECUTE: h.execute.Set(it.text); break;
            case IT_FLAGS: {
                h.hasFlags = true;
                h.flags.clear();
                StrBuf buf;
                char *words[50];
                int n = StrOps::Words(buf, it.text, words, 50);
                for (int i = 0; i < n; i++)
                    if (words[i][0] == '-') h.AddFlag(StrRef(words[i]));
                break;
            }
            case IT_ARGS: h.args.Set(it.text); break;
            case IT_MESSAGE: ResolveEscapes(it.text, h.message); break;
            case IT_PROG: h.prog.Set(it.text); break;
            case IT_VERSION: h.version.Set(it.text); break;
            case IT_USER: h.user.Set(it.text); break;
            case IT_CHECKAUTH: h.checkauth = it.number; break;
            default: break;
            }
        }
        cfg.handlers.push_back(std::move(h));
    }

    void AltServerBlock() {
        Next();
        Expect(T_COLON);
        StrBuf name;
        Name(name);
        std::vector<ItemEntry> items;
        Block(
            items, [](Tok t) { return t == K_TARGET || t == T_WORD; },
            [this](std::vector<ItemEntry> &i) { AltServerItem(i); });
        StrBuf target;
        for (const ItemEntry &it : items)
            if (it.code == IT_TARGET) target.Set(it.text);
        cfg.altservers.Add(name, target);
    }

    void RouterBlock() {
        Next();
        if (Peek() == T_SEMI) {
            Next();
            cfg.router = true;
            return;
        }
        Expect(T_COLON);
        Expect(T_WORD);
        std::vector<ItemEntry> items;
        Block(items, IsRouterSetting, [this](std::vector<ItemEntry> &i) { RouterItem(i); });
        // Router clusters are not built in: the block stops the broker.
        fatalOut->Clear();
        err->Set(MsgBroker::RouterWithoutZk);
        throw Fatal{-1};
    }

    void Configuration() {
        for (;;) {
            Tok t = Peek();
            if (t == T_EOF) return;
            if (t == K_ALTSERVER) AltServerBlock();
            else if (t == K_COMMAND) CommandBlock();
            else if (t == K_ROUTER) RouterBlock();
            else if (IsSetting(t)) {
                Setting();
                EndStatement();
            } else SyntaxError();
        }
    }
};

ConfigReader::ConfigReader(BrokerConfig &cfg, const StrPtr &file, const StrPtr &text, StrBuf *diagnostics)
    : impl(new Impl(cfg, file, text, diagnostics)) {}

ConfigReader::~ConfigReader() { delete impl; }

int ConfigReader::Warnings() const { return impl->warnings; }

int ConfigReader::Parse(Error *e, StrBuf &fatalText) {
    impl->err = e;
    impl->fatalOut = &fatalText;
    fatalText.Clear();
    try {
        impl->Configuration();
    } catch (const Fatal &f) { return f.status; }
    return 0;
}
