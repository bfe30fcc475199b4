/*
 * Writes and reads project archives with libzip. PackProject creates the temporary file itself,
 * adds the manifest JSON from memory and a VACUUM INTO snapshot of the database from a file beside
 * it, and renames the archive over the destination only after zip_close succeeds. UnpackProject
 * makes two passes over the entries: the first checks every cleaned name, the manifest's size and
 * the database's size against free space before anything is written; the second reads only the two
 * known entries through readEntry, which holds each to its declared size. The small owning types
 * release libzip handles, descriptors and the snapshot file on early returns.
 */
#include "backend/project/archive.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include "backend/platform/app_dir.h"
#include "backend/storage/sqlite.h"

namespace brightwren::project {

namespace {

// Entries carry no modification time: the DOS stamp is its earliest value,
// 1980-01-01 00:00 (an all-zero date is not a valid DOS date, and libzip would
// turn it into another day).
constexpr zip_uint16_t kNoDate = (1 << 5) | 1;

// zip_discard drops pending changes instead of writing them, so an error return never writes a
// partial archive; after a successful zip_close the pointer is released instead.
struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipDiscard>;

struct ZipFileClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileClose>;

// Owns a descriptor and closes it only when it is non-negative, so the -1 of a failed open can be
// held.
class FD {
 public:
  explicit FD(int fd) : fd_(fd) {}
  ~FD() {
    if (fd_ >= 0) ::close(fd_);
  }
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Removes a file when it goes out of scope.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  ~TempFile() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when the file was never created.
    std::filesystem::remove(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Reads errno, so it must be called straight after the failing call.
Error errnoError(const std::string& what) { return Errorf("{}: {}", what, std::strerror(errno)); }

Error zipError(zip_t* z) { return Error(zip_error_strerror(zip_get_error(z))); }

// The name an entry is matched by: "./manifest.json" and "a/../manifest.json"
// are manifest.json, "data/manifest.json" is not.
std::string cleanName(const char* raw) {
  // lexically_normal works on the text alone, without touching the disk: "a/../manifest.json"
  // becomes "manifest.json", while "../x" keeps its leading "..".
  std::string name = std::filesystem::path(raw).lexically_normal().generic_string();
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  return name;
}

bool leavesFolder(const std::string& cleaned) {
  // After normalization a ".." can remain only at the start, so these checks look at the front of
  // the name.
  return cleaned.starts_with('/') || cleaned == ".." || cleaned.starts_with("../");
}

// Copies VACUUM INTO's consistent snapshot of `dbPath` into `snapshot`.
Error snapshotDatabase(const std::string& dbPath, const std::string& snapshot) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(dbPath, ec)) return Errorf("no database file at '{}'", dbPath);
  // VACUUM INTO wants a target that does not exist yet, so any leftover snapshot is removed first;
  // a read-only connection suffices because the source is only read.
  std::filesystem::remove(snapshot, ec);
  Result<std::unique_ptr<storage::Connection>> conn = storage::Connection::Open(
      storage::FileURI(dbPath), storage::OpenOptions{.defensive = true, .readOnly = true});
  if (!conn.ok()) return conn.error();
  Result<storage::Statement> stmt = (*conn)->Prepare("VACUUM INTO ?");
  if (!stmt.ok()) return stmt.error();
  return stmt->Bind(1, snapshot).Run();
}

// Reads an open entry whose directory says it holds `declared` bytes, handing
// each chunk to `sink`; an entry that inflates past that size is stopped.
Error readEntry(zip_file_t* f, const std::string& name, uint64_t declared,
                const std::function<Error(const char*, size_t)>& sink) {
  // One 1 MiB buffer is reused for every chunk. The running total is checked before the sink sees
  // a chunk, so bytes past the declared size are never passed on; a read of 0 bytes ends the
  // entry.
  std::vector<char> buf(1 << 20);
  uint64_t total = 0;
  for (;;) {
    zip_int64_t n = zip_fread(f, buf.data(), buf.size());
    if (n < 0) return Error(zip_file_strerror(f));
    if (n == 0) return {};
    total += static_cast<uint64_t>(n);
    if (total > declared) return Errorf("entry '{}' is larger than its declared size of {} bytes", name, declared);
    if (Error err = sink(buf.data(), static_cast<size_t>(n))) return err;
  }
}

}  // namespace

Error PackProject(const std::string& dbPath, const std::string& destination, const ProjectManifest& manifest) {
  const std::string tmp = destination + ".tmp";
  {
    // Creating the file here, and closing it at the block's end, gives an errno message such as
    // "No such file or directory" when the folder is missing, which libzip would not give.
    FD fd(::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0) return Wrap(errnoError("open " + tmp), "failed to create project archive");
  }
  int code = 0;
  ZipPtr zip(zip_open(tmp.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code));
  if (!zip) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, code);
    Error err(zip_error_strerror(&ze));
    zip_error_fini(&ze);
    return Wrap(err, "failed to create project archive");
  }

  std::string json;
  try {
    // Indent of 2, no ASCII escaping, and invalid UTF-8 replaced rather than thrown on; other
    // serialization exceptions are caught below.
    json = Json(manifest).dump(2, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return Wrap(Error(e.what()), "failed to marshal project manifest");
  }
  zip_source_t* src = zip_source_buffer(zip.get(), json.data(), json.size(), 0);  // json outlives zip_close.
  zip_int64_t idx = src ? zip_file_add(zip.get(), kManifestEntry, src, ZIP_FL_ENC_UTF_8) : -1;
  if (idx < 0) {
    // Until zip_file_add succeeds the source still belongs to this code and must be freed here;
    // afterwards the archive owns it.
    if (src) zip_source_free(src);
    return Wrap(zipError(zip.get()), "failed to create manifest in zip");
  }
  // Level 0 is libzip's default deflate level for the small manifest.
  zip_set_file_compression(zip.get(), idx, ZIP_CM_DEFLATE, 0);
  zip_file_set_dostime(zip.get(), idx, 0, kNoDate, 0);

  // The snapshot lives at destination.tmp.db and is removed when this function returns, after
  // zip_close has read it.
  TempFile snapshot(tmp + ".db");
  if (Error err = snapshotDatabase(dbPath, snapshot.path())) return Wrap(err, "failed to open database for archiving");
  src = zip_source_file(zip.get(), snapshot.path().c_str(), 0, -1);
  idx = src ? zip_file_add(zip.get(), kDatabaseEntry, src, ZIP_FL_ENC_UTF_8) : -1;
  if (idx < 0) {
    if (src) zip_source_free(src);
    return Wrap(zipError(zip.get()), "failed to create database entry in zip");
  }
  // Level 1, the fastest deflate, for the large database entry.
  zip_set_file_compression(zip.get(), idx, ZIP_CM_DEFLATE, 1);
  zip_file_set_dostime(zip.get(), idx, 0, kNoDate, 0);

  // The database is read and deflated here, as the archive is written.
  if (zip_close(zip.get()) != 0) return Wrap(zipError(zip.get()), "failed to close zip writer");
  zip.release();  // zip_close freed it.
  // On one file system rename replaces the destination in one step; every earlier failure returns
  // before this and leaves the destination as it was.
  if (::rename(tmp.c_str(), destination.c_str()) != 0) return errnoError("rename " + tmp + " " + destination);
  return {};
}

