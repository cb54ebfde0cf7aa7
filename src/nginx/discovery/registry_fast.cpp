// The registry file decoded straight into its records with simdjson's
// on-demand reader: a few milliseconds for thousands of scan records, where
// a JSON tree of the same file costs far more than the records themselves.
// Anything but the form registryText writes gives up, and the caller reads
// the text through the tree, whose rules (and errors) are the reference.
#include <simdjson.h>

#include "util/json_time.h"
#include "nginx/discovery/registry_state.h"
#include "util/ordered_json.h"

namespace korvane::nginx {
namespace {

namespace od = simdjson::ondemand;

struct notPlain {};  // the text needs the tree reader

// Every check that fails leaves through this throw, so the nested decoders need no error passing;
// decodeRegistryFast catches it and returns no state, which drops whatever was decoded so far.
void need(bool ok) {
  if (!ok) throw notPlain{};
}

// Each known key at most once per object.
class seenKeys {
 public:
  // The field number is a bit position that has a meaning only inside one decoder, so it must
  // differ for each key there and stay below 32. For example, mark(3) tests bit value 8 and sets
  // it; a second mark(3) on the same object finds it set and gives up.
  void mark(int field) {
    need((seen_ & (1u << field)) == 0);
    seen_ |= 1u << field;
  }

