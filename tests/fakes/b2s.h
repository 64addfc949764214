#pragma once
// A fake scheduling service on 127.0.0.1: every call the hub makes of a scheduling service,
// answered from a small data set (networks, nodes, statistics pages, daily summaries,
// traffic), each request recorded, with switches for delay, failure and refusal. Used
// in-process by tests and, through kv_fake_b2s, by scripts/demo.
//
// Calls answered (all GET; "t" required on every /api/hub/ call, else envelope 401):
//   /api/login                t, app            {"token"} (a token of this service); no t: 401
//   /api/auth                 t                 {"uid": "<decimal>"} for a token of IssueUserToken
//   /api/net/query            t (from login), net "B:<id>" | owner <uid>   {"total", "count"}
//   /api/hub/netstat          t, updated, name  the entries after the cursor (updated, name),
//                                               ascending, at most PageSize()
//   /api/hub/network/summary/daily  t, date     the first day of the set at or after date; past
//                                               the last, date itself with zero counts
//   /api/hub/network          t, net            the network's node tree; unknown: 404
//   /api/hub/node             t, serial         {"base", "log", "inspect"}; unknown: 404
//                             t, query, page, limit   {"list", "header", "total"}
//   /api/hub/node/stats/hist  t, serial         [{"stat", "created", "updated"}]
//   /api/hub/node/trafic      t, serial, unit, period   {"time", "rate_up", "rate_down", "marks"};
//                                               unknown serial: 404
//   /api/hub/data/province, /api/hub/network/summary, /api/hub/oplog, /api/hub/debug/data,
//   /api/hub/inspect (dl=true: a CSV attachment)     enveloped sample data
//   /api/hub/blob             size              that many bytes, streamed (relay tests)
//
// Thread safety: every member may be called while the server runs.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/http/header.h"
#include "base/http/url.h"

namespace fakes {

using Json = nlohmann::ordered_json;

struct B2SNetwork {
  std::string name;   // "B:<id>"
  std::string title;
  int64_t owner = 0;
  Json stats;         // sent as text: version, uptime, online, offline, disable, short/long_off_cnt;
                      // a JSON text is sent as it stands (a broken one too)
  int64_t uptime = 0;
  int64_t lastrpt = 0;  // Unix seconds
  int64_t updated = 0;  // Unix milliseconds
  int deleted = 0;
};

struct B2SNode {
  std::string serial;
  std::string network;  // a network's name
  int node_no = 0;
  int parent = 0;       // node_no of the parent; 0 for the master, -1 outside the tree
  std::string node_type;  // "0" master, "1" child
  std::string ip_type;    // "0" static, "1" DHCP
  std::string online;     // "1", "0", "-1" or "-"
  std::string created;    // "2026-12-01 08:00:00"
  int64_t ap_uptime = 0, packet_loss = 0, mcu_uptime = 0;
  std::vector<Json> stats_hist;  // {"stat", "created", "updated"} (ms)
};

struct B2SDay {
  std::string date;  // "2026-12-01"
  int64_t net_cnt = 0, act_cnt = 0, con_cnt = 0;
};

struct B2SData {
  std::vector<B2SNetwork> networks;
  std::vector<B2SNode> nodes;
  std::vector<B2SDay> days;  // ascending
};

// A deterministic set: `networks` networks "B:<first_id>"... owned by the uids of `owners` in
// turn, four nodes each (a master, two children, one outside the tree), and daily summaries of
// the 30 days before `today` ("YYYY-MM-DD"; local today when empty). Times are taken from now.
B2SData SampleB2SData(int first_id = 1001, int networks = 6, std::vector<int64_t> owners = {1, 2},
                      std::string today = "");

// One request as received.
struct B2SCall {
  std::string method;
  std::string path;
  std::string raw_query;
  base::http::Values query;
  base::http::Header header;
  std::string body;
};

class FakeB2S {
 public:
  struct Options {
    std::string ident = "b2s1";
    uint16_t port = 0;  // 0: a free port
    B2SData data = SampleB2SData();
  };
  FakeB2S();
  explicit FakeB2S(Options o);
  ~FakeB2S();
  FakeB2S(const FakeB2S&) = delete;
  FakeB2S& operator=(const FakeB2S&) = delete;

  const std::string& Ident() const;
  // The row of table "scheduler": host "http://127.0.0.1", this port; Addr() is host:port.
  std::string Host() const { return "http://127.0.0.1"; }
  uint16_t Port() const;
  std::string Addr() const;

  B2SData Data() const;
  void SetData(B2SData d);
  // Entries per /api/hub/netstat page (1000 unless set).
  void SetPageSize(size_t n);

  // /api/login accepts only this token (any token when empty), as a service that checks whose
  // token it is given.
  void AcceptLoginOnly(std::string token);

  // A token this service issued to the user, which /api/auth vouches for with uid.
  std::string IssueUserToken(uint64_t uid);
  // The tokens /api/login handed out, in order.
  std::vector<std::string> LoginTokens() const;

  // Recorded requests, all or of one path.
  std::vector<B2SCall> Calls() const;
  std::vector<B2SCall> CallsTo(const std::string& path) const;
  size_t Count() const;
  bool WaitFor(size_t n, std::chrono::milliseconds wait = std::chrono::seconds(10)) const;
  void Clear();

  // Switches, for one path or for every path (""): a delay before answering; an HTTP status
  // other than 200 with a plain body; a refusal as the envelope of `code` with mesg; a fixed
  // answer, `data` in an envelope of 200 whatever was asked. The most specific switch wins;
  // Reset removes them all.
  void SetDelay(std::chrono::milliseconds d, const std::string& path = "");
  void SetFailure(int http_status, const std::string& path = "");
  void SetRefusal(int code, std::string mesg = "refused", const std::string& path = "");
  void SetAnswer(Json data, const std::string& path = "");
  void Reset();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace fakes
