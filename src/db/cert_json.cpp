/*
 * Turns a certificate record into a JSON object and back. Both directions list the same keys by
 * hand, so a new field has to be added to each. Decoding checks the nesting, parses, then copies
 * field by field, and JSON exceptions become an error Result.
 */
#include "db/cert_json.h"

#include <nlohmann/json.hpp>

#include "util/json_depth.h"
#include "util/json_error.h"

namespace korvane::db {
namespace {

using nlohmann::json;

template <class T>
void readField(const json& j, const char* key, T& out) {
  // A missing or null key leaves the field as Certificate initialises it. A value of the wrong
  // type throws in get, which decodeCertificate catches.
  if (auto it = j.find(key); it != j.end() && !it->is_null()) out = it->get<T>();
}

}  // namespace

std::string encodeCertificate(const Certificate& c) {
  json j = {{"ID", c.ID},
            {"Domain", c.Domain},
            {"Status", c.Status},
            {"CreateTime", c.CreateTime},
            {"ExpireTime", c.ExpireTime},
            {"PublicKey", c.PublicKey},
            {"PrivateKey", c.PrivateKey},
            {"CertPath", c.CertPath},
            {"KeyPath", c.KeyPath},
            {"CertSource", c.CertSource}};
  // Paths may hold bytes that are not UTF-8; they are replaced, not refused.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<Certificate> decodeCertificate(std::string_view text) {
  // Has to come before the parse, so that too deep a text is refused before a tree is built from
  // it.
  if (auto deep = util::checkJsonNesting(text); !deep) return failWrap("certificate record", deep.error());
  try {
    json j = json::parse(text);
    // Without this test, "[]" would decode to a certificate with no field read, since find on a
    // non-object finds nothing.
    if (!j.is_object()) return fail("certificate record is not a JSON object");
    Certificate c;
    readField(j, "ID", c.ID);
    readField(j, "Domain", c.Domain);
    readField(j, "Status", c.Status);
    readField(j, "CreateTime", c.CreateTime);
    readField(j, "ExpireTime", c.ExpireTime);
    readField(j, "PublicKey", c.PublicKey);
    readField(j, "PrivateKey", c.PrivateKey);
    readField(j, "CertPath", c.CertPath);
    readField(j, "KeyPath", c.KeyPath);
    readField(j, "CertSource", c.CertSource);
    return c;
  } catch (const json::exception& e) {
    return fail("decode certificate record: " + util::jsonErrorText(e));
  }
}

}  // namespace korvane::db
