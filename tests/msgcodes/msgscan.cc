// Build-time tool: lists every message of the tree for the message-code
// clang-format off
// test. It reads the named sources, finds each static constexpr ErrorId
// member of a struct named Msg... in a header, and writes a C++ file that
// includes those headers and takes the address of every message, so the
// test compares the codes the compiler sees. Message declarations anywhere
// else (a source file, a namespace, a struct of another name) are listed
// as misplaced, and the test fails on them.
//
//     msgscan <source root> <output file> <relative path>...
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Token {
    std::string text;
    int line;
};
// clang-format on

// Identifiers and single punctuation characters; comments, literals and
// preprocessor lines are dropped.
std::vector<Token> Tokenise(const std::string &s) {
    std::vector<Token> out;
    int line = 1;
    bool lineStart = true;
    size_t i = 0, n = s.size();
    while (i < n) {
        char c = s[i];
        if (c == '\n') {
            ++line;
            lineStart = true;
            ++i;
            continue;
        }
        if (isspace((unsigned char)c)) {
            ++i;
            continue;
        }
        if (lineStart && c == '#') {   // preprocessor line, with continuations
            while (i < n && s[i] != '\n') {
                if (s[i] == '\\' && i + 1 < n && s[i + 1] == '\n') {
                    ++line;
                    ++i;
                }
                ++i;
            }
            continue;
        }
        lineStart = false;
        if (c == '/' && i + 1 < n && s[i + 1] == '/') {
            while (i < n && s[i] != '\n') ++i;
            continue;
        }
        if (c == '/' && i + 1 < n && s[i + 1] == '*') {
            i += 2;
            while (i + 1 < n && !(s[i] == '*' && s[i + 1] == '/')) {
                if (s[i] == '\n') ++line;
                ++i;
            }
            i += 2;
            continue;
        }
        if (c == 'R' && i + 1 < n && s[i + 1] == '"') {   // raw string R"delim( ... )delim"
            size_t open = s.find('(', i + 2);
            if (open == std::string::npos) break;
            std::string close = ")" + s.substr(i + 2, open - i - 2) + "\"";
            size_t end = s.find(close, open);
            if (end == std::string::npos) break;
            for (size_t k = i; k < end; ++k)
                if (s[k] == '\n') ++line;
            i = end + close.size();
            continue;
        }
        if (c == '"' || c == '\'') {
            ++i;
            while (i < n && s[i] != c) {
                if (s[i] == '\\') ++i;
                else if (s[i] == '\n') ++line;
                ++i;
            }
            ++i;
            out.push_back({"\"", line});
            continue;
        }
        if (isalnum((unsigned char)c) || c == '_') {
            size_t b = i;
            while (i < n && (isalnum((unsigned char)s[i]) || s[i] == '_')) ++i;
            out.push_back({s.substr(b, i - b), line});
            continue;
        }
        out.push_back({std::string(1, c), line});
        ++i;
    }
    return out;
}

struct Scope {
    std::string name;   // struct or namespace name; empty for other braces
    bool isStruct;
    int depth;   // brace depth inside it
};

struct Found {
    std::string file;
    std::string name;   // qualified
    int line;
};

// Does the initialiser at t[k] give a message: a code made by ErrorOf or
// written as a number, then a text? Locals built from variables are not.
bool DeclaresMessage(const std::vector<Token> &t, size_t k) {
    size_t i = k;
    while (i < t.size() && (t[i].text == "=" || t[i].text == "{")) ++i;
    if (i >= t.size()) return false;
    if (t[i].text == "ErrorOf") return true;
    return isdigit((unsigned char)t[i].text[0]) && t[i].text != "0" && i + 2 < t.size() && t[i + 1].text == "," &&
           t[i + 2].text == "\"";
}

