CREATE TABLE IF NOT EXISTS `scheduler` (
  `ident` varchar(32) NOT NULL COMMENT '通信标识（长度32，字符集0-9a-z，不区分大小写）',
  `status` tinyint NOT NULL DEFAULT 0 COMMENT '状态：0=正常；1=禁用',
  `host` varchar(1024) NOT NULL DEFAULT '' COMMENT '公网连接地址（IP或域名）',
  `port` int(11) NOT NULL DEFAULT 0 COMMENT '公网连接端口',
  `created` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `updated` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3) ON UPDATE CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`ident`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='调度服务账户'
