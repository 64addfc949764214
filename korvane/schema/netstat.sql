CREATE TABLE IF NOT EXISTS `netstat` (
  `name` varchar(64) NOT NULL COMMENT '网络ID',
  `title` varchar(255) NOT NULL DEFAULT '' COMMENT '网络名称',
  `owner` bigint NOT NULL COMMENT '属主的ID',
  `sched` varchar(255) NOT NULL COMMENT '所属调度服务（B2S）的地址',
  `stats` json COMMENT '统计信息',
  `uptime` int NOT NULL COMMENT '连续运行时长（秒）',
  `lastrpt` bigint NOT NULL COMMENT '最后上报时间戳（秒）',
  `updated` bigint NOT NULL COMMENT '最后更新时间戳（毫秒）',
  PRIMARY KEY (`name`),
  KEY (`updated`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci
