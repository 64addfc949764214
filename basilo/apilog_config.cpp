/*
 * Validates and prepares the api_log section and decodes it, along with the ecg section, from
 * YAML. The decoders fill ApiLog and its filters field by field. Init must run before the filters
 * are used: it compiles each expression into Matcher and rewrites Subj to the lowercase form that
 * SampleRequest compares against.
 */
#include "base/ascii.h"
#include "base/format.h"
#include "basilo/basilo.h"
#include "basilo/yaml.h"

namespace basilo {

base::Error ApiLog::Init() {
  // With no collector nothing is checked or compiled, so every Matcher stays null and a bad filter
  // goes unreported.
  if (Logger.empty()) return nullptr;
  for (size_t i = 0; i < Filter.size(); ++i) {
    ApiLogFilter& f = Filter[i];
    // The empty pattern matches every subject: a filter without one (a misspelt key, say) would
    // take over the rate of every request and hide the filters after it.
    if (f.Expr.empty()) return base::NewError(base::Sprintf("ApiLog.Init(#%d): missing 'expr'", {i}));
    // Fold chooses case-insensitive matching, so "curl*" then matches "CURL/8.0".
    auto [m, err] = f.Fold ? globra::Compile(f.Expr, {globra::Extended, globra::CaseInsensitive})
                           : globra::Compile(f.Expr, {globra::Extended});
    if (err) return base::NewError(base::Sprintf("ApiLog.Init(#%d): %v", {i, err}));
    // An empty subj defaults to the path, and "UA" is stored as "ua".
    std::string subj = base::ASCIILower(f.Subj);
    if (subj.empty()) subj = "path";
    if (subj != "path" && subj != "ua") {
      return base::NewError(base::Sprintf("ApiLog.Init(#%d): invalid 'subj': %s", {i, subj}));
    }
    // Stored only after every check on this filter passes. A failure at filter #2 still leaves #0
    // and #1 compiled.
    f.Matcher = m;
    f.Subj = subj;
  }
  return nullptr;
}

}  // namespace basilo

using base::yaml::Fail;
using base::yaml::Field;

void base::yaml::Decoder<basilo::ApiLogFilter>::Decode(const YAML::Node& n, basilo::ApiLogFilter* out) {
  if (!n.IsMap()) Fail(n, "basilo.ApiLogFilter");
  Field(n, "subj", &out->Subj);
  Field(n, "expr", &out->Expr);
  Field(n, "rate", &out->Rate);
  Field(n, "fold", &out->Fold);
}

void base::yaml::Decoder<basilo::ApiLog>::Decode(const YAML::Node& n, basilo::ApiLog* out) {
  if (!n.IsMap()) Fail(n, "basilo.ApiLog");
  Field(n, "logger", &out->Logger);
  Field(n, "filter", &out->Filter);
}

void base::yaml::Decoder<basilo::EcgReportConfig>::Decode(const YAML::Node& n, basilo::EcgReportConfig* out) {
  if (!n.IsMap()) Fail(n, "basilo.EcgReportConfig");
  Field(n, "url", &out->URL);
  Field(n, "env", &out->Env);
  Field(n, "host", &out->Host);
}
