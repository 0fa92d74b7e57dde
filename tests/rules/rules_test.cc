// Rules of the code that a reviewer would otherwise have to remember: each
// is a scan of the sources, run over the tree (no hit allowed) and over a
// planted fixture under tests/rules/fixture/ (each rule must find its
// plant), so that an old form brought back fails the suite.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct SourceFile {
    std::string rel;   // path under the scanned root, with '/'
    std::vector<std::string> lines;
};

// The layer folders whose sources the rules cover.
const char *const kFolders[] = {"support", "sys", "i18n", "net", "rpc",    "db",    "schema", "map",
                                "diff",    "lbr", "dm",   "dmc", "server", "proxy", "broker"};

std::vector<SourceFile> ReadSources(const fs::path &root) {
    std::vector<SourceFile> files;
    for (const char *folder : kFolders) {
        const fs::path dir = root / folder;
        if (!fs::is_directory(dir)) continue;
        for (const auto &ent : fs::recursive_directory_iterator(dir)) {
            if (!ent.is_regular_file()) continue;
            // Every C or C++ source form, so that a rule is not passed by a
            // file's extension.
            static const std::set<std::string> sources = {".cc", ".h",   ".cpp", ".cxx", ".c",   ".hpp",
                                                          ".hh", ".hxx", ".inc", ".ipp", ".tcc", ".inl"};
            if (!sources.count(ent.path().extension().string())) continue;
            SourceFile f;
            f.rel = fs::relative(ent.path(), root).generic_string();
            std::ifstream in(ent.path());
            for (std::string line; std::getline(in, line);) f.lines.push_back(line);
            files.push_back(std::move(f));
        }
    }
    std::sort(files.begin(), files.end(), [](const SourceFile &a, const SourceFile &b) { return a.rel < b.rel; });
    return files;
}

bool Under(const std::string &rel, const std::string &prefix) { return rel.compare(0, prefix.size(), prefix) == 0; }

// A statement starting at line i, up to its ';' or '{' (at most a few
// lines), so that arguments split over lines are seen whole.
std::string Statement(const SourceFile &f, size_t i) {
    std::string s;
    for (size_t j = i; j < f.lines.size() && j < i + 6; j++) {
        s += f.lines[j];
        s += ' ';
        if (f.lines[j].find(';') != std::string::npos || f.lines[j].find('{') != std::string::npos) break;
    }
    return s;
}

std::string Hit(const SourceFile &f, size_t i, const std::string &why) {
    return f.rel + ":" + std::to_string(i + 1) + ": " + why;
}

using Check = std::function<void(const SourceFile &, std::vector<std::string> &)>;

// A rule whose hits are lines (or statements) matching a pattern, found
// only in files the rule covers; `cue` is a plain text every hit holds,
// so that the pattern runs on few lines.
Check LineRule(std::function<bool(const std::string &)> covers, std::string cue, std::regex pattern, std::string why,
               bool statement = false) {
    return [=](const SourceFile &f, std::vector<std::string> &hits) {
        if (!covers(f.rel)) return;
        for (size_t i = 0; i < f.lines.size(); i++) {
            if (f.lines[i].find(cue) == std::string::npos) continue;
            const std::string text = statement ? Statement(f, i) : f.lines[i];
            if (std::regex_search(text, pattern)) hits.push_back(Hit(f, i, why));
        }
    };
}

