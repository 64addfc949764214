// The API manifest endpoint: the registered endpoints' visible handlers, filtered by path,
// method and tags, or the set of all tags.
#include <set>

#include "base/ascii.h"
#include "restiva/api/api.h"
#include "restiva/internal/util.h"
#include "restiva/param/param.h"

namespace restiva::api {
namespace {

using internal::Json;

// One tag condition. The type is "" for items written without a colon; an empty text matches specs
// that lack the type or have an empty list for it, and otherwise the text must appear in that
// type's list.
struct TagFilter {
  std::string type;
  std::string text;

  bool Matches(const TagMap& tags) const {
    auto it = tags.find(type);
    if (text.empty()) return it == tags.end() || it->second.empty();
    return it != tags.end() && std::find(it->second.begin(), it->second.end(), text) != it->second.end();
  }
};

// A fixed example shaped like one manifest entry, used only as the sample data of the endpoint's
// reply spec.
Json SampleList() {
  Json param = Json::object();
  param["default"] = "";
  param["name"] = "city";
  param["type"] = "string";
  param["rules"] = Json::array({Json::array({"describe param rules"})});
  param["help"] = Json::array({"describe param"});
  param["required"] = true;
  ReplyDesc out{internal::Reply::Make(200, false), "application/json", false};
  out.Spec->WithData(Json::array({"data returned", "can be any format", "supported by JSON"}));
  out.Spec->WithHelp("describe output data");
  Json entry = Json::object();
  entry["tags"] = {{"category1", {"tag1", "tag2"}}};
  entry["endpoint"] = "/api/endpoint";
  entry["method"] = "GET";
  entry["help"] = Json::array({"Describe API usage"});
  entry["params"] = Json::array({param});
  entry["output"] = Json::array({out.ToJson()});
  return Json::array({entry});
}

Result listAPIs(arg::Args& a, base::http::ResponseWriter&, base::http::Request&) {
  const internal::Printer* printer = a.Localizer().get();
  // With "tagsonly", the texts of each tag type are merged across every visible spec; the answer
  // is a list with a single object under "tags", or an empty list when no spec has tags.
  if (arg::Get<bool>(a, "tagsonly")) {
    std::map<std::string, std::set<std::string>> all;
    for (const ApiSpec& s : Specs("", "", printer)) {
      for (const auto& [type, texts] : s.Tags) all[type].insert(texts.begin(), texts.end());
    }
    Json list = Json::array();
    if (!all.empty()) {
      Json tags = Json::object();
      for (const auto& [type, texts] : all) tags[type] = Json(std::vector<std::string>(texts.begin(), texts.end()));
      list.push_back(Json{{"tags", std::move(tags)}});
    }
    return internal::Reply::Make(200, false)->WithData(std::move(list));
  }
  const std::string endpoint = arg::Get<std::string>(a, "endpoint");
  const std::string method = arg::Get<std::string>(a, "method");
  // A malformed "tags" value ends the request with GetCSV's error. For an item like "Color: red"
  // the type goes through internal::Key and the text is trimmed to "red"; an item without a colon
  // matches under the type "".
  auto [items, err] = arg::GetCSV<std::string>(a, "tags");
  if (err) return err;
  std::vector<TagFilter> filters;
  for (const std::string& item : items) {
    const size_t colon = item.find(':');
    if (colon == std::string::npos) {
      filters.push_back({"", std::string(base::TrimASCIISpace(item))});
    } else {
      filters.push_back({internal::Key(item.substr(0, colon)), std::string(base::TrimASCIISpace(std::string_view(item).substr(colon + 1)))});
    }
  }
  Json list = Json::array();
  for (const ApiSpec& s : Specs(endpoint, method, printer)) {
    // Filters are alternatives: a spec is kept when any one of them matches, and with no filters
    // every spec is kept.
    const bool keep = filters.empty() || std::any_of(filters.begin(), filters.end(),
                                                     [&](const TagFilter& f) { return f.Matches(s.Tags); });
    if (keep) list.push_back(s.ToJson());
  }
  // An empty result, whether from the path, the method or the tags, is answered with 404.
  if (list.empty()) return internal::Reply::Make(404, false)->WithHelp("No matching endpoint");
  return internal::Reply::Make(200, false)->WithData(std::move(list));
}

}  // namespace

APIPtr ListAPIs(std::string path, NetRangePtr range) {
  auto h = handler::GET(
      param::New<std::string>("endpoint")
          ->WithCheckers({param::TextHasPrefix("/")->WithHelp("Must start with `/`")})
          ->WithHelp("API Path"),
      param::New<std::string>("method")
          ->WithCheckers({param::TextIsOneOf({"GET", "POST", "DELETE"})->WithHelp("GET/POST/DELETE (case-insensitive)")})
          ->WithHelp("HTTP Method"),
      param::New<std::string>("tags")->WithHelp("Filter tags (CSV)"),
      param::New<bool>("tagsonly")->WithHelp("Get all tags only (ignore other params)"));
  h->WithAccessControl(std::move(range), true)
      ->WithHelp("List of available APIs")
      ->WithActions(listAPIs)
      ->WithReplySpec(internal::Reply::Make(200, false)->WithHelp("List of APIs")->WithData(SampleList()));
  // The endpoint's replies are gzip-compressed for GET requests that accept it, as EnableGZIP
  // describes.
  return api::New(std::move(path))->EnableGZIP()->WithHandlers(h);
}

}  // namespace restiva::api
