// JSON output of the probe, written with nlohmann-json. Every text that comes
// from the server or the host goes in through JsonText, so that any byte
// sequence stays valid JSON: valid UTF-8 passes through as it is, and a byte
// that is not part of a valid UTF-8 sequence (a name cut inside a multi-byte
// character, a Latin-1 text) is written as \u00XX, its Latin-1 reading.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace tavrin::cli {

// Members keep the order in which they were added.
using Json = nlohmann::ordered_json;

// A JSON string value for a byte text (see above).
Json JsonText(std::string_view svText);

// The compact text of a value, one line without a line feed.
std::string DumpJson(const Json& json);

} // namespace tavrin::cli
