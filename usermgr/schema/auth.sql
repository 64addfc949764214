CREATE TABLE IF NOT EXISTS `_um_auth` (
  `id` int NOT NULL AUTO_INCREMENT COMMENT 'ID',
  `ident` varchar(256) NOT NULL COMMENT '登录设备ID',
  `userid` int NOT NULL COMMENT '用户ID',
  `type` varchar(64) NOT NULL COMMENT '设备类型',
  `dual` tinyint NOT NULL DEFAULT 0 COMMENT '是否需要密码：0=不需要；1=需要',
  `status` tinyint NOT NULL DEFAULT 0 COMMENT '状态：0=正常；1=禁用',
  `created` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `updated` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3) ON UPDATE CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`id`),
  UNIQUE KEY `id` (`ident`,`type`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci COMMENT='登录设备（MFA）'