// The data-manager core that stays at the root of dm/; a new file there
// belongs in a family folder.
const std::set<std::string> &DmCore() {
    static const std::set<std::string> core = {
        "dm",
        "dmadmin",
        "dmargviews",
        "dmautolabel",
        "dmbody",
        "dmcaller",
        "dmchange",
        "dmchecksums",
        "dmconfig",
        "dmconfiglist",
        "dmcounters",
        "dmcounterstep",
        "dmdepotmaps",
        "dmdiskspace",
        "dmdomain",
        "dmfileargs",
        "dmfileargsdm",
        "dmfileargsviews",
        "dmhavemap",
        "dmkeywords",
        "dmlabelcontents",
        "dmloggable",
        "dmlogger",
        "dmmonitorrows",
        "dmopened",
        "dmproperty",
        "dmremotes",
        "dmrename",
        "dmresolve",
        "dmrev",
        "dmrevlimits",
        "dmrevspec",
        "dmscan",
        "dmservers",
        "dmservices",
        "dmservicesarch",
        "dmservicescommit",
        "dmservicespipes",
        "dmtraits",
        "dmtriggers",
        "dmtypemap",
        "dmunloadarchive",
        "dmwordlist",
        "dmwords",
        "dmworkrows",
        "msgcaller",
        "msgdm",
        "msgdm16",
        "msgdmadmin",
        "msgdmcontent",
        "msgfileargs",
    };
    return core;
}

// A rule that needs the whole tree first (names defined in one file and
// used in another).
using TreeCheck = std::function<void(const std::vector<SourceFile> &, std::vector<std::string> &)>;

struct Rule {
    const char *name;
    Check check;
    TreeCheck tree = nullptr;
};

// Codes held in a name matching `held` (a row field, a local or a member;
// no capturing groups) and compared, listed or switched on as numbers. A
// test against 0 as a sentinel ("< 0", ">= 0") is no code; a number set
// into the name is left to its type, which refuses it.
Check HeldCodeRule(std::function<bool(const std::string &)> covers, const std::string &held, std::string why) {
    const std::regex compared("(^|[^A-Za-z0-9_])(" + held +
                              R"()\s*(==|!=|<=|>=|<|>|=(?!=))\s*([0-9]+)(?![0-9xX.A-Za-z_]))");
    const std::regex listed("(^|[^A-Za-z0-9_])(" + held + R"()\s*,\s*\{(\s*|[^}]*[,\s])[0-9]+\s*[,}])");
    const std::regex switched(R"((^|[^A-Za-z0-9_])switch\s*\(([^;]*[^A-Za-z0-9_])?()" + held + R"()\s*\))");
    static const std::regex numberedCase(R"((^|[^A-Za-z0-9_])case\s+[0-9]+\s*:)");
    return [=](const SourceFile &f, std::vector<std::string> &hits) {
        if (!covers(f.rel)) return;
        for (size_t i = 0; i < f.lines.size(); i++) {
            const std::string line = f.lines[i].substr(0, f.lines[i].find("//"));
            bool hit = std::regex_search(line, listed);
            for (std::sregex_iterator m(line.begin(), line.end(), compared), end; m != end && !hit; ++m) {
                const std::string op = (*m)[3].str(), n = (*m)[4].str();
                if (op == "=" || (n == "0" && (op == "<" || op == ">="))) continue;
                hit = true;
            }
            if (hit) hits.push_back(Hit(f, i, why));
            if (line.find("switch") == std::string::npos || !std::regex_search(line, switched)) continue;
            // The switch's own cases: those one brace deep in its body.
            int depth = 0;
            bool open = false;
            for (size_t j = i; j < f.lines.size(); j++) {
                const std::string body = f.lines[j].substr(0, f.lines[j].find("//"));
                if (open && depth == 1 && j > i && std::regex_search(body, numberedCase))
                    hits.push_back(Hit(f, j, why));
                for (char c : body) {
                    if (c == '{') depth++, open = true;
                    if (c == '}') depth--;
                }
                if (open && depth <= 0) break;
            }
        }
    };
}

bool InCommands(const std::string &rel) {
    return Under(rel, "dm/") || Under(rel, "dmc/") || Under(rel, "server/") || Under(rel, "proxy/");
}

