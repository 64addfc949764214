/*
 * Reads YAML configuration into the usermgr email server, role and options structs. Each decoder
 * first checks that its node is a map, then reads each named key into its matching field with
 * Field. Only the wx_oauth key is read conditionally, and only then is a flag set to record it.
 */
#include "usermgr/yaml.h"

using base::yaml::Fail;
using base::yaml::Field;

void base::yaml::Decoder<usermgr::EmailServer>::Decode(const YAML::Node& n, usermgr::EmailServer* out) {
  // A node that is not a map goes to Fail with the type's name before any field is read.
  if (!n.IsMap()) Fail(n, "usermgr.EmailServer");
  Field(n, "server", &out->server);
  Field(n, "user", &out->user);
  Field(n, "pass", &out->pass);
}

void base::yaml::Decoder<usermgr::RoleCfg>::Decode(const YAML::Node& n, usermgr::RoleCfg* out) {
  if (!n.IsMap()) Fail(n, "usermgr.RoleCfg");
  Field(n, "name", &out->Name);
  Field(n, "memo", &out->Memo);
  Field(n, "id", &out->ID);
}

void base::yaml::Decoder<usermgr::Options>::Decode(const YAML::Node& n, usermgr::Options* out) {
  if (!n.IsMap()) Fail(n, "usermgr.Options");
  Field(n, "email", &out->Email);
  // A wx_oauth key that is missing or null leaves WxOAuth and has_wx_oauth untouched, so the flag
  // tells a configured block from an absent one.
  if (n["wx_oauth"].IsDefined() && !n["wx_oauth"].IsNull()) {
    Field(n, "wx_oauth", &out->WxOAuth);
    out->has_wx_oauth = true;
  }
  Field(n, "routes", &out->Routes);
  Field(n, "sms_cfg", &out->SmsCfg);
  Field(n, "mob_appkey", &out->MobAppKey);
  Field(n, "mob_secret", &out->MobSecret);
  Field(n, "wx_endpoint", &out->WxEndpoint);
  Field(n, "mob_endpoint", &out->MobEndpoint);
  Field(n, "mob_des_iv", &out->MobDesIV);
  Field(n, "file_store", &out->FileStore);
  Field(n, "template_dir", &out->TemplateDir);
  Field(n, "user_roles", &out->UserRoles);
  Field(n, "dev_auth", &out->DevAuth);
  Field(n, "all_roles", &out->AllRoles);
  Field(n, "allow_private_avatar_hosts", &out->AllowPrivateAvatarHosts);
}
