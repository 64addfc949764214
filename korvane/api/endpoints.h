#pragma once
// The hub's endpoint groups: one api_*.cpp file each, with one registration function that puts
// the group's endpoints on a router. Start-up calls them from the two lists of korvane/start.h;
// endpoint tests call the ones they need through korvane/testing.h.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/http/mux.h"
#include "restiva/netrange.h"

namespace korvane {

using EndpointGroup = std::function<void(base::http::ServeMux& mux)>;

// api_manifest.cpp: the API manifest at "/api". With logging.debug on, its access range is
// 0.0.0.0/0 (IPv4 clients, loopback always, "X-Forwarded-For" honoured); with it off, no range:
// any client may read it. Reads the loaded configuration.
void registerManifest(base::http::ServeMux& mux);

// api_lang.cpp: the language endpoint "/api/lang" (no translation service is configured, so it
// never pulls texts). Reads the translation table that initMessages set up.
void registerLang(base::http::ServeMux& mux);

// api_device.cpp: "/api/device/active" and "/api/device/unactive", which scheduling services
// call: the named service must be an active row of table "scheduler"; the request then goes
// to the CCS in the hub's own name.
void registerDeviceActive(base::http::ServeMux& mux);
void registerDeviceUnactive(base::http::ServeMux& mux);

// api_firmware.cpp: the firmware and software update endpoints, forwarded to the CCS as they
// come ("/api/upd/sw" to its "/api/upd/app").
void registerFwUpd(base::http::ServeMux& mux);
void registerFwVer(base::http::ServeMux& mux);
// "/api/fwver/artifacts" and "/api/fwvers" need a token of a super user (an administrator
// whose login is in su_users).
void registerFwVerArtifacts(base::http::ServeMux& mux);
void registerFwVers(base::http::ServeMux& mux);
void registerUpdFw(base::http::ServeMux& mux);
void registerUpdSw(base::http::ServeMux& mux);

// api_usermgr.cpp: the user-management endpoints at the paths of their route table (RegisterAPIs).
// Reads the options record that usermgr::Init built.
void registerUserManagement(base::http::ServeMux& mux);

// api_access.cpp: "/api/access", a hub token for a user a scheduling service vouches for.
// Admits only the safe networks (the connection's address; loopback always).
void registerAccess(base::http::ServeMux& mux);
// A range of the safe networks, read from the configuration at its first use.
restiva::NetRangePtr safeNetRange();

// api_b2s.cpp: "/api/b2s", the address of the scheduling service holding a B-network.
void registerB2S(base::http::ServeMux& mux);
// api_user_lookup.cpp: "/api/user/lookup", an account's description for its holder, a super
// user or a scheduling service.
void registerUserLookup(base::http::ServeMux& mux);
// api_masterkey.cpp: "/api/masterkey", the master-key table; the safe networks only.
void registerMasterKey(base::http::ServeMux& mux);
// api_privileged.cpp: "/api/privileged", the privilege level of a token's holder.
void registerPrivileged(base::http::ServeMux& mux);

// api_scheduler.cpp: "/api/scheduler", the scheduling service of a user, chosen and bound at
// the first request.
void registerScheduler(base::http::ServeMux& mux);

// api_ui_data.cpp: the dashboard's GET "/api/ui/data" (a month or a year of daily con_cnt sums)
// and GET "/api/ui/data/summary" (the totals of all time, yesterday and this month), from table
// "data_daily"; administrators only.
void registerUiData(base::http::ServeMux& mux);

// api_ui_menu.cpp: GET "/api/ui/menu", the console's main menu as a tree: the entries of table
// "menu" open to everyone or sharing a role bit with the caller's token.
void registerUiMenu(base::http::ServeMux& mux);

// api_ui_network.cpp: GET "/api/ui/network" for administrators: one page of table "netstat"
// with owner names (cached for an hour after their last use), master versions from the CCS and
// uptime texts; with "netid", that network's node tree from the first scheduling service.
// "refresh" makes the statistics collector start its next pass from scratch.
void registerUiNetwork(base::http::ServeMux& mux);
// The list's uptime text of `uptime` seconds reported `elapsed` seconds ago: "-" unless the
// report is less than 3 minutes old and uptime is positive; else "45s", "2m", "1h 0m", "1d 1h 1m".
std::string uptimeText(int64_t uptime, double elapsed);
// The earliest report time (Unix seconds) that "alive" days keep: now moved back by alive - 1
// calendar days in local time.
int64_t aliveSince(int64_t alive, int64_t now);

// api_ui_node.cpp: the console's device views "/api/ui/node", "/api/ui/node/stats/hist" and
// "/api/ui/node/trafic", for administrators. The traffic history is asked of every active
// scheduling service at once; the first history wins, 504 when no report comes within
// report_wait of the last one, 404 when every service failed. No request waits for the
// workers that lost: they report into a place nobody listens to and end with their call.
inline constexpr std::chrono::seconds kTraficReportWait{9};
EndpointGroup uiNodeEndpoints(std::chrono::milliseconds report_wait);
void registerUiNode(base::http::ServeMux& mux);  // with kTraficReportWait
// Waits until no traffic worker runs any more (tests, before their fakes go); false when the
// wait ran out first.
bool waitTraficWorkers(std::chrono::milliseconds wait);

// api_ui_passthru.cpp: the console's relays to the first scheduling service ("/api/ui/data/province",
// "/api/ui/network/summary", "/api/ui/inspect", "/api/ui/oplog", "/api/ui/debug/data"; an empty
// page while none is active; a relayed type that renders as a page is sent as plain text) and
// the fixed answers "/api/ui/index" and "/api/ui/node/trend".
void registerUiPassThrough(base::http::ServeMux& mux);

// api_models.cpp: GET "/api/models", the whole-device types of the ERP service (erp.addr).
void registerModels(base::http::ServeMux& mux);

// api_version.cpp: GET "/api/version", the hub's and the console's version texts.
void registerVersion(base::http::ServeMux& mux);

// upload.cpp: the chunked uploads at "/api/upload" (the token check, the service log) and the
// store's files under "/dl/", both outside the framework; starts the store cleaner.
void installUploadHandler(base::http::ServeMux& mux);

// gui.cpp: reads the console's version and registers the console files, the hidden catch-all "/".
void loadGUI(base::http::ServeMux& mux);

}  // namespace korvane