// Protocol levels (a client's, a server's, a proxy's, a broker's, and
// locals that hold one) compared, set or switched on as numbers: the
// thresholds are named once, in support/protolevels.h. A level compared
// with a name given a number elsewhere ("const int need = 58", a header's
// constant, a #define) is refused as the number itself would be.
TreeCheck ProtocolLevelRule() {
    static const std::string held =
        R"((?:(?:client|api|broker|proxy|replica|server|peer|partner|protocol|forced)Level|)"
        R"([a-z][A-Za-z0-9]*(?:Client|Api|Broker|Proxy|Replica|Server|Peer|Partner|Protocol|Text)Level|)"
        R"((?:Get|Master)?PeerLevel\(\)|ClientLevel\(\)))";
    static const std::regex level("(^|[^A-Za-z0-9_])" + held + "(?![A-Za-z0-9_])");
    static const std::regex local(R"(^\s*(?:const\s+)?(?:int|auto)\s+([A-Za-z_][A-Za-z0-9_]*)\s*=\s*([^;]*);)");
    static const std::regex comparison(R"(==|!=|<=|>=|<(?!<)|>(?!>))");
    static const std::regex constant(
        R"((?:^|[^A-Za-z0-9_.>])(?:#\s*define\s+([A-Za-z_][A-Za-z0-9_]*)\s+\(?-?[0-9]+\)?\s*$|([A-Za-z_][A-Za-z0-9_]*)\s*=\s*-?[0-9]+\s*[,;]))");
    static const std::regex numberedCase(R"((^|[^A-Za-z0-9_])case\s+-?[0-9]+\s*:)");
    static const std::regex number(R"(^\(?\s*-?[0-9])");
    static const std::regex fromNumber(R"(^[^;]*\?[^;]*:\s*-?[0-9]+\s*[;)])");
    const char *why = "a protocol level as a number: name the level (support/protolevels.h)";
    return [=](const std::vector<SourceFile> &files, std::vector<std::string> &hits) {
        auto covered = [](const std::string &rel) { return InCommands(rel) || Under(rel, "broker/"); };
        // Names the covered sources give a number.
        std::set<std::string> numbered;
        for (const SourceFile &f : files) {
            if (!covered(f.rel)) continue;
            for (const std::string &l : f.lines) {
                const std::string line = l.substr(0, l.find("//"));
                if (line.find('=') == std::string::npos && line.find("define") == std::string::npos) continue;
                for (std::sregex_iterator m(line.begin(), line.end(), constant), end; m != end; ++m)
                    numbered.insert((*m)[1].matched ? (*m)[1].str() : (*m)[2].str());
            }
        }
        // The patterns for each set of names in scope, made once for all
        // the files.
        struct Patterns {
            std::regex any, operand, before, switched;
        };
        std::map<std::string, Patterns> made;
        for (const SourceFile &f : files) {
            if (!covered(f.rel)) continue;
            // Locals that hold a level, each to the end of its block.
            std::vector<std::pair<std::string, std::pair<size_t, size_t>>> locals;
            for (size_t i = 0; i < f.lines.size(); i++) {
                const std::string line = f.lines[i].substr(0, f.lines[i].find("//"));
                std::smatch m;
                if (line.find('=') == std::string::npos || !std::regex_search(line, m, local) ||
                    !std::regex_search(m[2].str(), level))
                    continue;
                // Compared there, it holds an answer, not a level.
                std::string value = m[2].str();
                for (size_t arrow; (arrow = value.find("->")) != std::string::npos;) value.replace(arrow, 2, ".");
                if (std::regex_search(value, comparison)) continue;
                size_t end = i;
                for (int depth = 0; end < f.lines.size(); end++) {
                    for (char c : f.lines[end].substr(0, f.lines[end].find("//")))
                        depth += c == '{' ? 1 : c == '}' ? -1 : 0;
                    if (depth < 0) break;
                }
                locals.push_back({m[1].str(), {i, end}});
            }
            for (size_t i = 0; i < f.lines.size(); i++) {
                const std::string line = f.lines[i].substr(0, f.lines[i].find("//"));
                std::string names = held;
                bool cue = line.find("Level") != std::string::npos;
                for (const auto &[name, span] : locals)
                    if (i >= span.first && i <= span.second) {
                        names += "|" + name;
                        cue = cue || line.find(name) != std::string::npos;
                    }
                if (!cue) continue;
                auto at = made.find(names);
                if (at == made.end()) {
                    Patterns p{
                        std::regex("(^|[^A-Za-z0-9_])(" + names + ")(?![A-Za-z0-9_])"),
                        std::regex("(^|[^A-Za-z0-9_])(" + names + R"()\s*(==|!=|<=|>=|<(?!<)|>(?!>)|=(?!=))\s*)"),
                        std::regex(R"(([A-Za-z0-9_]+)\s*(==|!=|<=|>=|<|>)\s*(?:[A-Za-z_][A-Za-z0-9_]*(?:->|\.))?()" +
                                   names + ")(?![A-Za-z0-9_])"),
                        std::regex(R"((^|[^A-Za-z0-9_])switch\s*\((.*[^A-Za-z0-9_])?()" + names + R"()\s*\))")};
                    at = made.emplace(names, std::move(p)).first;
                }
                const Patterns &p = at->second;
                if (!std::regex_search(line, p.any)) continue;
                const std::regex &operand = p.operand, &before = p.before, &switched = p.switched;
                bool hit = false;
                for (std::sregex_iterator m(line.begin(), line.end(), before), end; m != end && !hit; ++m) {
                    const std::string left = (*m)[1].str();
                    hit = isdigit((unsigned char)left[0]) || numbered.count(left);
                }
                for (std::sregex_iterator m(line.begin(), line.end(), operand), end; m != end && !hit; ++m) {
                    const std::string op = (*m)[3].str();
                    const std::string rest = line.substr((size_t)(m->position(0) + m->length(0)));
                    std::smatch w;
                    static const std::regex word(R"(^([A-Za-z_][A-Za-z0-9_]*)(?![A-Za-z0-9_]*\s*(\(|\.|->|::)))");
                    if (op == "=") hit = std::regex_search(rest, number) || std::regex_search(rest, fromNumber);
                    else
                        hit = std::regex_search(rest, number) ||
                              (std::regex_search(rest, w, word) && numbered.count(w[1].str()));
                }
                if (hit) hits.push_back(Hit(f, i, why));
                if (line.find("switch") == std::string::npos || !std::regex_search(line, switched)) continue;
                int depth = 0;
                bool open = false;
                for (size_t j = i; j < f.lines.size(); j++) {
                    const std::string body = f.lines[j].substr(0, f.lines[j].find("//"));
                    if (open && depth == 1 && j > i && std::regex_search(body, numberedCase))
                        hits.push_back(Hit(f, j, why));
                    for (char c : body) {
                        if (c == '{') depth++, open = true;
                        if (c == '}') depth--;
                    }
                    if (open && depth <= 0) break;
                }
            }
        }
    };
}

