/*
 * Makes the files, keys, signatures and archives that updater tests work on, plus a file system
 * whose operations a test can make fail. Keys, signatures and archives come from command-line
 * tools run through Shell, with paths passed through ShellQuote; a non-zero status becomes an
 * exception, so a test stops at its setup. WriteFile lays out trees, and Snapshot turns them into
 * values that can be compared. FaultFs consults its hook first and then forwards to the Linux file
 * system.
 */
#include "updater/src/lib/test_support.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zup::updater::testing {

TempDir::TempDir() {
  // mkdtemp replaces the X characters in place, so the template has to be a writable string, and
  // path_ is taken from it afterwards.
  std::string tmpl = (stdfs::temp_directory_path() / "zup-updater-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed clean-up from throwing out of the destructor.
  std::error_code ec;
  stdfs::remove_all(path_, ec);
}

// The shell expands nothing between single quotes, but a quote cannot be escaped there. It is
// closed, escaped and reopened: it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Gives the exit code, or -1 when the command could not be started or was ended by a signal. The
// output is read to its end before pclose, and it replaces the contents of *out even when the
// command fails. Standard error is not captured.
int Shell(const std::string& command, std::string* out) {
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  int status = ::pclose(p);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Python() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

void WriteFile(const stdfs::path& p, std::string_view content, bool executable) {
  // A bare file name has an empty parent path, which create_directories must not be given.
  if (p.has_parent_path()) stdfs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  f.close();
  // Set explicitly so that the mode does not depend on the process's umask; snapshots compare the
  // executable bit.
  stdfs::permissions(p, executable ? stdfs::perms(0755) : stdfs::perms(0644));
}

// A file that cannot be opened reads as an empty string, so a test that must tell missing from
// empty has to check for existence as well.
std::string ReadFile(const stdfs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

Tree Snapshot(const stdfs::path& root) {
  Tree t;
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
    auto rel = stdfs::relative(it->path(), root).string();
    // symlink_status describes the link itself, so a link is recorded with its target text instead
    // of the contents it leads to.
    auto st = it->symlink_status();
    TreeEntry e;
    if (stdfs::is_symlink(st)) {
      e.kind = 'l';
      e.content = stdfs::read_symlink(it->path()).string();
    } else if (stdfs::is_directory(st)) {
      e.kind = 'd';
    } else {
      e.kind = 'f';
      e.content = ReadFile(it->path());
      e.executable = (st.permissions() & stdfs::perms::owner_exec) != stdfs::perms::none;
    }
    t[rel] = e;
  }
  return t;
}

// Prints one line per entry for failure messages, such as "client.exe fx 10B" for an executable of
// ten bytes or "lib d" for a folder. Contents are left out, so trees that differ only in bytes of
// equal length print alike.
std::string Describe(const Tree& t) {
  std::string out;
  for (const auto& [name, e] : t) {
    out += name + " " + e.kind + (e.executable ? "x" : "");
    if (e.kind == 'f') out += " " + std::to_string(e.content.size()) + "B";
    out += "\n";
  }
  return out;
}

stdfs::path UpdaterBinDir() { return ZUP_UPDATER_BIN_DIR; }

Key BuildTreeKey() {
  Key k{UpdaterBinDir() / "test-release-key.pem", ""};
  std::string pub = ReadFile(UpdaterBinDir() / "test-release-key.pub");
  while (!pub.empty() && (pub.back() == '\n' || pub.back() == ' ')) pub.pop_back();
  k.public_b64 = pub;
  return k;
}

// The DER form of an Ed25519 public key ends with the 32 raw key bytes, which tail cuts out. That
// is the form verify_digest_signature expects after decoding.
Key NewKey(const stdfs::path& dir, const std::string& name) {
  Key k{dir / (name + ".pem"), ""};
  std::string pub;
  if (Shell("openssl genpkey -algorithm ed25519 -out " + ShellQuote(k.pem.string()) + " 2>/dev/null && openssl pkey -in " +
                ShellQuote(k.pem.string()) + " -pubout -outform DER | tail -c 32 | base64 -w0",
            &pub) != 0)
    throw std::runtime_error("openssl genpkey failed");
  k.public_b64 = pub;
  return k;
}

// The signature covers the 32 raw digest bytes, not the package, to match verify_digest_signature.
// Its 64 bytes make 88 Base64 symbols, which base64 would wrap at 76; -w0 prevents the line break
// that the strict decoder refuses.
Signed Sign(const stdfs::path& package, const Key& key) {
  const std::string pkg = ShellQuote(package.string());
  Signed s;
  std::string sum;
  if (Shell("sha256sum " + pkg, &sum) != 0 || sum.size() < 64) throw std::runtime_error("sha256sum failed");
  s.sha256 = sum.substr(0, 64);
  const std::string digest = ShellQuote(package.string() + ".digest");
  if (Shell("openssl dgst -sha256 -binary -out " + digest + " " + pkg + " && openssl pkeyutl -sign -rawin -inkey " +
                ShellQuote(key.pem.string()) + " -in " + digest + " | base64 -w0",
            &s.signature) != 0)
    throw std::runtime_error("openssl pkeyutl failed");
  ::unlink((package.string() + ".digest").c_str());
  return s;
}

void ZipTree(const stdfs::path& src, const stdfs::path& zip, const std::string& method, bool zip64) {
  stdfs::create_directories(zip.parent_path());
  // zip runs inside src so that entry names are relative to it, which means a relative archive
  // path would be resolved there too. The method text is inserted unquoted, as options for zip.
  std::string cmd = "cd " + ShellQuote(src.string()) + " && zip -q -r -X " + method + (zip64 ? " -fz" : "") + " " +
                    ShellQuote(zip.string()) + " .";
  if (Shell(cmd) != 0) throw std::runtime_error("zip failed: " + cmd);
}

namespace {

// Every byte is written as \xNN, so quotes, line breaks and control characters cannot disturb the
// generated script: "A/" becomes b'\x41\x2f'.
std::string PyBytes(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "b'";
  for (unsigned char c : s) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out + "'";
}

}  // namespace

// Builds archives with entry names that zip would not produce. ZipInfo cuts a name at a NUL byte,
// so callers write \x01 and the script swaps it in the finished bytes; the length stays equal, so
// the offsets still hold. Names must be valid UTF-8, and an unknown method makes the script fail.
void PyZip(const stdfs::path& zip, const std::vector<PyEntry>& entries, const std::string& corrupt) {
  stdfs::create_directories(zip.parent_path());
  std::string script =
      "import sys, zipfile, warnings\n"
      "warnings.simplefilter('ignore')\n"
      "path = sys.argv[1]\n"
      "methods = {'stored': zipfile.ZIP_STORED, 'deflated': zipfile.ZIP_DEFLATED, 'bzip2': zipfile.ZIP_BZIP2}\n"
      "entries = [\n";
  for (const auto& e : entries)
    script += "  (" + PyBytes(e.name) + ".decode(), " + PyBytes(e.data) + ", '" + e.method + "'),\n";
  script +=
      "]\n"
      "with zipfile.ZipFile(path, 'w') as z:\n"
      "  for name, data, method in entries:\n"
      "    info = zipfile.ZipInfo(name)\n"
      "    info.compress_type = methods[method]\n"
      "    z.writestr(info, data)\n"
      "raw = open(path, 'rb').read()\n"
      "for name, _, _ in entries:\n"
      "  if '\\x01' in name:\n"
      "    raw = raw.replace(name.encode(), name.encode().replace(b'\\x01', b'\\x00'))\n";
  // The data begins after the 30 fixed bytes of the local header, the name and the extra field,
  // whose lengths are read at offsets 26 and 28. With the header at 0, a five-byte name, no extra
  // field and ten compressed bytes, the data starts at 35 and byte 40 is changed.
  if (!corrupt.empty()) {
    // Flip one bit in the middle of that entry's data as stored in the archive.
    script += "with zipfile.ZipFile(path) as z:\n"
              "  info = z.getinfo(" + PyBytes(corrupt) + ".decode())\n"
              "start = info.header_offset + 30 + int.from_bytes(raw[info.header_offset + 26:info.header_offset + 28], 'little')"
              " + int.from_bytes(raw[info.header_offset + 28:info.header_offset + 30], 'little')\n"
              "at = start + info.compress_size // 2\n"
              "raw = raw[:at] + bytes([raw[at] ^ 1]) + raw[at + 1:]\n";
  }
  script += "open(path, 'wb').write(raw)\n";
  const stdfs::path py = zip.string() + ".py";
  WriteFile(py, script);
  int rc = Shell(Python() + " " + ShellQuote(py.string()) + " " + ShellQuote(zip.string()));
  ::unlink(py.c_str());
  if (rc != 0) throw std::runtime_error("python zipfile failed");
}

// Blocks until each started child has ended and collects its status, so no zombies remain. An
// interrupted wait is repeated; any other error moves on to the next pid.
void FakeProcesses::ReapStarted() {
  if (!real) return;
  for (uint32_t pid : pids) {
    int status;
    while (::waitpid(static_cast<pid_t>(pid), &status, 0) < 0 && errno == EINTR) {
    }
  }
}

FaultFs::FaultFs() : real_(NewLinuxFileSystem()) {}

// Without a hook the default Error means no fault, so operations go straight through.
engine::Error FaultFs::Check(Op op, const stdfs::path& a, const stdfs::path& b) {
  return hook ? hook(op, a, b) : engine::Error();
}

// This call has no way to return an error, so the hook can only observe it and its answer is
// dropped.
FileType FaultFs::Type(const stdfs::path& p) {
  (void)Check(Op::kType, p);
  return real_->Type(p);
}

// Returns the hook's error from the calling method before the real operation runs, so an injected
// failure leaves the disk as it was, apart from what the hook itself does.
#define ZUP_FAULT(op, ...)                               \
  do {                                                   \
    if (auto e = Check(op, __VA_ARGS__)) return e;       \
  } while (0)

engine::Result<void> FaultFs::CreateDirectories(const stdfs::path& p) {
  ZUP_FAULT(Op::kMkdir, p);
  return real_->CreateDirectories(p);
}
engine::Result<void> FaultFs::RemoveAll(const stdfs::path& p) {
  ZUP_FAULT(Op::kRemoveAll, p);
  return real_->RemoveAll(p);
}
engine::Result<void> FaultFs::RemoveFile(const stdfs::path& p) {
  ZUP_FAULT(Op::kRemoveFile, p);
  return real_->RemoveFile(p);
}
// The hook receives the source first and the destination second, so a test can single out one
// direction of a move.
engine::Result<void> FaultFs::Rename(const stdfs::path& from, const stdfs::path& to) {
  ZUP_FAULT(Op::kRename, from, to);
  return real_->Rename(from, to);
}
engine::Result<std::vector<std::string>> FaultFs::List(const stdfs::path& dir) {
  ZUP_FAULT(Op::kList, dir);
  return real_->List(dir);
}
engine::Result<void> FaultFs::CopyFile(const stdfs::path& from, const stdfs::path& to) {
  ZUP_FAULT(Op::kCopy, from, to);
  return real_->CopyFile(from, to);
}
engine::Result<std::string> FaultFs::ReadFile(const stdfs::path& p) {
  ZUP_FAULT(Op::kRead, p);
  return real_->ReadFile(p);
}
// Only the opening can be made to fail here; writes go through the real OutFile and do not pass
// the hook.
engine::Result<std::unique_ptr<OutFile>> FaultFs::Create(const stdfs::path& p, bool executable) {
  ZUP_FAULT(Op::kCreate, p);
  return real_->Create(p, executable);
}
engine::Result<std::unique_ptr<OutFile>> FaultFs::OpenAppend(const stdfs::path& p) {
  ZUP_FAULT(Op::kAppend, p);
  return real_->OpenAppend(p);
}

#undef ZUP_FAULT

}  // namespace zup::updater::testing
