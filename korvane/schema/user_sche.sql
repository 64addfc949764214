CREATE TABLE IF NOT EXISTS `user_sche` (
  `user_id` bigint COMMENT '用户ID（手机号）',
  `ident` varchar(32) NOT NULL COMMENT '通信标识',
  `created` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `updated` datetime(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3) ON UPDATE CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`user_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci COMMENT='调度服务账户'
