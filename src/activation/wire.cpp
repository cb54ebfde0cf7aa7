/*
 * Parses reply text into JSON and unwraps the envelope around it. Both parsers check the nesting
 * on the raw text before any tree is built, and turn JSON exceptions into error results.
 */
#include "activation/wire.h"

#include "activation/json_fields.h"
#include "util/json_depth.h"
#include "util/json_error.h"

namespace korvane::activation {

Result<Json> firstJsonValue(std::string_view text) {
  if (auto deep = util::checkJsonNesting(text); !deep) return fail(deep.error());
  try {
    Json value;
    // The true makes the parser throw on bad input, which matters because the bool returned by
    // sax_parse is not looked at.
    nlohmann::detail::json_sax_dom_parser<Json> sax(value, true);
    Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                    /*strict=*/false);
    return value;
  } catch (const Json::exception& e) {
    return fail(util::jsonErrorText(e));
  }
}

Result<Json> wholeJsonValue(std::string_view text) {
  if (auto deep = util::checkJsonNesting(text); !deep) return fail(deep.error());
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return fail(util::jsonErrorText(e));
  }
}

Result<Envelope> decodeEnvelope(Json j) {
  if (auto s = fields::expectObject(j, "reply"); !s) return fail(s.error());
  Envelope env;
  if (auto s = fields::all({fields::read(j, "code", env.Code), fields::read(j, "msg", env.Msg),
                            fields::read(j, "message", env.Message)});
      !s)
    return fail(s.error());
  // A null j gets past expectObject, so the type is tested again. j is held by value, which lets
  // data be moved out without copying its tree.
  if (j.is_object())
    if (auto it = j.find("data"); it != j.end()) env.Data = std::move(*it);
  return env;
}

}  // namespace korvane::activation
