CREATE TABLE IF NOT EXISTS `data_daily` (
  `id` int NOT NULL AUTO_INCREMENT COMMENT 'ID',
  `ident` varchar(32) NOT NULL COMMENT '调度服务标识',
  `sum_date` date NOT NULL COMMENT '汇总日期',
  `net_cnt` int DEFAULT '0' COMMENT '新增网络数量',
  `act_cnt` int DEFAULT '0' COMMENT '新增激活设备数量',
  `con_cnt` int DEFAULT '0' COMMENT '组网动态',
  PRIMARY KEY (`id`),
  UNIQUE KEY `idx_date` (`ident`, `sum_date`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='网络动态按日汇总'