// Where file actions and how codes are held: the command layers and the
// broker.
bool HoldsFileCodes(const std::string &rel) { return InCommands(rel) || Under(rel, "broker/"); }

const std::vector<Rule> &Rules() {
    static const std::vector<Rule> rules = {
        {"service-flags",
         [](const SourceFile &f, std::vector<std::string> &hits) {
             // The flags have no stored form: a word made into them (or
             // into any flag word but a services mask read from what was
             // stored) is a number in their place.
             if (Under(f.rel, "support/flagword.") || Under(f.rel, "schema/vocabserver.") ||
                 f.rel == "server/frame/rhservicecheck.h")
                 return;
             for (size_t i = 0; i < f.lines.size(); i++) {
                 const std::string line = f.lines[i].substr(0, f.lines[i].find("//"));
                 for (size_t at = line.find("FromWord"); at != std::string::npos; at = line.find("FromWord", at + 1)) {
                     // What names the type: the text up to "FromWord".
                     size_t end = at;
                     while (end > 0 && line[end - 1] == ' ') end--;
                     static const std::string mask = "SvcMask::";
                     const size_t from = end >= mask.size() ? end - mask.size() : 0;
                     const bool ofMask = end >= mask.size() && line.compare(from, mask.size(), mask) == 0 &&
                                         (from == 0 || !(isalnum((unsigned char)line[from - 1]) ||
                                                         line[from - 1] == '_' || line[from - 1] == ':'));
                     if (!ofMask) {
                         hits.push_back(Hit(f, i, "a service flag word made from a number: name the flags (SVCF_*)"));
                         break;
                     }
                 }
             }
         }},
        {"services-mask",
         [](const SourceFile &f, std::vector<std::string> &hits) {
             // The rows keep the services word as stored; it is tested
             // as a mask (SvcMask::FromWord), and a mask is made from
             // what was stored or parsed, never from a number written in.
             if (!InCommands(f.rel)) return;
             static const std::regex field(
                 R"((SV|JA)services\s*([&|^]|[=!]=|=\s*\(?\s*(0x[0-9A-Fa-f]+|[0-9]+|1u?l?l?\s*<<)[^A-Za-z0-9_])|[&|^]\s*\(?\s*[A-Za-z0-9_.>()-]*(SV|JA)services)");
             static const std::regex made(R"(SvcMask::FromWord\(\s*(\([A-Za-z0-9_ ]+\)\s*)?(0x|[0-9]))");
             for (size_t i = 0; i < f.lines.size(); i++) {
                 const std::string line = f.lines[i].substr(0, f.lines[i].find("//"));
                 if ((line.find("services") != std::string::npos && std::regex_search(line, field)) ||
                     (line.find("FromWord") != std::string::npos && std::regex_search(line, made)))
                     hits.push_back(Hit(f, i,
                                        "a server services word tested or made as a number: name the bits "
                                        "(Svc*, schema/vocabserver.h) and test it as an SvcMask"));
             }
         }},
        {"service-constants",
         [](const SourceFile &f, std::vector<std::string> &hits) {
             // A name of its own for a services bit, given that bit as a
             // number: the names are defined once, beside the words.
             if (Under(f.rel, "schema/vocabserver.")) return;
             static const char *const words[] = {
                 "db-read",     "db-write",         "db-replication", "bound-clients",      "brokering",
                 "forwarding",  "file-replication", "file-cacheing",  "rmt-depot",          "rmt-auth",
                 "rmt-change",  "rmt-journal",      "local-opens",    "distributed-master", "q9zk-managed",
                 "journalcopy", "dvcs-local",       "cluster-id",     "zookeeper",          "vexa",
                 "hollowgate"};
             static const std::regex given(
                 R"((^|[^A-Za-z0-9_.>])([A-Za-z_][A-Za-z0-9_]*)\s*=\s*(1u?l?l?\s*<<\s*[0-9]+|0x[0-9A-Fa-f]+|[0-9]+)\s*([,;}]|$))");
             // The name without case, "_", and a k/Svc/Dm prefix.
             auto plain = [](std::string n) {
                 std::string out;
                 for (char c : n)
                     if (c != '_' && c != '-') out += (char)tolower((unsigned char)c);
                 for (const char *prefix : {"svc", "dm", "k"})
                     if (out.rfind(prefix, 0) == 0 && out.size() > strlen(prefix)) {
                         out = out.substr(strlen(prefix));
                         break;
                     }
                 return out;
             };
             static const std::map<std::string, uint64_t> bits = [&] {
                 std::map<std::string, uint64_t> m;
                 for (size_t i = 0; i < sizeof words / sizeof words[0]; i++) {
                     std::string w;
                     for (const char *c = words[i]; *c; c++)
                         if (*c != '-') w += *c;
                     m[w] = 1ull << i;
                 }
                 return m;
             }();
             for (size_t i = 0; i < f.lines.size(); i++) {
                 const std::string &line = f.lines[i];
                 if (line.find('=') == std::string::npos) continue;
                 for (std::sregex_iterator m(line.begin(), line.end(), given), end; m != end; ++m) {
                     const auto b = bits.find(plain((*m)[2].str()));
                     if (b == bits.end()) continue;
                     const std::string v = (*m)[3].str();
                     const size_t shift = v.find("<<");
                     const uint64_t value = shift != std::string::npos ? 1ull << std::stoi(v.substr(shift + 2))
                                                                       : std::stoull(v, nullptr, 0);
                     if (value == b->second) {
                         hits.push_back(Hit(f, i, "a services bit named again: use Svc* (schema/vocabserver.h)"));
                         break;
                     }
                 }
             }
         }},
        {"action-constants",
         [](const SourceFile &f, std::vector<std::string> &hits) {
             if (Under(f.rel, "schema/vocabactions.")) return;
             static const std::regex constant(
                 R"((^|[^A-Za-z0-9_])(constexpr|const)\s+(unsigned\s+)?(int|short|long|char)\s+(Act|Action|How|ACT_|HOW_)(?![A-Za-z0-9_]*(Count|Types)\s*=)[A-Za-z0-9_]*\s*=\s*[0-9])");
             static const std::regex member(R"(([A-Za-z_][A-Za-z0-9_]*)\s*=\s*([0-9]+))");
             // The actions by the words an enum of its own would use.
             static const std::map<std::string, int> actions = {
                 {"Add", 0},    {"Edit", 1},  {"Delete", 2},     {"Branch", 3},  {"Integ", 4},
                 {"Import", 5}, {"Purge", 6}, {"MoveDelete", 7}, {"MoveAdd", 8}, {"Archive", 9}};
             const char *why =
                 "an action or how-code constant of its own: use DmAction or DmIntegHow (schema/vocabactions.h)";
             for (size_t i = 0; i < f.lines.size(); i++) {
                 const std::string &line = f.lines[i];
                 if (line.find('=') != std::string::npos && std::regex_search(line, constant)) {
                     hits.push_back(Hit(f, i, why));
                     continue;
                 }
                 const size_t at = line.find("enum");
                 if (at == std::string::npos ||
                     (at > 0 && (isalnum((unsigned char)line[at - 1]) || line[at - 1] == '_')))
                     continue;
                 // The enum's members up to its '}'.
                 std::string body;
                 for (size_t j = i; j < f.lines.size() && j < i + 40; j++) {
                     body += f.lines[j] + ' ';
                     if (f.lines[j].find('}') != std::string::npos) break;
                 }
                 if (body.find('{') == std::string::npos) continue;
                 body = body.substr(body.find('{'));
                 int named = 0, copied = 0;
                 for (std::sregex_iterator m(body.begin(), body.end(), member), end; m != end; ++m) {
                     const std::string name = (*m)[1].str();
                     const int value = std::stoi((*m)[2].str());
                     if ((name.rfind("Act", 0) == 0 && actions.count(name.substr(3))) ||
                         (name.size() > 3 && name.rfind("How", 0) == 0 && isupper((unsigned char)name[3])) ||
                         name.rfind("ACT_", 0) == 0 || name.rfind("HOW_", 0) == 0)
                         named++;
                     const auto a = actions.find(name);
                     if (a != actions.end() && a->second == value) copied++;
                 }
                 // Two words with their action's number are a copy of the
                 // actions; one may be a word of another vocabulary.
                 if (named || copied >= 2) hits.push_back(Hit(f, i, why));
             }
         }},
        // The row fields, locals and parameters that hold actions and how
        // codes are DmAction and DmIntegHow, which take no number (the
        // checks under tests/rules/refused/ try that); a plain enum still
        // compares with one, so comparisons, lists and cases stay here.
        {"action-numbers",
         LineRule([](const std::string &rel) { return !Under(rel, "schema/vocabactions."); }, "action",
                  std::regex(R"((\.|->)\s*(RE|WO|LO|RX|LS)action\s*(==|!=)\s*[0-9](?![0-9xX.]))"),
                  "a revision's or workspace row's action compared with a number: name it (DmAction, "
                  "schema/vocabactions.h)")},
        {"held-actions", HeldCodeRule(HoldsFileCodes, "(?:RE|WO|LO)action|action",
                                      "an action compared with a number: name it (DmAction, schema/vocabactions.h)")},
        {"held-hows", HeldCodeRule(HoldsFileCodes, "RShow|INhow|how|[a-z][A-Za-z0-9]*How",
                                   "a how code compared with a number: name it (DmIntegHow, schema/vocabactions.h)")},
        {"long-options",
         [](const SourceFile &f, std::vector<std::string> &hits) {
             // The argument layer reads long options; q9d's own command
             // line is the option parser's.
             if (!InCommands(f.rel) || Under(f.rel, "server/frame/rhargs.") || Under(f.rel, "server/frame/rhmain."))
                 return;
             // The shapes a command's long options took before RhArgs read
             // them: forms rewritten apart, code arrays handed to the option
             // parser by hand, options taken out one by one first.
             static const std::regex shape(
                 R"(\b(HasLongOption|LongToShort|ParseLong[A-Za-z]*|TakeFlag|TakeLong|TakeValue|RhLongForm)\b|)"
                 R"(\bint\s*(\*\s*|\s)\w*[Ll]ong(s|Opts|Options|Codes)\s*(\[|=)|)"
                 R"(\.(Parse|ParseOwn|PreScan)\s*\([^;]*,\s*(\w*[Ll]ong(s|Opts|Options|Codes)|nullptr)\s*,)");
             // An argument compared with a long option by hand.
             static const std::regex compare(
                 R"((==|!=)\s*(StrRef\s*\(\s*)?"--|"--[^"]*"\s*\)?\s*(==|!=)|\b(str|strn|strcase|strncase)cmp\s*\([^;]*"--|)"
                 R"(Compare[A-Za-z]*\s*\([^;]*"--|\b(find|rfind|starts_with|compare)\s*\(\s*"--|\[1\]\s*==\s*'-')");
             for (size_t i = 0; i < f.lines.size(); i++) {
                 const std::string &line = f.lines[i];
                 if (std::regex_search(line, shape))
                     hits.push_back(Hit(f, i,
                                        "a long option outside the command's table: name it in its RhLong "
                                        "table or its parser codes and take the options with RhArgs::Parse"));
                 else if (line.find('-') != std::string::npos && std::regex_search(line, compare))
                     hits.push_back(Hit(f, i,
                                        "an argument compared with a long option by hand: name the option in "
                                        "the command's RhLong table (RhArgs::Taken, RhArgs::Names)"));
             }
         }},
        {"access-level",
         [](const SourceFile &f, std::vector<std::string> &hits) {
             // A right is a DmRight, which no number converts to. What is
             // left is where numbers meet rights: a number made a right
             // outside the code that reads protections and names the
             // rights (dm/ident/), and db.protect's level field, which
             // stays a number, set or tested with one.
             if (Under(f.rel, "schema/")) return;
             const bool reader = Under(f.rel, "dm/ident/");
             static const std::regex made(R"(\bDmRight\s*::\s*Stored\s*\()");
             static const std::string number = R"((0[xX][0-9a-fA-F]+|[0-9]+)\b)";
             static const std::string op = R"((==|!=|<=|>=|&=|\|=|&|\||<|>|=))";
             static const std::regex field("PRperm\\s*" + op + "\\s*" + number + "|" + number + "\\s*" + op +
                                           R"(\s*[A-Za-z_][A-Za-z0-9_]*\s*(\.|->)\s*PRperm|FmtProtectLevel\s*\(\s*)" +
                                           number);
             for (size_t i = 0; i < f.lines.size(); i++) {
                 const std::string &line = f.lines[i];
                 if (!reader && line.find("Stored") != std::string::npos && std::regex_search(line, made))
                     hits.push_back(Hit(f, i, "a number made a right: name it (PB_*, dm/ident/dmright.h)"));
                 else if ((line.find("PRperm") != std::string::npos ||
                           line.find("FmtProtectLevel") != std::string::npos) &&
                          std::regex_search(line, field))
                     hits.push_back(Hit(f, i, "a protections level as a number: take DmRowRight and the PB_ names"));
             }
         }},
        {"table-writes-key",
         [](const SourceFile &f, std::vector<std::string> &hits) {
             // Row writes compile where the build defines Q9_TABLE_WRITES
             // (cmake/Layers.cmake): a source that defines it, or the
             // writer type itself, takes a way in the build did not give.
             if (f.rel == "db/table.h") return;
             static const std::regex way(R"(#\s*define\s+Q9_TABLE_WRITES\b|\b(struct|class)\s+DbTableWrites\s*\{)");
             for (size_t i = 0; i < f.lines.size(); i++) {
                 const std::string &l = f.lines[i];
                 if (l.find("Q9_TABLE_WRITES") == std::string::npos && l.find("DbTableWrites") == std::string::npos)
                     continue;
                 if (std::regex_search(l, way))
                     hits.push_back(Hit(f, i,
                                        "a table writer of its own: rows are written by the data layers "
                                        "(Q9_TABLE_WRITES, cmake/Layers.cmake)"));
             }
         }},
        {"protocol-levels", nullptr, ProtocolLevelRule()},
        {"family-folders",
         [](const SourceFile &f, std::vector<std::string> &hits) {
             const size_t slash = f.rel.find('/');
             if (slash == std::string::npos || f.rel.find('/', slash + 1) != std::string::npos) return;
             const std::string top = f.rel.substr(0, slash);
             const std::string stem = fs::path(f.rel).stem().string();
             const bool misplaced =
                 (top == "server" && stem != "q9d_main") || top == "dmc" || (top == "dm" && !DmCore().count(stem));
             if (misplaced) hits.push_back(f.rel + ": a file at the folder's root: put it in its family folder");
         }},
    };
    return rules;
}

