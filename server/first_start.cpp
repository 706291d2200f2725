/*
 * Prepares the process and its certificate before serving. BecomeOwnerOfDataFolder gives up root
 * for the owner of the database's folder; EnsureSelfSignedCertificate then finds or makes a key
 * and certificate in that folder and reports the fingerprint. The switch of user has to come first
 * if new files are to belong to that owner. MakeCertificate builds both PEM texts in memory, and
 * WriteNewFile puts them on disk.
 */
#include "server/first_start.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "server/crypto_util.h"

namespace {

// "/data/a.db" gives "/data", "/a.db" gives "/" and a bare "a.db" gives ".".
std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// A regular file, never a link.
bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Writes `data` to a new file beside `path` with `mode` and renames it over
// `path`: a crash leaves the old file or the whole new one, and a link
// planted at the temporary name is refused (O_EXCL | O_NOFOLLOW).
bool WriteNewFile(const std::string& path, const std::string& data, mode_t mode, std::string& error) {
  std::string tmp = path + ".new";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    error = Errno("cannot create " + tmp);
    return false;
  }
  // The mode given to open is cut down by the umask; fchmod sets it exactly.
  bool ok = ::fchmod(fd, mode) == 0;
  for (size_t done = 0; ok && done < data.size();) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    // An interrupted write is tried again, and a short one continues from `done`.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  // The data is flushed before the rename, so the new name cannot reach the disk ahead of its
  // contents. close stands on the left of && so that it runs even after an earlier failure.
  ok = ok && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    error = Errno("cannot write " + path);
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

// Gives an empty name when the host name is unknown, is "localhost" or has other characters than
// letters, digits, '-' and '.'. The name is pasted into the subjectAltName text, where a comma or
// colon would be read as syntax.
std::string HostName() {
  // gethostname may cut a long name without ending it; the last byte, left at zero, ends it.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  std::string name(buf);
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
      return {};
  return name == "localhost" ? std::string{} : name;
}

struct Made {
  std::string certPem;
  std::string keyPem;
};

// The certificate is passed as both issuer and subject because it signs itself. X509_add_ext
// stores a copy, so the extension made here is freed in either case.
bool AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// The data pointer belongs to the BIO, so the text is copied out before the BIO is freed.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string{};
}

// No keyUsage: a self-signed certificate without keyCertSign would not count
// as its own issuer, and the agents trust it as their anchor.
bool MakeCertificate(const std::string& host, Made& out) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  auto serial = SecureRandomBytes(16);
  if (!key || !cert || !serial) return false;
  (*serial)[0] = static_cast<char>((*serial)[0] & 0x7f);  // a positive serial number
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(serial->data()), static_cast<int>(serial->size()), nullptr),
      BN_free);
  const std::string cn = host.empty() ? "localhost" : host;
  std::string san = "DNS:localhost,IP:127.0.0.1,IP:::1";
  if (!host.empty()) san = "DNS:" + host + "," + san;
  X509_NAME* name = X509_get_subject_name(cert.get());
  // The order matters: the key identifier "hash" is computed from the public key, so the key is
  // set before the extensions, and the signature comes last because it covers everything else.
  // Version value 2 means X.509 v3, which extensions require. Validity starts an hour back, for
  // clients whose clocks are slow, and ends 3650 days from now.
  bool ok = bn && X509_set_version(cert.get(), 2) == 1 && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) &&
            X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) &&
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3650L * 86400) &&
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()),
                                       -1, -1, 0) == 1 &&
            X509_set_issuer_name(cert.get(), name) == 1 && X509_set_pubkey(cert.get(), key.get()) == 1 &&
            AddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") &&
            AddExtension(cert.get(), NID_ext_key_usage, "serverAuth") &&
            AddExtension(cert.get(), NID_subject_key_identifier, "hash") &&
            AddExtension(cert.get(), NID_subject_alt_name, san.c_str()) &&
            X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  if (!ok) return false;
  std::unique_ptr<BIO, decltype(&BIO_free)> certBio(BIO_new(BIO_s_mem()), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(BIO_new(BIO_s_mem()), BIO_free);
  if (!certBio || !keyBio || PEM_write_bio_X509(certBio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return false;
  out.certPem = BioText(certBio.get());
  out.keyPem = BioText(keyBio.get());
  return !out.certPem.empty() && !out.keyPem.empty();
}

// Reads the certificate back from disk, so one made on an earlier start is covered too. The digest
// is over the encoded certificate, not the PEM text; an unreadable file gives an empty string.
std::string Fingerprint(const std::string& certFile) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(certFile.c_str(), "r"), BIO_free);
  if (!bio) return {};
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                   X509_free);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!cert || X509_digest(cert.get(), EVP_sha256(), md, &n) != 1) return {};
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    if (i) out += ':';
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

}  // namespace

bool BecomeOwnerOfDataFolder(const std::string& databasePath, std::string& error) {
  if (::geteuid() != 0) return true;
  struct stat st {};
  const std::string folder = FolderOf(databasePath);
  if (::stat(folder.c_str(), &st) != 0 || st.st_uid == 0) return true;
  // An owner without an account entry, possible with a bare numeric uid, gets the folder's group
  // and no other groups.
  const passwd* pw = ::getpwuid(st.st_uid);
  const gid_t gid = pw ? pw->pw_gid : st.st_gid;
  const int groups = pw ? ::initgroups(pw->pw_name, gid) : ::setgroups(1, &gid);
  // Groups are changed before the user, because after setuid the process no longer has the right
  // to change them. The final setuid(0) is a test: if it succeeds, root could be regained and the
  // switch counts as failed.
  if (groups != 0 || ::setgid(gid) != 0 || ::setuid(st.st_uid) != 0 || ::setuid(0) == 0) {
    error = Errno("cannot become the owner of " + folder);
    return false;
  }
  return true;
}

bool EnsureSelfSignedCertificate(const std::string& databasePath, SelfSigned& out, std::string& error) {
  const std::string folder = FolderOf(databasePath);
  out.certFile = folder + "/self-signed.pem";
  out.keyFile = folder + "/self-signed.key";
  out.made = false;
  // If either file is missing or is a link, both are made anew, since a new certificate would not
  // match an old key.
  if (!IsRegularFile(out.certFile) || !IsRegularFile(out.keyFile)) {
    Made made;
    if (!MakeCertificate(HostName(), made)) {
      error = "cannot make a self-signed certificate";
      return false;
    }
    // The key first: a certificate on disk always has its key.
    if (!WriteNewFile(out.keyFile, made.keyPem, 0600, error) ||
        !WriteNewFile(out.certFile, made.certPem, 0644, error))
      return false;
    out.made = true;
  }
  out.fingerprint = Fingerprint(out.certFile);
  return true;
}
