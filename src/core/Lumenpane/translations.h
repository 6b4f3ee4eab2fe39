// The translation table: one JSON document per language ("en", "ja"), each an
// object `utility` of nested objects; a key is the dot-joined member path.
#pragma once

#include <string>
#include <string_view>

namespace lumenpane::translations {

// The text of `key` in `language`; "Key '<key>' not found for language
// '<language>'" when there is none. A language without a document of its own
// reads the English document.
std::string lookup(std::string_view language, std::string_view key);

// The page's current language (the state of the translation provider) and
// the lookup of `key` in it.
const std::string& current_language();
void set_current_language(std::string language);
std::string tr(std::string_view key);

// The start language: a stored "lang" item whatever it holds, else "ja" when
// the browser's language begins with "ja", else "en".
std::string start_language();

// Stores the choice under "lang" (silently skipped where storage fails).
void remember_language(const std::string& language);

}  // namespace lumenpane::translations