std::vector<std::string> Scan(const std::vector<SourceFile> &files, const Rule &rule) {
    std::vector<std::string> hits;
    if (rule.tree) rule.tree(files, hits);
    else
        for (const SourceFile &f : files) rule.check(f, hits);
    return hits;
}

std::string Join(const std::vector<std::string> &v) {
    std::string s;
    for (const auto &x : v) s += "  " + x + "\n";
    return s;
}

class CodeRules : public ::testing::TestWithParam<size_t> {};

TEST_P(CodeRules, TheTreeKeepsTheRule) {
    static const std::vector<SourceFile> tree = ReadSources(Q9_SOURCE_DIR);
    ASSERT_GT(tree.size(), 500u);
    const Rule &rule = Rules()[GetParam()];
    const std::vector<std::string> hits = Scan(tree, rule);
    EXPECT_TRUE(hits.empty()) << rule.name << ":\n" << Join(hits);
}

TEST_P(CodeRules, ThePlantedFixtureIsRefused) {
    static const std::vector<SourceFile> fixture = ReadSources(fs::path(Q9_SOURCE_DIR) / "tests/rules/fixture");
    const Rule &rule = Rules()[GetParam()];
    const std::vector<std::string> hits = Scan(fixture, rule);
    // Each fixture file names the rules it plants for ("plant: <rule>"); a
    // rule must find each of its plants and nothing in the sound lines.
    std::set<std::string> want, got;
    for (const SourceFile &f : fixture) {
        for (size_t i = 0; i < f.lines.size(); i++) {
            if (f.lines[i].find(std::string("plant: ") + rule.name) != std::string::npos)
                want.insert(f.rel + ":" + std::to_string(i + 2));
            if (f.lines[i].find(std::string("plant file: ") + rule.name) != std::string::npos) want.insert(f.rel);
        }
    }
    for (const std::string &h : hits) {
        const size_t colon = h.find(": ");
        got.insert(h.substr(0, colon));
    }
    EXPECT_FALSE(want.empty()) << rule.name << " has no plant";
    EXPECT_EQ(want, got) << rule.name << " found:\n" << Join(hits);
}

INSTANTIATE_TEST_SUITE_P(Each, CodeRules, ::testing::Range<size_t>(0, Rules().size()),
                         [](const ::testing::TestParamInfo<size_t> &p) {
                             std::string n = Rules()[p.param].name;
                             std::replace(n.begin(), n.end(), '-', '_');
                             return n;
                         });

}   // namespace
