#include "activation/wire.h"

#include "activation/json_fields.h"

namespace korvane::activation {
namespace {

// "[json.exception.parse_error.101] parse error at ..." -> "parse error at ...".
std::string parseErrorText(const std::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    auto end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

}  // namespace

Result<Json> firstJsonValue(std::string_view text) {
  try {
    Json value;
    nlohmann::detail::json_sax_dom_parser<Json> sax(value, true);
    Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                    /*strict=*/false);
    return value;
  } catch (const Json::exception& e) {
    return fail(parseErrorText(e));
  }
}

Result<Json> wholeJsonValue(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return fail(parseErrorText(e));
  }
}

Result<Envelope> decodeEnvelope(Json j) {
  if (auto s = fields::expectObject(j, "reply"); !s) return fail(s.error());
  Envelope env;
  if (auto s = fields::all({fields::read(j, "code", env.Code), fields::read(j, "msg", env.Msg),
                            fields::read(j, "message", env.Message)});
      !s)
    return fail(s.error());
  if (j.is_object())
    if (auto it = j.find("data"); it != j.end()) env.Data = std::move(*it);
  return env;
}

}  // namespace korvane::activation
