// The Google side of the results service: linked accounts and the export of
// the results table to a new spreadsheet.

#include <string>
#include <vector>

#include "backend/api/google_accounts.h"
#include "backend/api/results_api.h"

namespace brightwren::api {

std::vector<std::string> ResultsAPI::GetGoogleAccounts() { return getAuthStore().Emails(); }

bool ResultsAPI::RemoveGoogleAccount(const std::string& email) {
  getAuthStore().Remove(email);
  return true;
}

}  // namespace brightwren::api
