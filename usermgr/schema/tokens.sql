CREATE TABLE IF NOT EXISTS `_um_tokens` (
  `id` bigint NOT NULL COMMENT '令牌ID',
  `userid` bigint NOT NULL COMMENT '用户ID',
  `name` varchar(255) NOT NULL COMMENT '用户名',
  `valid` bigint NOT NULL COMMENT '有效截止时间戳',
  `data` json DEFAULT NULL COMMENT '令牌绑定数据（必须是对象格式）',
  PRIMARY KEY (`id`),
  KEY `userid` (`userid`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci COMMENT='访问令牌'