void Scan(const std::string &rel, const std::string &text, std::vector<Found> &msgs, std::vector<Found> &misplaced,
          std::vector<std::string> &headers) {
    std::vector<Token> t = Tokenise(text);
    bool header = rel.size() > 2 && rel.compare(rel.size() - 2, 2, ".h") == 0;
    std::vector<Scope> scopes;
    int depth = 0;
    std::string pendingName;
    bool pendingStruct = false, pendingNamespace = false;
    bool used = false;
    for (size_t k = 0; k < t.size(); ++k) {
        const std::string &w = t[k].text;
        if ((w == "struct" || w == "class") && k + 1 < t.size()) {
            pendingStruct = true;
            pendingNamespace = false;
            pendingName = t[k + 1].text;
            continue;
        }
        if (w == "namespace") {
            pendingNamespace = true;
            pendingStruct = false;
            pendingName = k + 1 < t.size() && t[k + 1].text != "{" ? t[k + 1].text : "";
            continue;
        }
        if (w == ";") {
            pendingStruct = pendingNamespace = false;
            continue;
        }
        if (w == "{") {
            ++depth;
            if (pendingStruct || pendingNamespace) scopes.push_back({pendingName, pendingStruct, depth});
            pendingStruct = pendingNamespace = false;
            continue;
        }
        if (w == "}") {
            if (!scopes.empty() && scopes.back().depth == depth) scopes.pop_back();
            --depth;
            continue;
        }
        if (w != "ErrorId" || k + 2 >= t.size()) continue;
        // A declaration with an initialiser: ErrorId name = ... or ErrorId name{...}
        const std::string &name = t[k + 1].text;
        const std::string &next = t[k + 2].text;
        if (!(isalpha((unsigned char)name[0]) || name[0] == '_') || (next != "=" && next != "{")) continue;
        bool isStatic = k >= 2 && t[k - 1].text == "constexpr" && t[k - 2].text == "static";
        bool inMsgStruct = !scopes.empty() && scopes.back().isStruct && scopes.back().depth == depth &&
                           scopes.back().name.compare(0, 3, "Msg") == 0;
        std::string q;
        for (const Scope &s : scopes) {
            if (s.name.empty()) {
                q.clear();
                break;
            }
            q += s.name + "::";
        }
        if (header && isStatic && inMsgStruct && !q.empty()) {
            msgs.push_back({rel, q + name, t[k].line});
            used = true;
        } else if (DeclaresMessage(t, k + 2)) {
            misplaced.push_back({rel, name, t[k].line});
        }
    }
    if (used) headers.push_back(rel);
}

std::string Quote(const std::string &s) {
    std::string q = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') q += '\\';
        q += c;
    }
    return q + "\"";
}

}   // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::cerr << "usage: msgscan root output file...\n";
        return 2;
    }
    std::string root = argv[1];
    std::vector<Found> msgs, misplaced;
    std::vector<std::string> headers;
    for (int a = 3; a < argc; ++a) {
        std::string rel = argv[a];
        std::ifstream in(root + "/" + rel, std::ios::binary);
        if (!in) continue;   // removed since the last configure: no messages
        std::stringstream ss;
        ss << in.rdbuf();
        // The declaring macro and the message type's own header are not messages.
        if (rel == "support/error.h") continue;
        Scan(rel, ss.str(), msgs, misplaced, headers);
    }
    std::ostringstream o;
    o << "// Generated by msgscan from the tree's message headers.\n";
    o << "#include \"tests/msgcodes/msgtable.h\"\n";
    for (const std::string &h : headers) o << "#include " << Quote(h) << "\n";
    o << "\nconst MsgEntry kMsgEntries[] = {\n";
    for (const Found &m : msgs)
        o << "    {" << Quote(m.name) << ", " << Quote(m.file) << ", " << m.line << ", &" << m.name << "},\n";
    o << "    {nullptr, nullptr, 0, nullptr},\n};\n";
    o << "const int kMsgEntryCount = " << msgs.size() << ";\n\n";
    o << "const MsgPlace kMisplaced[] = {\n";
    for (const Found &m : misplaced) o << "    {" << Quote(m.name) << ", " << Quote(m.file) << ", " << m.line << "},\n";
    o << "    {nullptr, nullptr, 0},\n};\n";
    o << "const int kMisplacedCount = " << misplaced.size() << ";\n";
    // Rewrite only on change, so the test is rebuilt only when messages move.
    std::string out = o.str();
    {
        std::ifstream old(argv[2], std::ios::binary);
        std::stringstream ss;
        if (old) ss << old.rdbuf();
        if (old && ss.str() == out) return 0;
    }
    std::ofstream f(argv[2], std::ios::binary | std::ios::trunc);
    f << out;
    return f ? 0 : 1;
}
