/*
 * Loads, generates and describes the key and certificate pair a TLS server presents. Read() and
 * Generate() both start with CheckDir(), which settles the directory and tests its owner and mode,
 * and then work on the PEM files in it. The object owns the pair it holds, and the getters only
 * lend it out. Fingerprint and expiry text are taken from a certificate in memory, so the object's
 * own getters give empty text until one is held. The command-line tool at the end drives these
 * same calls.
 */
#include "net/netsslcredentials.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstring>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "net/msgnet.h"

namespace {

const char KeyFile[] = "privatekey.txt";
const char CertFile[] = "certificate.txt";
const char ConfigFile[] = "config.txt";

// Unlike a bare queue dump this gives some text even with nothing queued, as when fclose fails
// rather than OpenSSL.
void SslErrorText(StrBuf &out) {
    out.Clear();
    unsigned long code;
    while ((code = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof(buf));
        if (!out.IsEmpty()) out << "; ";
        out << buf;
    }
    if (out.IsEmpty()) out << "unknown error";
}

// names and values pair up by index. The names are also the short field names that
// X509_NAME_add_entry_by_txt looks up.
struct CertConfig {
    const char *names[6] = {"C", "ST", "L", "O", "OU", "CN"};
    StrBuf values[6];
    int days = 730;
};

// Reads config.txt when there is one.
void ReadConfig(const StrBuf &path, CertConfig &cfg, Error *e) {
    // Set before reading, so a CN line replaces it; an empty CN value leaves the field out of the
    // certificate.
    cfg.values[5].Set("Varnholt");
    FILE *f = fopen(path.Text(), "r");
    // A file that cannot be opened, for whatever reason, counts as absent.
    if (!f) return;
    char line[1024];
    int lineNo = 0;
    while (fgets(line, sizeof(line), f)) {
        lineNo++;
        StrBuf l(line);
        l.TruncateEol();
        l.TrimBlanks();
        if (l.IsEmpty() || l[0] == '#') continue;
        // Splits at the first "=", so a value may contain more: "O = a=b" gives "O" and "a=b".
        const char *eq = strchr(l.Text(), '=');
        StrBuf name, value;
        if (eq) {
            name.Set(l.Text(), (int)(eq - l.Text()));
            value.Set(eq + 1);
            name.TrimBlanks();
            value.TrimBlanks();
        }
        bool ok = false;
        if (eq && !name.IsEmpty()) {
            for (int i = 0; i < 6; i++) {
                if (name == cfg.names[i]) {
                    cfg.values[i] = value;
                    ok = true;
                }
            }
            if (name == "EX") {
                // One to five digits, above zero: "365" passes; "0", "-5" and "100000" do not. The
                // length cap keeps Atoi() within int.
                ok = value.Length() > 0 && value.Length() <= 5 &&
                     strspn(value.Text(), "0123456789") == (size_t)value.Length() && value.Atoi() > 0;
                if (ok) cfg.days = value.Atoi();
            }
        }
        if (!ok) {
            // The first bad line ends the reading, and Generate() then stops before it makes a
            // key.
            e->Set(MsgNet::SslConfigBad) << lineNo << path << l;
            break;
        }
    }
    fclose(f);
}

// Writes a PEM file that must not exist yet, with the given mode.
bool WritePem(const StrBuf &path, int mode, EVP_PKEY *key, X509 *cert, Error *e) {
    // O_EXCL refuses a file that appeared after Generate() looked, so nothing is overwritten.
    // Giving the mode at creation means the key file never exists with wider access.
    int fd = open(path.Text(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        e->Sys("open", path.Text());
        return false;
    }
    FILE *f = fdopen(fd, "w");
    if (!f) {
        e->Sys("fdopen", path.Text());
        // A failed fdopen leaves the descriptor with us; after a successful one, fclose closes it.
        close(fd);
        return false;
    }
    int ok = key ? PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) : PEM_write_X509(f, cert);
    // Buffered bytes may reach the file only in fclose, so a full disk can show up here. It stands
    // first in the test so that the file is closed even when the PEM write failed.
    if (fclose(f) || !ok) {
        StrBuf t;
        SslErrorText(t);
        e->Set(MsgNet::SslGenFailed) << t;
        return false;
    }
    return true;
}

}   // namespace

NetSslCredentials::~NetSslCredentials() {
    EVP_PKEY_free(key);
    X509_free(cert);
}

void NetSslCredentials::Path(const char *name, StrBuf &out) const {
    out.Clear();
    out << dir;
    // "/a" and "/a/" both give "/a/config.txt".
    if (!dir.IsEmpty() && dir[dir.Length() - 1] != '/') out << "/";
    out << name;
}

