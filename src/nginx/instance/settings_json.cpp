/*
 * Rebuilds a settings record from its stored JSON object, failing on anything that is not an
 * object.
 */
#include "activation/json_fields.h"
#include "nginx/instance/settings.h"

namespace korvane::nginx {

using activation::fields::all;
using activation::fields::expectObject;
using activation::fields::read;

Result<NginxSettings> decodeNginxSettings(const nlohmann::ordered_json& j) {
  if (auto st = expectObject(j, "settings"); !st) return fail(st.error());
  NginxSettings s;
  // The braced list runs all four reads before their results are combined; a failure discards the
  // partly filled record.
  auto st = all({read(j, "Binary", s.Binary), read(j, "Config", s.Config),
                 read(j, "Prefix", s.Prefix), read(j, "VerifyAddress", s.VerifyAddress)});
  if (!st) return fail(st.error());
  return s;
}

}  // namespace korvane::nginx
