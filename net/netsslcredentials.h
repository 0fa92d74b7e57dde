// NetSslCredentials: the TLS private key and certificate of a server,
// proxy or broker, kept in the SSL directory (Q9SSLDIR):
//   privatekey.txt   the private key, PEM
//   certificate.txt  the certificate, PEM
//   config.txt       optional; settings for generating the certificate,
//                    one "name = value" a line, "#" starts a comment:
//                      C, ST, L, O, OU, CN  subject fields (CN default
//                                           "Varnholt")
//                      EX                   lifetime in days (default 730)
// The directory must be owned by the user running the program and closed
// to group and others; the key file likewise (the certificate is public).
//
// A fingerprint is the SHA-1 digest of the DER-encoded public key
// (SubjectPublicKeyInfo) as 20 upper-case hex pairs joined by ":".
#pragma once

#include "support/error.h"
#include "support/strbuf.h"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

class NetSslCredentials {
public:
    NetSslCredentials() = default;
    ~NetSslCredentials();
    NetSslCredentials(const NetSslCredentials &) = delete;
    NetSslCredentials &operator=(const NetSslCredentials &) = delete;

    // The directory: dir when given, else Q9SSLDIR.
    void SetDir(const StrPtr &d) { dir.Set(d); }
    const StrBuf &GetDir() const { return dir; }

    // Checks the directory's owner and mode.
    void CheckDir(Error *e);
    // Reads key and certificate (after CheckDir; a key file open to others
    // or owned by another user is refused as the directory is), checks
    // that they belong together and (unless told not to) that the
    // certificate is in its validity period.
    void Read(Error *e, bool checkDates = true);
    // Makes a new key and self-signed certificate; refuses to replace
    // existing ones.
    void Generate(Error *e);

    bool IsLoaded() const { return key && cert; }
    EVP_PKEY *GetKey() const { return key; }
    X509 *GetCert() const { return cert; }

    void GetFingerprint(StrBuf &out) const;
    // Expiry of the certificate, as "Mon DD HH:MM:SS YYYY GMT".
    void GetExpiration(StrBuf &out) const;

    static void Fingerprint(X509 *cert, StrBuf &out);

private:
    bool ResolveDir(Error *e);
    void Path(const char *name, StrBuf &out) const;

    StrBuf dir;
    EVP_PKEY *key = nullptr;
    X509 *cert = nullptr;
};

// The "-Gc"/"-Gf" tool: mode 1 generates the key and certificate, mode 2
// prints the fingerprint. It reports through e; what it prints goes to
// out when given, else to standard output. dir overrides Q9SSLDIR.
void RunSslCredentialsTool(int mode, Error *e, const char *dir = nullptr, StrBuf *out = nullptr);
