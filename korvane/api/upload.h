#pragma once
// The upload store: chunked uploads into it ("/api/upload") and its files under "/dl/". The
// cleaner that removes stale files from it is in korvane/tasks/store_cleaner.h.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http/mux.h"
#include "parcelo/parcelo.h"

namespace korvane {

// Null for a token that opens a live session; the refusal otherwise.
using TokenCheck = std::function<base::Error(std::string_view token)>;

// The before-upload hook over a token check: a refused token, or a check that raised (reported),
// gives the reply 401 "无有效访问令牌" as the error, which the upload handler answers with its
// code 403 and that reply's text. The token is left as it is.
parcelo::BeforeUpload checkUploadToken(TokenCheck check);

// The store's files under "/dl/": the path after "/dl/" names a file inside the store, with
// ranges, conditional requests and HEAD. Nothing outside the store is served, by a symbolic link
// either; paths holding ".." segments or NUL are refused with 400 "invalid URL path"; the upload
// queue, when it lies inside the store, is not found. Folders are listed unless the store keeps a
// folder per upload token (`Iso`): token folders must not be found by browsing.
std::shared_ptr<base::http::Handler> storeFiles(const parcelo::Config& up);

namespace detail {
// The token check (null: CheckToken of user management) that installUploadHandler uses from
// now on (tests).
void SetTokenCheck(TokenCheck check);
}  // namespace detail

}  // namespace korvane
