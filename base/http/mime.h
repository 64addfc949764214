#pragma once
// Media types: parsing "Content-Type" values, types by file extension and content sniffing.
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base::http {

// "text/HTML; Charset=utf-8" -> "text/html", {"charset": "utf-8"}. Errors carry the platform's
// texts ("mime: no media type", "mime: expected slash after first token", ...).
Error ParseMediaType(std::string_view v, std::string& media_type,
                     std::map<std::string, std::string>& params);
// The reverse: "multipart/form-data; boundary=xyz", quoting values that need it.
std::string FormatMediaType(std::string_view type, const std::map<std::string, std::string>& params);

// The media type for an extension such as ".css" ("text/css; charset=utf-8"), "" when unknown.
// The built-in table comes first, then /etc/mime.types.
std::string TypeByExtension(std::string_view ext);

// The content type of data from at most its first 512 bytes, by the platform's sniffing rules;
// "application/octet-stream" when nothing matches.
std::string DetectContentType(std::string_view data);

}  // namespace base::http