Result<UnpackedProject> UnpackProject(const std::string& archive, const std::string& target,
                                      const UnpackOptions& options) {
  int code = 0;
  ZipPtr zip(zip_open(archive.c_str(), ZIP_RDONLY, &code));
  if (!zip) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, code);
    Error err(zip_error_strerror(&ze));
    zip_error_fini(&ze);
    return Wrap(err, "invalid or corrupted .brightwren archive");
  }
  // Created before the checks, so the free space of the target's own volume can be asked for.
  if (Error err = platform::EnsureDir(target)) return err;
  UnpackedProject out;
  // Set even when the archive has no database entry.
  out.DBPath = (std::filesystem::path(target) / kDatabaseEntry).string();

  // Check every name and size before writing anything.
  zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  uint64_t needed = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    if (zip_stat_index(zip.get(), i, 0, &st) != 0) return zipError(zip.get());
    std::string name = cleanName(st.name);
    if (leavesFolder(name)) return Errorf("archive entry '{}' points outside the project folder", st.name);
    // The largest of several database entries decides, since any of them may be the one written
    // last.
    if (name == kDatabaseEntry) needed = std::max(needed, static_cast<uint64_t>(st.size));
    if (name == kManifestEntry && st.size > options.maxManifestBytes)
      return Errorf("archive entry '{}' is too large: {} bytes", st.name, st.size);
  }
  // With no database entry, or an empty one, the free space is never queried.
  if (needed > 0) {
    uint64_t free = options.freeSpace(target);
    if (needed > free)
      return Errorf("archive does not fit the free space: its database needs {} bytes, {} are free", needed, free);
  }

  bool haveManifest = false;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    if (zip_stat_index(zip.get(), i, 0, &st) != 0) return zipError(zip.get());
    std::string name = cleanName(st.name);
    // Entries already passed the first pass; only the two known names are opened.
    if (name != kManifestEntry && name != kDatabaseEntry) continue;
    ZipFilePtr f(zip_fopen_index(zip.get(), i, 0));
    if (!f) return zipError(zip.get());
    if (name == kManifestEntry) {
      std::string text;
      // The manifest's declared size was bounded by maxManifestBytes above, and readEntry keeps
      // the text within it.
      if (Error err = readEntry(f.get(), name, st.size, [&](const char* p, size_t n) {
            text.append(p, n);
            return Error();
          }))
        return err;
      try {
        // A later manifest entry overwrites the earlier parse.
        out.Manifest = Json::parse(text).get<ProjectManifest>();
      } catch (const std::exception& e) {
        return Wrap(Error(e.what()), "malformed project manifest");
      }
      haveManifest = true;
    } else {
      // O_TRUNC lets a later database entry replace an earlier one; O_NOFOLLOW refuses a symbolic
      // link placed at that path.
      FD fd(::open(out.DBPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
      if (fd.get() < 0) return errnoError("open " + out.DBPath);
      Error err = readEntry(f.get(), name, st.size, [&](const char* p, size_t n) -> Error {
        // write may take fewer bytes than asked or be interrupted, so the loop advances by what
        // was written and retries on EINTR.
        while (n > 0) {
          ssize_t w = ::write(fd.get(), p, n);
          if (w < 0 && errno == EINTR) continue;
          if (w < 0) return errnoError("write " + out.DBPath);
          p += w;
          n -= static_cast<size_t>(w);
        }
        return {};
      });
      if (err) {
        std::error_code ec;
        // A partly written database is removed, so the error leaves no file behind.
        std::filesystem::remove(out.DBPath, ec);
        return err;
      }
    }
  }
  if (!haveManifest) return Error("archive does not contain a valid manifest.json");
  return out;
}

}  // namespace brightwren::project
