#include "backend/storage/search_tokenizer.h"

#include <string>

#include "backend/storage/sqlite.h"

namespace brightwren::storage {

namespace {

// The byte length of the character at text[at], as LIKE reads it.
int charLength(const char* text, int at, int size) {
  int end = at + 1;
  if (static_cast<unsigned char>(text[at]) >= 0xC0)
    while (end < size && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  return end - at;
}

void appendFolded(std::string& out, const char* text, int length) {
  for (int i = 0; i < length; ++i) {
    char c = text[i];
    out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
}

// Stateless: one shared object stands for every instance.
Fts5Tokenizer* theTokenizer() {
  static int instance = 0;
  return reinterpret_cast<Fts5Tokenizer*>(&instance);
}

int create(void*, const char**, int nArg, Fts5Tokenizer** out) {
  if (nArg != 0) return SQLITE_ERROR;
  *out = theTokenizer();
  return SQLITE_OK;
}

void destroy(Fts5Tokenizer*) {}

int tokenize(Fts5Tokenizer*, void* ctx, int flags, const char* text, int size,
             int (*token)(void*, int, const char*, int, int, int)) {
  std::string run;
  if (flags & FTS5_TOKENIZE_QUERY) {
    if (size == 0) return SQLITE_OK;
    appendFolded(run, text, size);
    return token(ctx, 0, run.data(), static_cast<int>(run.size()), 0, size);
  }
  for (int at = 0; at < size;) {
    const int first = charLength(text, at, size);
    run.clear();
    appendFolded(run, text + at, first);
    if (int rc = token(ctx, 0, run.data(), static_cast<int>(run.size()), at, at + first); rc != SQLITE_OK) return rc;
    if (at + first < size) {
      const int second = charLength(text, at + first, size);
      appendFolded(run, text + at + first, second);
      if (int rc = token(ctx, 0, run.data(), static_cast<int>(run.size()), at, at + first + second); rc != SQLITE_OK)
        return rc;
    }
    at += first;
  }
  return SQLITE_OK;
}

fts5_api* fts5Of(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr) == SQLITE_OK) {
    sqlite3_bind_pointer(stmt, 1, &api, "fts5_api_ptr", nullptr);
    sqlite3_step(stmt);
  }
  sqlite3_finalize(stmt);
  return api;
}

}  // namespace

Error RegisterShortRunsTokenizer(sqlite3* db) {
  fts5_api* api = fts5Of(db);
  if (api == nullptr) return Error("failed to register the search tokenizer: no full-text module");
  static fts5_tokenizer methods{create, destroy, tokenize};
  const std::string name(kShortRunsTokenizer);
  if (int rc = api->xCreateTokenizer(api, name.c_str(), nullptr, &methods, nullptr); rc != SQLITE_OK)
    return Wrap(SqliteError(db, rc), "failed to register the search tokenizer");
  return {};
}

}  // namespace brightwren::storage