// The environment is consulted only while dir is empty, and its value is then kept in dir, so
// later changes to the variable do not affect this object.
bool NetSslCredentials::ResolveDir(Error *e) {
    if (dir.IsEmpty()) {
        const char *env = getenv("Q9SSLDIR");
        if (env) dir.Set(env);
    }
    if (dir.IsEmpty()) {
        e->Set(MsgNet::SslDirUnset);
        return false;
    }
    return true;
}

void NetSslCredentials::CheckDir(Error *e) {
    if (!ResolveDir(e)) return;
    struct stat st;
    if (stat(dir.Text(), &st)) {
        if (errno == ENOENT) e->Set(MsgNet::SslDirMissing) << dir;
        else e->Sys("stat", dir.Text());
        return;
    }
    // Octal text for the message. The test below masks the group and other bits: 0700 passes,
    // while 0750 leaves 050 and is refused with "750".
    char mode[8];
    snprintf(mode, sizeof(mode), "%03o", (unsigned)(st.st_mode & 0777));
    if (!S_ISDIR(st.st_mode)) {
        e->Set(MsgNet::SslDirNotDir) << dir;
    } else if (st.st_uid != geteuid()) {
        e->Set(MsgNet::SslDirOwner) << dir;
    } else if (st.st_mode & 077) {
        e->Set(MsgNet::SslDirPerms) << dir << mode;
    }
}

// Success is told by e, not by IsLoaded(): a pair that does not match or is out of date stays
// held.
void NetSslCredentials::Read(Error *e, bool checkDates) {
    CheckDir(e);
    if (e->Test()) return;
    StrBuf keyPath, certPath;
    Path(KeyFile, keyPath);
    Path(CertFile, certPath);

    EVP_PKEY_free(key);
    X509_free(cert);
    // Nulled at once, so an early return below cannot leave freed pointers for the destructor or
    // the getters.
    key = nullptr;
    cert = nullptr;

    // The key is checked on the descriptor it is read from, so the file
    // checked is the file read.
    FILE *f = nullptr;
    int fd = open(keyPath.Text(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        struct stat st;
        char mode[8];
        if (fstat(fd, &st) == 0) {
            snprintf(mode, sizeof(mode), "%03o", (unsigned)(st.st_mode & 0777));
            if (st.st_uid != geteuid()) e->Set(MsgNet::SslKeyOwner) << keyPath;
            else if (st.st_mode & 077) e->Set(MsgNet::SslKeyPerms) << keyPath << mode;
        }
        if (!e->Test()) f = fdopen(fd, "r");
        // Once fdopen succeeds the stream owns the descriptor; without a stream it is closed here.
        if (!f) close(fd);
        if (e->Test()) return;
    }
    if (f) {
        // With no callback given, OpenSSL's default one asks on the terminal for an encrypted
        // key's passphrase.
        key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
        fclose(f);
    }
    if (!key) {
        // A missing file and unreadable PEM end in the same message. OpenSSL's own errors are
        // dropped so that they do not surface in a later TLS call.
        ERR_clear_error();
        e->Set(MsgNet::SslNoKey) << keyPath;
        return;
    }
    f = fopen(certPath.Text(), "r");
    if (f) {
        cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
        fclose(f);
    }
    if (!cert) {
        ERR_clear_error();
        e->Set(MsgNet::SslNoCert) << certPath;
        return;
    }
    if (X509_check_private_key(cert, key) != 1) {
        ERR_clear_error();
        e->Set(MsgNet::SslKeyMismatch) << certPath;
        return;
    }
    if (!checkDates) return;
    // X509_cmp_current_time gives a negative result for a past time, a positive one for a future
    // time and 0 for an unreadable one; both tests are written so that 0 fails.
    if (X509_cmp_current_time(X509_get0_notBefore(cert)) >= 0) {
        e->Set(MsgNet::SslCertNotYet) << certPath;
    } else if (X509_cmp_current_time(X509_get0_notAfter(cert)) <= 0) {
        e->Set(MsgNet::SslCertExpired) << certPath;
    }
}

void NetSslCredentials::Generate(Error *e) {
    CheckDir(e);
    if (e->Test()) return;
    StrBuf keyPath, certPath, cfgPath;
    Path(KeyFile, keyPath);
    Path(CertFile, certPath);
    Path(ConfigFile, cfgPath);
    // Either file alone is enough to refuse, so a new key is not put beside an old certificate.
    if (!access(keyPath.Text(), F_OK) || !access(certPath.Text(), F_OK)) {
        e->Set(MsgNet::SslGenExists) << dir;
        return;
    }
    CertConfig cfg;
    ReadConfig(cfgPath, cfg, e);
    if (e->Test()) return;

    StrBuf why;
    EVP_PKEY *k = EVP_RSA_gen(2048);
    X509 *x = X509_new();
    BIGNUM *serial = BN_new();
    // From here ok carries the result: the first failure skips the remaining steps and ends in the
    // one cleanup below.
    bool ok = k && x && serial;
    if (ok) {
        X509_NAME *name = X509_get_subject_name(x);
        // Version 2 means X.509 v3, as the field counts from zero. The start is set 60 seconds
        // back, which allows for peers whose clocks run slightly behind. The default 730 days put
        // the end 63072000 seconds ahead.
        ok = X509_set_version(x, 2) && BN_rand(serial, 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) &&
             BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(x)) && X509_gmtime_adj(X509_getm_notBefore(x), -60) &&
             X509_gmtime_adj(X509_getm_notAfter(x), (long)cfg.days * 86400) && X509_set_pubkey(x, k);
        for (int i = 0; ok && i < 6; i++) {
            if (cfg.values[i].IsEmpty()) continue;
            ok = X509_NAME_add_entry_by_txt(name, cfg.names[i], MBSTRING_UTF8,
                                            (const unsigned char *)cfg.values[i].Text(), cfg.values[i].Length(), -1, 0);
        }
        // Issuer equal to subject makes it self-signed. Signing comes last because the signature
        // covers all the other fields.
        ok = ok && X509_set_issuer_name(x, name) && X509_sign(x, k, EVP_sha256()) > 0;
    }
    BN_free(serial);
    if (!ok) {
        SslErrorText(why);
        e->Set(MsgNet::SslGenFailed) << why;
        EVP_PKEY_free(k);
        X509_free(x);
        return;
    }
    // If the certificate cannot be written the key file is removed again, since a key left alone
    // would make the next Generate() refuse.
    if (WritePem(keyPath, 0600, k, nullptr, e) && !WritePem(certPath, 0644, nullptr, x, e)) unlink(keyPath.Text());
    if (e->Test()) {
        EVP_PKEY_free(k);
        X509_free(x);
        return;
    }
    // The held pair is replaced only once both files are written; a failure before this leaves the
    // old one in place.
    EVP_PKEY_free(key);
    X509_free(cert);
    key = k;
    cert = x;
}

