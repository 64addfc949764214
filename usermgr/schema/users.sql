CREATE TABLE IF NOT EXISTS `_um_users` (
  `id` int NOT NULL AUTO_INCREMENT COMMENT 'ID',
  `name` varchar(128) NOT NULL COMMENT '姓名（昵称）',
  `login` varchar(128) NOT NULL COMMENT '用户（登录）名',
  `passwd` varchar(128) NOT NULL DEFAULT '' COMMENT '密码（bcrypt）',
  `role` bigint unsigned NOT NULL DEFAULT 0 COMMENT '角色',
  `avatar` blob COMMENT '头像',
  `status` tinyint NOT NULL DEFAULT 0 COMMENT '状态：0=正常；1=禁用',
  `created` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `updated` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3) ON UPDATE CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`id`),
  UNIQUE KEY `login` (`login`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci COMMENT='用户账户'
