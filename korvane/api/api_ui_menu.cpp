// The console's main menu: the entries of table "menu" the caller may see, as a tree.
#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "guardo/guardo.h"
#include "korvane/api/endpoints.h"
#include "korvane/api/kit.h"
#include "korvane/handles.h"
#include "restiva/restiva.h"
#include "sqlino/sqlino.h"
#include "usermgr/usermgr.h"

namespace korvane {
namespace {

// parent and seq are used only to place and order nodes; toJson writes title, url, icon and any
// children.
struct menuTree {
  std::string Title;
  std::string URL;
  std::string Icon;
  std::vector<menuTree> Children;
  std::string parent;  // not written
  int64_t seq = 0;     // not written
};

restiva::Json toJson(const menuTree& m) {
  restiva::Json j{{"title", m.Title}, {"url", m.URL}, {"icon", m.Icon}};
  // A leaf has no "children" key at all, rather than an empty array.
  if (!m.Children.empty()) {
    restiva::Json kids = restiva::Json::array();
    for (const menuTree& c : m.Children) kids.push_back(toJson(c));
    j["children"] = std::move(kids);
  }
  return j;
}

// Appends children below the node whose url is parent, searching depth first from node.
bool insertSubMenu(menuTree& node, const std::string& parent, std::vector<menuTree>& children) {
  // The whole group is moved in at the first depth-first match and the vector is cleared, so a
  // duplicated url gets the children only at its first occurrence.
  if (node.URL == parent) {
    for (menuTree& c : children) node.Children.push_back(std::move(c));
    children.clear();
    return true;
  }
  for (menuTree& c : node.Children) {
    if (insertSubMenu(c, parent, children)) return true;
  }
  return false;
}

// Sorts every level by seq. stable_sort keeps row order among entries with equal seq.
std::vector<menuTree>& sortMenuTree(std::vector<menuTree>& nodes) {
  for (menuTree& n : nodes) sortMenuTree(n.Children);
  std::stable_sort(nodes.begin(), nodes.end(), [](const menuTree& a, const menuTree& b) { return a.seq < b.seq; });
  return nodes;
}

std::pair<std::vector<menuTree>, base::Error> getMainMenu(uint64_t uid) {
  std::vector<menuTree> top;
  bool malformed = false;
  base::Error err = guardo::Catch([&] {
    // An entry with auth 0 is visible to all; otherwise its mask must share a bit with the
    // caller's roles.
    sqlino::Records rows =
        sqlino::FetchRows(sqlino::Query(*db, "SELECT * FROM menu WHERE auth=0 OR auth&?<>0", uint64_t(usermgr::RolesOf(uid))));
    // Waiting groups are keyed by parent url, so each pass walks them in url order.
    std::map<std::string, std::vector<menuTree>> pending;
    for (const sqlino::Record& r : rows) {
      menuTree m{r.Str("title"), r.Str("url"), r.Str("icon"), {}, r.Str("parent"), r.Int("seq")};
      if (m.parent.empty()) {
        top.push_back(std::move(m));
      } else {
        const std::string parent = m.parent;
        pending[parent].push_back(std::move(m));
      }
    }
    // Each pass attaches every group whose parent is already in the tree. A group can follow one
    // placed earlier in the same pass, since the map is walked in url order.
    while (!pending.empty()) {
      const size_t before = pending.size();
      for (auto it = pending.begin(); it != pending.end();) {
        bool placed = false;
        for (menuTree& t : top) {
          if (insertSubMenu(t, it->first, it->second)) {
            placed = true;
            break;
          }
        }
        // erase returns the next element, so the loop does not advance twice.
        it = placed ? pending.erase(it) : std::next(it);
      }
      // A parent that is missing, hidden from the caller or on a cycle never appears.
      if (pending.size() == before) {
        malformed = true;
        return;
      }
    }
    sortMenuTree(top);
  });
  // A database failure wins over a malformed tree; either way no partial menu is returned.
  if (err) return {{}, err};
  if (malformed) return {{}, base::NewError("malformed menu tree")};
  return {std::move(top), nullptr};
}

restiva::Result uiMenu(restiva::arg::Args& a, base::http::ResponseWriter&, base::http::Request&) {
  auto [menu, err] = getMainMenu(usermgr::GetContextualUid(a));
  if (err) return restiva::Refuse(500, err->Error());
  // No entry at all is written as null, as the console expects.
  restiva::Json data;
  // A default Json becomes an array on its first push_back and stays null when nothing is pushed.
  for (const menuTree& m : menu) data.push_back(toJson(m));
  return restiva::Reply(200)->WithData(std::move(data));
}

}  // namespace

// The token is validated before uiMenu runs, so the contextual uid exists by then.
void registerUiMenu(base::http::ServeMux& mux) {
  auto h = restiva::handler::GET(TokenParam())
               ->WithHelp("获取管理界面主菜单（目录树）")
               ->WithActions(usermgr::ValidateToken, uiMenu);
  Serve(mux, "/api/ui/menu", h);
}

}  // namespace korvane