// Digests the public key, not the whole certificate, so a new certificate for the same key keeps
// its fingerprint. On failure out stays empty.
void NetSslCredentials::Fingerprint(X509 *c, StrBuf &out) {
    out.Clear();
    EVP_PKEY *pk = c ? X509_get0_pubkey(c) : nullptr;
    if (!pk) return;
    // Starting from null makes i2d_PUBKEY allocate the buffer, which is then ours to release with
    // OPENSSL_free.
    unsigned char *der = nullptr;
    int len = i2d_PUBKEY(pk, &der);
    if (len <= 0) return;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    int ok = EVP_Digest(der, (size_t)len, md, &mdLen, EVP_sha1(), nullptr);
    OPENSSL_free(der);
    if (!ok) return;
    static const char hex[] = "0123456789ABCDEF";
    for (unsigned int i = 0; i < mdLen; i++) {
        if (i) out << ':';
        // High four bits first: 0x4F gives "4F". Twenty bytes make 59 characters with the colons.
        out << hex[md[i] >> 4] << hex[md[i] & 15];
    }
}

void NetSslCredentials::GetFingerprint(StrBuf &out) const { Fingerprint(cert, out); }

void NetSslCredentials::GetExpiration(StrBuf &out) const {
    out.Clear();
    if (!cert) return;
    BIO *b = BIO_new(BIO_s_mem());
    if (!b) return;
    if (ASN1_TIME_print(b, X509_get0_notAfter(cert)) > 0) {
        char *p = nullptr;
        long n = BIO_get_mem_data(b, &p);
        // p points into the BIO's memory and has no terminating NUL, so the length is passed and
        // the text is taken before BIO_free.
        out.Set(p, (int)n);
    }
    BIO_free(b);
}

// On an error it returns with e set and prints nothing. Text goes after whatever out already
// holds.
void RunSslCredentialsTool(int mode, Error *e, const char *dir, StrBuf *out) {
    NetSslCredentials cred;
    if (dir) cred.SetDir(StrRef(dir));
    StrBuf text;
    if (mode == 1) {
        cred.Generate(e);
        if (e->Test()) return;
        Error msg;
        msg.Set(MsgNet::SslGenerated) << cred.GetDir();
        msg.Fmt(text);
    } else if (mode == 2) {
        // An expired certificate still has a fingerprint to show.
        cred.Read(e, false);
        if (e->Test()) return;
        StrBuf fp;
        cred.GetFingerprint(fp);
        Error msg;
        msg.Set(MsgNet::SslFingerprint) << fp;
        msg.Fmt(text);
    } else {
        e->Set(MsgNet::SslToolMode) << mode;
        return;
    }
    if (out) out->Append(text);
    else fwrite(text.Text(), 1, (size_t)text.Length(), stdout);
}
