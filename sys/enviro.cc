#include "sys/enviro.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sys/ticketfile.h"

namespace {

// The client variables this system knows (for help and listings); sorted.
const char *const knownNames[] = {
    // clang-format off
    "Q9ALIASES", "Q9AUDIT", "Q9AUTH", "Q9BROKEROPTIONS", "Q9CHANGE",
    "Q9CHARSET", "Q9CLIENT", "Q9CLIENTPATH", "Q9COLORS", "Q9COMMANDCHARSET",
    "Q9CONFIG", "Q9DEBUG", "Q9DESCRIPTION", "Q9DIFF", "Q9DIFFUNICODE",
    "Q9EDITOR", "Q9ENVIRO", "Q9HOST", "Q9IGNORE", "Q9INITROOT",
    "Q9JOURNAL", "Q9LANGUAGE", "Q9LOG", "Q9LOGINSSO", "Q9MERGE",
    "Q9MERGEUNICODE", "Q9NAME", "Q9NOTIFY", "Q9PAGER", "Q9PASSWD",
    "Q9PCACHE", "Q9PFSIZE", "Q9POPTIONS", "Q9PORT", "Q9PROXY",
    "Q9RETRIES", "Q9ROOT", "Q9SHELF", "Q9SSLDIR", "Q9STREAM",
    "Q9TARGET", "Q9TEMP", "Q9TICKETS", "Q9TIMEOUT", "Q9TRUST",
    "Q9TZ", "Q9USER", "Q9VERBOSE", "Q9WORKSPACE", "Q9XCHARSET",
    "Q9ZEROSYNC", nullptr,
    // clang-format on
};

const char *SourceText(Enviro::Source s) {
    switch (s) {
    case Enviro::SET: return " (set)";
    case Enviro::SET_SVC: return " (set -s)";
    case Enviro::SET_SYS: return " (set -S)";
    case Enviro::ENVIRO: return " (enviro)";
    default: return "";
    }
}

}   // namespace

const char *const *Enviro::KnownNames() { return knownNames; }

const Enviro::Var *Enviro::Find(const std::vector<Var> &v, const char *name) {
    for (auto &x : v)
        if (x.name == name) return &x;
    return nullptr;
}

void Enviro::LoadFile(const StrPtr &path, Source src, std::vector<Var> &into) {
    into.clear();
    FILE *f = fopen(path.Text(), "re");
    if (!f) return;
    std::string line;
    char buf[4096];
    // A line is whole at its newline or at the end of the file: a last
    // line without a newline may end exactly where a read did.
    for (;;) {
        bool more = fgets(buf, sizeof(buf), f) != nullptr;
        if (more) line += buf;
        if (!more && line.empty()) break;
        if (more && (line.empty() || (line.back() != '\n' && !feof(f)))) continue;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        size_t s = line.find_first_not_of(" \t");
        if (s != std::string::npos && line[s] != '#') {
            size_t eq = line.find('=', s);
            if (eq != std::string::npos && eq > s) {
                size_t ne = line.find_last_not_of(" \t", eq - 1);
                Var v;
                v.name.Set(line.data() + s, (int)(ne - s + 1));
                size_t vs = line.find_first_not_of(" \t", eq + 1);
                size_t ve = line.find_last_not_of(" \t");
                if (vs != std::string::npos && ve >= vs) v.value.Set(line.data() + vs, (int)(ve - vs + 1));
                v.source = src;
                // A later line for the same name replaces the earlier one.
                bool replaced = false;
                for (auto &x : into)
                    if (x.name == v.name) {
                        x.value = v.value;
                        replaced = true;
                    }
                if (!replaced) into.push_back(std::move(v));
            }
        }
        line.clear();
        if (!more) break;
    }
    fclose(f);
}

void Enviro::EnsureEnviro() {
    if (enviroLoaded) return;
    enviroLoaded = true;
    enviro.clear();
    enviroFile.Clear();
    if (!serverName.IsEmpty()) return;
    const Var *v = Find(set, "Q9ENVIRO");
    const char *name = v ? v->value.Text() : getenv("Q9ENVIRO");
    if (name && *name) {
        enviroFile.Set(name);
    } else {
        StrBuf home;
        HomeFiles::HomeDirectory(&home);
        if (home.IsEmpty()) return;
        enviroFile << home << "/.q9enviro";
    }
    LoadFile(enviroFile, ENVIRO, enviro);
}