 private:
  uint32_t seen_ = 0;
};

// The conversion throws simdjson_error when the value is not a string, null included. The result
// is copied because the view points into the parser's buffer, while the records outlive the
// parser.
std::string text(od::value v) { return std::string(std::string_view(v.get_string())); }

// A key the writer leaves out when empty, false or zero is present only with
// a value it would write.
std::string filledText(od::value v) {
  std::string out = text(v);
  need(!out.empty());
  return out;
}

bool trueFlag(od::value v) {
  need(bool(v.get_bool()));
  return true;
}

std::vector<std::string> texts(od::value v) {
  std::vector<std::string> out;
  for (auto item : v.get_array()) out.push_back(text(item.value()));
  return out;
}

// An empty string gives the default time point, the same as readTime in the tree decoder. Text
// that does not parse gives up here, so this reader reports no error of its own.
platform::TimePoint timeValue(od::value v) {
  std::string_view s = v.get_string();
  if (s.empty()) return {};
  auto t = util::parseTimeJSON(s);
  need(t.has_value());
  return *t;
}

// In each branch the comma runs the mark before the value is read. A key that is absent is not
// noticed and leaves its member at the default, but an unknown key gives up, because the records
// have no place to hold it.
NginxSettings settings(od::value v) {
  NginxSettings s;
  seenKeys seen;
  for (auto field : v.get_object()) {
    std::string_view key = field.unescaped_key();
    if (key == "Binary") seen.mark(0), s.Binary = text(field.value());
    else if (key == "Config") seen.mark(1), s.Config = text(field.value());
    else if (key == "Prefix") seen.mark(2), s.Prefix = text(field.value());
    else if (key == "VerifyAddress") seen.mark(3), s.VerifyAddress = text(field.value());
    else need(false);
  }
  return s;
}

NginxBinding binding(od::value v) {
  NginxBinding b;
  seenKeys seen;
  for (auto field : v.get_object()) {
    std::string_view key = field.unescaped_key();
    od::value val = field.value();
    if (key == "id") seen.mark(0), b.ID = text(val);
    else if (key == "domain") seen.mark(1), b.Domain = text(val);
    else if (key == "instanceId") seen.mark(2), b.InstanceID = text(val);
    else if (key == "mode") seen.mark(3), b.Mode = text(val);
    else if (key == "configPath") seen.mark(4), b.ConfigPath = text(val);
    else if (key == "settings") seen.mark(5), b.Settings = settings(val);
    else if (key == "certPath") seen.mark(6), b.CertPath = text(val);
    else if (key == "keyPath") seen.mark(7), b.KeyPath = text(val);
    else if (key == "authorizedAt") seen.mark(8), b.AuthorizedAt = timeValue(val);
    else if (key == "managed") seen.mark(9), b.Managed = trueFlag(val);
    else if (key == "auto") seen.mark(10), b.Auto = trueFlag(val);
    else if (key == "plan") {
      // Kept as stored: its own tree, through the same parser as the file.
      seen.mark(11);
      // get_object throws on anything but an object. A null plan therefore ends the fast read,
      // although decodeNginxBinding accepts it as no plan.
      od::object object = val.get_object();
      // raw_json returns the object's text from its opening to its closing brace and moves the
      // reader past it, so the loop goes on with the next field of the binding.
      std::string_view raw = object.raw_json();
      auto plan = util::parseOrderedJson(raw);
      need(plan && plan->is_object());
      b.Plan = std::move(*plan);
    } else {
      need(false);
    }
  }
  return b;
}

// The first six keys may hold empty values. The others must hold a filled string, true, a
// non-empty list or a non-zero number, so a new optional key needs the matching check here as well
// as its own bit.
NginxSite site(od::value v) {
  NginxSite s;
  seenKeys seen;
  for (auto field : v.get_object()) {
    std::string_view key = field.unescaped_key();
    od::value val = field.value();
    if (key == "bindingId") seen.mark(0), s.BindingID = text(val);
    else if (key == "instanceId") seen.mark(1), s.InstanceID = text(val);
    else if (key == "domain") seen.mark(2), s.Domain = text(val);
    else if (key == "serverNames") seen.mark(3), s.ServerNames = texts(val);
    else if (key == "mode") seen.mark(4), s.Mode = text(val);
    else if (key == "configPath") seen.mark(5), s.ConfigPath = text(val);
    else if (key == "certPath") seen.mark(6), s.CertPath = filledText(val);
    else if (key == "keyPath") seen.mark(7), s.KeyPath = filledText(val);
    else if (key == "reason") seen.mark(8), s.Reason = filledText(val);
    else if (key == "blockId") seen.mark(9), s.BlockID = filledText(val);
    else if (key == "listens") {
      seen.mark(10);
      s.Listens = texts(val);
      need(!s.Listens.empty());
    } else if (key == "managed") seen.mark(11), s.Managed = trueFlag(val);
    else if (key == "managedSnippet") seen.mark(12), s.ManagedSnippet = filledText(val);
    else if (key == "acmeHttpEligible") seen.mark(13), s.AcmeHTTPEligible = trueFlag(val);
    else if (key == "acmeHttp") seen.mark(14), s.AcmeHTTP = trueFlag(val);
    else if (key == "listensIpv6") seen.mark(15), s.ListensIPv6 = trueFlag(val);
    else if (key == "listensTls") seen.mark(16), s.ListensTLS = trueFlag(val);
    else if (key == "certNotAfter") {
      seen.mark(17);
      // A fraction, a string or a number outside the signed 64-bit range throws here.
      s.CertNotAfter = val.get_int64();
      need(s.CertNotAfter != 0);
    } else if (key == "certIssuer") seen.mark(18), s.CertIssuer = filledText(val);
    else need(false);
  }
  return s;
}

// Each nested object has its own seenKeys, so the bits used by site cannot clash with these. A
// record without a site keeps a default one, as in decodeScan.
nginxScanRecord scanRecord(od::value v) {
  nginxScanRecord r;
  seenKeys seen;
  for (auto field : v.get_object()) {
    std::string_view key = field.unescaped_key();
    if (key == "site") seen.mark(0), r.Site = site(field.value());
    else if (key == "sourceHash") seen.mark(1), r.SourceHash = text(field.value());
    else if (key == "scannedAt") seen.mark(2), r.ScannedAt = timeValue(field.value());
    else need(false);
  }
  return r;
}

prepareFailure failure(od::value v) {
  prepareFailure f;
  seenKeys seen;
  for (auto field : v.get_object()) {
    std::string_view key = field.unescaped_key();
    if (key == "message") seen.mark(0), f.Message = text(field.value());
    else if (key == "at") seen.mark(1), f.At = timeValue(field.value());
    else need(false);
  }
  return f;
}

// All seven strings are taken even when empty, error included, unlike the optional strings of a
// site.
activation::ServiceReport service(od::value v) {
  activation::ServiceReport r;
  seenKeys seen;
  for (auto field : v.get_object()) {
    std::string_view key = field.unescaped_key();
    od::value val = field.value();
    if (key == "kind") seen.mark(0), r.Kind = text(val);
    else if (key == "instanceId") seen.mark(1), r.InstanceID = text(val);
    else if (key == "version") seen.mark(2), r.Version = text(val);
    else if (key == "binary") seen.mark(3), r.Binary = text(val);
    else if (key == "config") seen.mark(4), r.Config = text(val);
    else if (key == "prefix") seen.mark(5), r.Prefix = text(val);
    else if (key == "error") seen.mark(6), r.Error = text(val);
    else need(false);
  }
  return r;
}

// A map written only when it has members holds at least one.
template <class T, class Decode>
void readMap(od::value v, std::map<std::string, T>& out, bool filled, Decode decode) {
  // Each value is decoded straight into the element just inserted, which avoids a second lookup.
  for (auto field : v.get_object()) {
    const size_t before = out.size();
    // Keys arrive sorted as written, so each one goes in at the end.
    auto it = out.emplace_hint(out.end(), std::string(std::string_view(field.unescaped_key())), T{});
    // An unchanged size means the key was already in the map, so a duplicate id gives up instead
    // of overwriting the first record. Keys out of order are still placed correctly, since the end
    // position is only a hint.
    need(out.size() != before);
    it->second = decode(field.value());
  }
  // With filled set, an empty "scans" object gives up, while an empty "instances" object is
  // accepted.
  need(!filled || !out.empty());
}

}  // namespace

// simdjson may read past the end of the text, so the string must own SIMDJSON_PADDING spare bytes
// behind it. Reserving can move the buffer, which is why the parameter is not const, but the
// content stays the same and the caller can pass it on to the tree reader.
std::optional<registryState> decodeRegistryFast(std::string& text) {
  if (text.capacity() < text.size() + simdjson::SIMDJSON_PADDING)
    text.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  registryState state;
  nginxRegistry& r = state.registry;
  try {
    // The parser owns the buffers that the document and its string views use, so it must live
    // until the last field has been decoded.
    od::parser parser;
    od::document doc = parser.iterate(text.data(), text.size(), text.capacity());
    seenKeys seen;
    for (auto field : doc.get_object()) {
      std::string_view key = field.unescaped_key();
      od::value val = field.value();
      if (key == "instances") seen.mark(0), readMap(val, r.Instances, false, settings);
      else if (key == "bindings") seen.mark(1), readMap(val, r.Bindings, false, binding);
      else if (key == "scans") seen.mark(2), readMap(val, r.Scans, true, scanRecord);
      else if (key == "prepareErrors") seen.mark(3), readMap(val, r.PrepareErrors, true, failure);
      else if (key == "services") {
        seen.mark(4);
        // Services keep the order they have in the file, and one bad entry abandons the whole
        // read.
        for (auto item : val.get_array()) r.Services.push_back(service(item.value()));
        need(!r.Services.empty());
      } else {
        need(false);
      }
    }
    // One value and nothing after it.
    need(doc.current_location().error() == simdjson::OUT_OF_BOUNDS);
  } catch (const simdjson::simdjson_error&) {
    // Malformed JSON and values of the wrong type end here, thrown by simdjson's conversions.
    return std::nullopt;
  } catch (const notPlain&) {
    return std::nullopt;
  }
  return state;
}

}  // namespace korvane::nginx
