#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>

// The process's field trials: one text of "key/value/" pairs, installed before a peer connection
// factory is made and read by the engine's stages when they are built or asked. Installing a new
// text never invalidates one that a reader is still holding.

// Installs the pairs of the dictionary as the field-trial text (in the dictionary's order),
// replacing the previous one.
void RTCInitFieldTrialDictionary(const std::map<std::string, std::string>& fieldTrials);

namespace field_trial {

// The installed text; empty before the first installation.
std::shared_ptr<const std::string> currentFieldTrialString();

// The value of the first pair in `trials` whose key is exactly `key`; empty when none. The scan
// stops at the first pair whose key or value is empty.
std::string findValueIn(std::string_view trials, std::string_view key);
// findValueIn on the installed text.
std::string FindFullName(std::string_view key);

// The value begins with "Enabled".
bool IsEnabled(std::string_view key);
// The value is exactly "Enabled".
bool IsEnabledExactly(std::string_view key);
// The value is exactly one of the names.
bool ValueIsOneOf(std::string_view key, std::initializer_list<std::string_view> names);
// The value read as C's atoi reads it (leading blanks, an optional sign, the leading digits;
// 0 when there are none), kept within the range of int32.
int32_t DecimalValue(std::string_view key);
// The value as a mode: "0" when empty.
std::string ModeValue(std::string_view key);

// The value tests on a value already found (the readers above use them).
bool beginsWithEnabled(std::string_view value);
bool equalsEnabled(std::string_view value);
int32_t decimalOf(std::string_view value);
std::string modeOf(std::string_view value);

}  // namespace field_trial