void Enviro::Config(const StrPtr &dir) {
    configDir.Set(dir);
    configLoaded = true;
    config.clear();
    configFile.Clear();
    // The file's name comes from anything but a configuration file.
    const char *name = nullptr;
    if (const Var *v = Find(set, "Q9CONFIG")) name = v->value.Text();
    if (!name) name = getenv("Q9CONFIG");
    if (!name) {
        EnsureEnviro();
        if (const Var *v = Find(enviro, "Q9CONFIG")) name = v->value.Text();
    }
    if (!name || !*name) return;
    std::string base = name;
    struct stat sb;
    if (base.find('/') != std::string::npos) {
        // A path names the file itself.
        if (stat(base.c_str(), &sb) == 0 && S_ISREG(sb.st_mode)) configFile.Set(base.c_str());
    } else {
        std::string d(dir.Text(), (size_t)dir.Length());
        while (d.size() > 1 && d.back() == '/') d.pop_back();
        for (;;) {
            std::string cand = (d == "/" ? "" : d) + "/" + base;
            if (stat(cand.c_str(), &sb) == 0 && S_ISREG(sb.st_mode)) {
                configFile.Set(cand.c_str());
                break;
            }
            size_t slash = d.rfind('/');
            if (d.empty() || d == "/" || slash == std::string::npos) break;
            d = slash == 0 ? "/" : d.substr(0, slash);
        }
    }
    if (!configFile.IsEmpty()) LoadFile(configFile, CONFIG, config);
}

void Enviro::EnsureConfig() {
    if (configLoaded) return;
    if (!configDir.IsEmpty()) {
        StrBuf d(configDir);
        Config(d);
        return;
    }
    StrBuf cwd;
    HomeFiles::CurrentDirectory(&cwd);
    Config(cwd);
}

const char *Enviro::Get(const char *name) {
    if (const Var *v = Find(set, name)) return v->value.Text();
    EnsureConfig();
    if (const Var *v = Find(config, name)) return v->value.Text();
    if (const char *p = getenv(name)) return p;
    EnsureEnviro();
    if (const Var *v = Find(enviro, name)) return v->value.Text();
    return nullptr;
}

Enviro::Source Enviro::GetSource(const char *name) {
    if (const Var *v = Find(set, name)) return v->source;
    EnsureConfig();
    if (Find(config, name)) return CONFIG;
    if (getenv(name)) return ENV;
    EnsureEnviro();
    if (Find(enviro, name)) return ENVIRO;
    return NONE;
}

void Enviro::Set(const char *name, const char *value, Source how) {
    // A new file name means the file is looked for again.
    if (!strcmp(name, "Q9CONFIG")) configLoaded = false;
    if (!strcmp(name, "Q9ENVIRO")) enviroLoaded = false;
    for (auto &x : set)
        if (x.name == name) {
            x.value.Set(value);
            x.source = how;
            return;
        }
    set.push_back(Var{StrBuf(name), StrBuf(value), how});
}

void Enviro::Unset(const char *name) {
    if (!strcmp(name, "Q9CONFIG")) configLoaded = false;
    if (!strcmp(name, "Q9ENVIRO")) enviroLoaded = false;
    set.erase(std::remove_if(set.begin(), set.end(), [&](const Var &v) { return v.name == name; }), set.end());
}

const StrPtr &Enviro::GetConfigFile() {
    EnsureConfig();
    return configFile;
}

const StrPtr &Enviro::GetEnviroFile() {
    EnsureEnviro();
    return enviroFile;
}

void Enviro::SetServerName(const char *name) {
    serverName.Set(name ? name : "");
    enviroLoaded = false;
}

bool Enviro::Format(const char *name, StrBuf *out) {
    out->Clear();
    const char *v = Get(name);
    if (!v) return false;
    *out << name << "=" << v;
    Source s = GetSource(name);
    if (s == CONFIG) *out << " (config '" << configFile << "')";
    else *out << SourceText(s);
    return true;
}
