#include "backend/storage/session_seeds.h"

#include "backend/storage/database.h"

namespace brightwren::storage {

namespace {

constexpr std::string_view kSeedsScript =
    "CREATE TABLE IF NOT EXISTS session_seeds (id INTEGER PRIMARY KEY, url TEXT NOT NULL);";

}  // namespace

Error AppendSessionSeeds(const std::vector<std::string>& urls) {
  if (urls.empty()) return {};
  return WithDB([&](Database& db) -> Error {
    Result<Database::Lease> conn = db.Acquire();
    if (!conn.ok()) return conn.error();
    if (Error err = (*conn)->Exec(kSeedsScript)) return err;
    Transaction tx(**conn);
    if (Error err = tx.Begin(true)) return err;
    Result<Statement> insert = (*conn)->Prepare("INSERT INTO session_seeds (url) VALUES (?)");
    if (!insert.ok()) return insert.error();
    for (const std::string& url : urls) {
      if (Error err = insert->Bind(1, url).Run()) return err;
      insert->Reset();
    }
    return tx.Commit();
  });
}

Error ForEachSessionSeedChunk(const std::function<void(std::vector<std::string>&)>& chunk, int64_t chunkSize) {
  std::vector<std::string> urls;
  int64_t after = -1;  // The id of the last seed handed out.
  for (;;) {
    urls.clear();
    Error err = WithDB([&](Database& db) -> Error {
      Result<Database::Lease> conn = db.Acquire();
      if (!conn.ok()) return conn.error();
      Result<int64_t> exists =
          (*conn)->QueryInt("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'session_seeds'");
      if (!exists.ok()) return exists.error();
      if (*exists == 0) return {};
      Result<Statement> stmt = (*conn)->Prepare("SELECT id, url FROM session_seeds WHERE id > ? ORDER BY id LIMIT ?");
      if (!stmt.ok()) return stmt.error();
      stmt->Bind(1, after).Bind(2, chunkSize);
      for (;;) {
        Result<bool> more = stmt->Step();
        if (!more.ok()) return more.error();
        if (!*more) return {};
        after = stmt->Int(0);
        urls.push_back(stmt->Text(1));
      }
    });
    if (err) return err;
    if (urls.empty()) return {};
    chunk(urls);
  }
}

}  // namespace brightwren::storage
