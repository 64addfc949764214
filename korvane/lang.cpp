/*
 * Holds every message tag of the hub with its default text in one list, built once and handed out
 * by reference. Each entry pairs a tag with its text. Some texts carry a placeholder (%v, %s or
 * %d) for a value filled in elsewhere. Tags with a colon name one value of a field, so
 * "node_stats:-1" and "node_stats:-" are two separate keys.
 */
#include "korvane/lang.h"

namespace korvane {

const std::vector<std::pair<std::string, std::string>>& messageTable() {
  // A function-local static: built on the first call under the language's thread-safe
  // initialisation and kept for the program's life, so the returned reference never dangles.
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"unknown_id", "未知标识：%v"},
      {"no_scheduler", "没有可用的调度服务"},
      {"invalid_netid", "无效的网络ID：%v"},
      {"no_master_ver", "无匹配的大版本号"},
      {"no_api_auth", "您没有使用本API的权限"},
      {"not_admin", "您不是管理员"},
      {"invalid_ver", "版本号'%s'不存在"},
      {"invalid_user", "用户'%v'不存在"},
      {"unknown_device", "设备'%v'不存在"},
      {"no_sched_reply", "无调度服务响应请求"},
      {"ver_published", "该产品版本仍处于发布状态"},
      {"del_vers", "删除%d个版本"},
      {"no_suicide", "禁止本人进行此操作"},
      {"no_new_ver", "无更新版本"},
      {"role_customer", "客户"},
      {"role_developer", "研发人员"},
      {"ip_type:0", "静态"},
      {"ip_type:1", "DHCP"},
      {"node_type:0", "主节点"},
      {"node_type:1", "子节点"},
      {"node_stats:0", "已离线"},
      {"node_stats:1", "运行中"},
      {"node_stats:-1", "已激活"},
      {"node_stats:-", "已脱网"},
      {"label:sn", "SN号"},
      {"label:stats", "状态"},
      {"label:node_type", "节点类型"},
      {"label:project", "所属项目"},
      {"label:actived", "激活时间"},
      {"label:packet_loss", "网络包丢失个数"},
      {"label:mcu_uptime", "MCU系统工作时长"},
      {"label:ap_uptime", "AP运行时长"},
      {"label:all_net_cnt", "累计项目数量"},
      {"label:all_enet_cnt", "累计组网数量"},
      {"label:all_adev_cnt", "累计激活设备"},
      {"label:day_nnet_cnt", "昨日新建项目"},
      {"label:day_highter", "比前一天上升"},
      {"label:day_lower", "比前一天下降"},
      {"label:day_enet_cnt", "昨日组网动态"},
      {"label:day_adev_cnt", "昨日激活设备"},
      {"label:mon_nnet_cnt", "本月新建项目 MTD"},
      {"label:mon_highter", "比前一月同期上升"},
      {"label:mon_lower", "比前一月同期下降"},
      {"label:mon_enet_cnt", "本月组网动态 MTD"},
      {"label:mon_edev_cnt", "本月激活设备 MTD"},
  };
  // Every call returns the same object, with its entries in the order written above.
  return table;
}

}  // namespace korvane
