/*
 * Fills a parcelo::Config from a YAML map and fails on any other node kind; keys it does not name
 * are left unread.
 */
#include "parcelo/yaml.h"

void base::yaml::Decoder<parcelo::Config>::Decode(const YAML::Node& n, parcelo::Config* out) {
  if (!n.IsMap()) Fail(n, "map");
  Field(n, "queue", &out->Queue);
  Field(n, "store", &out->Store);
  Field(n, "limit", &out->Limit);
  Field(n, "chunk", &out->Chunk);
  Field(n, "conns", &out->Conns);
  Field(n, "cors", &out->CORS);
  Field(n, "isolated", &out->Iso);
  Field(n, "check", &out->Check);
  Field(n, "verify", &out->Verify);
}
