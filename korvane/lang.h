#pragma once
#include <string>
#include <utility>
#include <vector>

namespace korvane {

// The hub's message tags with their default ("zh_CN") texts, in table order.
const std::vector<std::pair<std::string, std::string>>& messageTable();

}  // namespace korvane
